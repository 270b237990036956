/*
 * Copies the message first, because a string_view need not end in the null that %s needs.
 */
#include "fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace aerolith {

void FatalError(std::string_view message) {
  std::string text(message);
  std::fprintf(stderr, "FATAL ERROR: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace aerolith
