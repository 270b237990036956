// The text forms of setting values: the standard parse and print rules of each type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ziv::cvar {

// True for exactly "1", "yes" and "true" (byte for byte); false for every other text, the empty one included.
bool ParseBoolText(std::string_view text);
// An optional "-", then decimal digits up to the first non-digit (the rest is ignored). False, out unchanged, for
// the empty text, for no digit after the sign and for a magnitude past the int32 range.
bool ParseInt32Text(std::string_view text, int32_t& out);
// strtod over the whole text: leading white space, sign, decimal and hexadecimal forms, exponents, infinity and
// NaN. Writes strtod's result to out for every non-empty text, also when it then returns false; true only when
// strtod consumed the whole text. An empty text gives false with out unchanged; a value too large becomes an
// infinity.
bool ParseDouble(std::string_view text, double& out);

std::string PrintBool(bool value);      // "true" / "false"
std::string PrintInt32(int32_t value);  // decimal, "-" for a negative value
std::string PrintDouble(double value);  // printf "%f"

}  // namespace ziv::cvar
