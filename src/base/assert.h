// Internal inconsistencies: reported on the error stream, then the process ends.
#pragma once

namespace ziv {

// Prints "Assertion failed: <message>", the expression and the location, flushes and aborts.
[[noreturn]] void ReportAssertionFailure(const char* message, const char* expression, const char* file, int line);

}  // namespace ziv

#define ZIV_ASSERT_MSG(expression, message) \
  ((expression) ? (void)0 : ::ziv::ReportAssertionFailure(message, #expression, __FILE__, __LINE__))
