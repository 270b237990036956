// The standard parse and print callables, driven through registered settings of each type.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "cvar/flag_text.h"

ZIV_DEFINE_FLAG_BOOL(text_bool, false, "Test Text", "bool");
ZIV_DEFINE_FLAG_INT32(text_int, 0, "Test Text", "int32");
ZIV_DEFINE_FLAG_DOUBLE(text_double, 0.0, "Test Text", "double");
ZIV_DEFINE_FLAG_STRING(text_string, "", "Test Text", "string");

namespace {

struct TextCase {
  const char* setting;
  const char* start;  // set first, so that a refusal can be seen to leave it
  std::string_view text;
  bool accepted;
  const char* printed;  // after the text
};

TEST(FlagText, ParseAndPrintFollowTheTypeRules) {
  using namespace std::string_view_literals;
  const TextCase cases[] = {
      // bool: exactly 1, yes and true are true; every other text is false and still accepted
      {"text_bool", "false", "yes", true, "true"},
      {"text_bool", "false", "1", true, "true"},
      {"text_bool", "false", "true", true, "true"},
      {"text_bool", "true", "Yes", true, "false"},
      {"text_bool", "true", "TRUE", true, "false"},
      {"text_bool", "true", "on", true, "false"},
      {"text_bool", "true", "0", true, "false"},
      {"text_bool", "true", "", true, "false"},
      // int32: digits up to the first non-digit; sign only "-"; overflow checked digit by digit
      {"text_int", "7", "12abc", true, "12"},
      {"text_int", "7", "2.5", true, "2"},
      {"text_int", "7", "0x40", true, "0"},
      {"text_int", "7", "-1", true, "-1"},
      {"text_int", "7", "2147483647", true, "2147483647"},
      {"text_int", "7", "-2147483648", true, "-2147483648"},
      {"text_int", "7", "2147483648", false, "7"},
      {"text_int", "7", "-2147483649", false, "7"},
      {"text_int", "7", "99999999999", false, "7"},
      {"text_int", "7", "-", false, "7"},
      {"text_int", "7", "", false, "7"},
      {"text_int", "7", "+5", false, "7"},
      {"text_int", "7", " 5", false, "7"},
      {"text_int", "7", "abc", false, "7"},
      // double: strtod over the whole text, printed with %f
      {"text_double", "3", "0.5", true, "0.500000"},
      {"text_double", "3", "   0.5", true, "0.500000"},
      {"text_double", "3", "12.5", true, "12.500000"},
      {"text_double", "3", "0x1p-2", true, "0.250000"},
      {"text_double", "3", "1e999", true, "inf"},
      {"text_double", "3", "-1e999", true, "-inf"},
      {"text_double", "3", "2100", true, "2100.000000"},
      {"text_double", "3", "0.5 ", false, "3.000000"},
      {"text_double", "3", "0.5x", false, "3.000000"},
      {"text_double", "3", "0.5\0x"sv, false, "3.000000"},
      {"text_double", "3", "", false, "3.000000"},
      {"text_double", "3", "x", false, "3.000000"},
      // string: any bytes, unchanged
      {"text_string", "old", "", true, ""},
      {"text_string", "old", "  a b ", true, "  a b "},
      {"text_string", "old", "\xff\x01z", true, "\xff\x01z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " <- \"" + std::string(c.text) + "\"");
    ASSERT_TRUE(ziv::cvar::SetFlagByName(c.setting, c.start));
    EXPECT_EQ(ziv::cvar::SetFlagByName(c.setting, c.text), c.accepted);
    EXPECT_EQ(ziv::cvar::GetFlagByName(c.setting), c.printed);
  }
}

TEST(FlagText, RefusedDoubleNeverReachesTheStorage) {
  // The parser itself writes what strtod made of the text even when it refuses it; the storage must not see that.
  double out = 0;
  EXPECT_FALSE(ziv::cvar::ParseDouble("0.5x", out));
  EXPECT_EQ(out, 0.5);
  FLAGS_text_double = 3.0;
  EXPECT_FALSE(ziv::cvar::SetFlagByName("text_double", "0.5x"));
  EXPECT_EQ(FLAGS_text_double, 3.0);
}

TEST(FlagText, PrintForms) {
  EXPECT_EQ(ziv::cvar::PrintDouble(1.0), "1.000000");
  EXPECT_EQ(ziv::cvar::PrintDouble(0.53), "0.530000");
  EXPECT_EQ(ziv::cvar::PrintDouble(1e300).size(), 301u + 7u);  // every digit, six decimals
  EXPECT_EQ(ziv::cvar::PrintInt32(-1), "-1");
  EXPECT_EQ(ziv::cvar::PrintInt32(4096), "4096");
  EXPECT_EQ(ziv::cvar::PrintBool(false), "false");
}

}  // namespace
