#include "cvar/flag_text.h"

#include <cstdio>
#include <cstdlib>

namespace ziv::cvar {

bool ParseBoolText(std::string_view text) { return text == "1" || text == "yes" || text == "true"; }

bool ParseInt32Text(std::string_view text, int32_t& out) {
  if (text.empty()) return false;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) i = 1;
  auto is_digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!is_digit(i)) return false;
  // Checked before each digit so that the magnitude never wraps: 2147483647, or 2147483648 after "-".
  constexpr uint32_t kLimitTens = 214748364;
  const uint32_t last_digit_limit = negative ? 8 : 7;
  uint32_t magnitude = 0;
  for (; is_digit(i); ++i) {
    const uint32_t digit = static_cast<uint32_t>(text[i] - '0');
    if (magnitude > kLimitTens || (magnitude == kLimitTens && digit > last_digit_limit)) return false;
    magnitude = magnitude * 10 + digit;
  }
  out = negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
  return true;
}

bool ParseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  out = value;
  if (end == copy.c_str()) return false;
  // An embedded NUL stops strtod early: that is trailing text too.
  return end == copy.c_str() + copy.size();
}

std::string PrintBool(bool value) { return value ? "true" : "false"; }

std::string PrintInt32(int32_t value) { return std::to_string(value); }

std::string PrintDouble(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

}  // namespace ziv::cvar
