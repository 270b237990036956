// Fatal configuration errors: the message goes to the error stream, nothing is logged, and the process aborts.
#pragma once

#include <string_view>

namespace aerolith {

[[noreturn]] void FatalError(std::string_view message);

}  // namespace aerolith
