// Reading and writing by name, sources of values and change callbacks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"

// Reads and writes settings by name and checks that the typed read, the text read and the storage
// variable agree, that each set records its source, and that change callbacks fire. The settings
// are global and nothing resets them between tests. Within one process the read test must
// therefore run before the callback test, which leaves query_bool false and query_int at 5.
ZIV_DEFINE_FLAG_BOOL(query_bool, true, "Test Query", "bool");
ZIV_DEFINE_FLAG_INT32(query_int, -1, "Test Query", "int32");
ZIV_DEFINE_FLAG_DOUBLE(query_double, 0.15, "Test Query", "double");
ZIV_DEFINE_FLAG_STRING(query_string, "0,2,4", "Test Query", "string");
ZIV_DEFINE_FLAG_DOUBLE(query_fine, 1.0, "Test Query", "double whose values lie below the text's six digits");

namespace {

using ziv::cvar::Source;

TEST(Query, TypedAndTextReadsGiveTheCurrentValue) {
  EXPECT_TRUE(ziv::cvar::Query<bool>("query_bool"));
  EXPECT_EQ(ziv::cvar::Query<int>("query_int"), -1);
  EXPECT_DOUBLE_EQ(ziv::cvar::Query<double>("query_double"), 0.15);
  EXPECT_EQ(ziv::cvar::Query<std::string>("query_string"), "0,2,4");
  EXPECT_EQ(ziv::cvar::GetFlagByName("query_double"), "0.150000");

  FLAGS_query_int = 42;  // a storage write is seen by the next read, whichever way it reads
  EXPECT_EQ(ziv::cvar::Query<int>("query_int"), 42);
  EXPECT_EQ(ziv::cvar::GetFlagByName("query_int"), "42");

  // An unknown name reads as the zero value of the type asked for, so the result alone does not
  // tell it from a setting that holds false, 0 or an empty string.
  EXPECT_FALSE(ziv::cvar::Query<bool>("query_missing"));
  EXPECT_EQ(ziv::cvar::Query<int>("query_missing"), 0);
  EXPECT_EQ(ziv::cvar::Query<double>("query_missing"), 0.0);
  EXPECT_EQ(ziv::cvar::Query<std::string>("query_missing"), "");
  EXPECT_EQ(ziv::cvar::GetFlagByName("query_missing"), "");
}

TEST(Query, SetByNameTakesOnlyWhatTheParseAccepts) {
  // Needs query_double untouched, so no earlier test may set it by name.
  EXPECT_FALSE(ziv::cvar::HasNonDefaultValue("query_double"));
  EXPECT_EQ(ziv::cvar::GetFlagSource("query_double"), Source::kDefault);

  EXPECT_FALSE(ziv::cvar::SetFlagByName("query_double", "fast"));
  EXPECT_EQ(FLAGS_query_double, 0.15);
  EXPECT_EQ(ziv::cvar::GetFlagSource("query_double"), Source::kDefault);  // a refusal is no set

  EXPECT_TRUE(ziv::cvar::SetFlagByName("query_double", "2.5"));
  EXPECT_EQ(FLAGS_query_double, 2.5);
  EXPECT_TRUE(ziv::cvar::HasNonDefaultValue("query_double"));
  EXPECT_EQ(ziv::cvar::GetFlagSource("query_double"), Source::kCode);

  // Back at the default text: no longer a non-default value, but it has been set.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("query_double", "0.15"));
  EXPECT_FALSE(ziv::cvar::HasNonDefaultValue("query_double"));
  EXPECT_EQ(ziv::cvar::GetFlagSource("query_double"), Source::kCode);

  EXPECT_FALSE(ziv::cvar::SetFlagByName("query_missing", "1"));
  EXPECT_FALSE(ziv::cvar::HasNonDefaultValue("query_missing"));
  EXPECT_EQ(ziv::cvar::GetFlagSource("query_missing"), Source::kDefault);
}

// The text form keeps six digits after the point; reads by name give the stored value itself.
TEST(Query, DoubleReadsAndTheDefaultTestUseTheStoredValueNotItsText) {
  struct Case {
    const char* text;
    double value;
    bool non_default;
  };
  // 1.0000001 prints as "1.000000", the same text as the default, so comparing texts would wrongly
  // call it unchanged. The last row goes back to 1.0 and must stay last, because the check after
  // the loop reads what it leaves behind.
  const Case cases[] = {
      {"1.0000001", 1.0000001, true},
      {"4e-7", 4e-7, true},
      {"-0.0000004", -0.0000004, true},
      {"1e300", 1e300, true},
      {"1.0", 1.0, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("query_fine", c.text)) << c.text;
    EXPECT_EQ(ziv::cvar::Query<double>("query_fine"), c.value) << c.text;
    EXPECT_EQ(ziv::cvar::HasNonDefaultValue("query_fine"), c.non_default) << c.text;
  }
  EXPECT_EQ(ziv::cvar::GetFlagByName("query_fine"), "1.000000");
}

TEST(Query, ChangeCallbacksHearEveryAcceptedSetWithTheNewText) {
  std::vector<std::pair<std::string, std::string>> heard;
  ASSERT_TRUE(ziv::cvar::RegisterChangeCallback("query_bool", [&](std::string_view name, std::string_view value) {
    // Copies both views into strings, so the record does not depend on how long the viewed text
    // lives.
    heard.emplace_back(name, value);
  }));
  EXPECT_FALSE(ziv::cvar::RegisterChangeCallback("query_missing", [](std::string_view, std::string_view) {}));

  // The callback receives the printed value, not the text that was given: "no" is heard as "false"
  // and "yes" as "true".
  ziv::cvar::SetFlagByName("query_bool", "no");
  ziv::cvar::SetFlagByName("query_bool", "yes");
  ziv::cvar::SetFlagByName("query_int", "5");  // another setting: not heard
  // A set from the command line must be heard just like one made by name.
  const char* argv[] = {"prog", "--query_bool=0"};
  ziv::cvar::CommandLine command_line;
  std::string error;
  ASSERT_TRUE(ziv::cvar::ApplyCommandLine(2, argv, command_line, error)) << error;
  // Compares the whole list, so a missing, repeated or reordered call fails, as does one for
  // query_int.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{
                       {"query_bool", "false"}, {"query_bool", "true"}, {"query_bool", "false"}}));
}

}  // namespace
