/*
 * Ends the process through abort on a failed check, so no destructors run; the message is flushed
 * before that.
 */
#include "base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace ziv {

void ReportAssertionFailure(const char* message, const char* expression, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s\n  Expression: %s\n  Location: %s:%d\n", message, expression, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ziv
