// The command line, the environment and the configuration file as sources of values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_environment.h"
#include "settings_defaults.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"

// Feeds settings from the command line, the environment and TOML text or files, then checks the
// stored value, the recorded source and the exact error message. Each source is all or nothing:
// one bad entry must leave the valid ones beside it unapplied. The sources are applied strongest
// first, and a later one leaves alone what an earlier one has set. Values and sources are global,
// so the fixture resets them before each test, and environment variables are set through scoped
// objects.
ZIV_DEFINE_FLAG_BOOL(src_bool, false, "Test Sources", "bool");
ZIV_DEFINE_FLAG_INT32(src_int, 5, "Test Sources", "int32");
ZIV_DEFINE_FLAG_DOUBLE(src_double, 0.25, "Test Sources", "double");
ZIV_DEFINE_FLAG_STRING(src_string, "abc", "Test Sources", "string");
ZIV_DEFINE_FLAG_INT32(src_all_three, 0, "Test Precedence", "set by all three sources");
ZIV_DEFINE_FLAG_INT32(src_env_and_file, 0, "Test Precedence", "set by the environment and the file");
ZIV_DEFINE_FLAG_INT32(src_file_only, 0, "Test Precedence", "set by the file");
ZIV_DEFINE_FLAG_BOOL(help_bool, true, "Test Help", "A bool");
// The range and the allowed list below appear word for word in the expected help text, so a change
// here must be made there too.
ZIV_DEFINE_FLAG_INT32(help_int, -1, "Test Help", "An int").range(-1, 16);
ZIV_DEFINE_FLAG_STRING(help_string, "", "Test Help", "A string").allowed({"a", "b"});

namespace {

using ziv::cvar::Source;

// Puts a program name in front, because the first element of argv is not an argument. The vector
// is taken by value, so the caller's list stays as it was and can be used again.
bool ApplyArgs(std::vector<const char*> args, ziv::cvar::CommandLine& out, std::string& error) {
  args.insert(args.begin(), "/usr/bin/prog");
  return ziv::cvar::ApplyCommandLine(static_cast<int>(args.size()), args.data(), out, error);
}

// Every test starts from the defaults, also when the tests share one process.
class Sources : public testing::Test {
 protected:
  // Has to restore the sources as well as the values: several tests expect kDefault, and a source
  // left over from an earlier test could block a weaker one.
  void SetUp() override {
    test_support::ResetSettingsToDefaults();
  }
};
using CommandLine = Sources;
using Help = Sources;
using Environment = Sources;
using ConfigFile = Sources;

using ScopedEnv = test_support::ScopedEnvironment;

TEST_F(CommandLine, SetsSettingsAndReturnsTheOtherArguments) {
  // Written with its namespace because plain CommandLine is the name of the fixture here.
  ziv::cvar::CommandLine out;
  std::string error;
  ASSERT_TRUE(ApplyArgs({"first", "--src_bool", "--src_int=-12", "-x", "--src_double=1e-3", "--src_string=",
                         "--", "--src_int=99", "last"},
                        out, error))
      << error;
  EXPECT_FALSE(out.help);
  // "-x" has a single dash and so counts as an ordinary argument. The "--" ends the settings and
  // is itself dropped, so "--src_int=99" is handed back as text and src_int keeps -12.
  EXPECT_EQ(out.positional, (std::vector<std::string>{"first", "-x", "--src_int=99", "last"}));
  EXPECT_TRUE(FLAGS_src_bool);
  EXPECT_EQ(FLAGS_src_int, -12);
  EXPECT_EQ(FLAGS_src_double, 1e-3);
  // "--src_string=" is a value, the empty one, and replaces the default "abc".
  EXPECT_EQ(FLAGS_src_string_storage_(), "");
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_int"), Source::kCommandLine);
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_all_three"), Source::kDefault);
}

TEST_F(CommandLine, AnErrorNamesTheSettingAndAppliesNothing) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Every row begins with a valid --src_bool, so a parser that applied settings as it went would
  // leave it true. The last row shows that only a bool may stand without a value.
  const Case cases[] = {
      {{"--src_bool", "--nonexistent=1"}, "unknown setting --nonexistent (--help lists the settings)"},
      {{"--src_bool", "--src_int=abc"},
       "invalid value \"abc\" for --src_int: is not an int32 (decimal digits, optional leading -)"},
      {{"--src_bool", "--src_int=2147483648"}, "invalid value \"2147483648\" for --src_int: is out of the int32 range"},
      {{"--src_bool", "--src_double=0.5x"}, "invalid value \"0.5x\" for --src_double: is not a number"},
      {{"--src_bool", "--src_int"}, "--src_int needs a value: --src_int=<int32>"},
  };
  for (const auto& c : cases) {
    ziv::cvar::CommandLine out;
    std::string error;
    EXPECT_FALSE(ApplyArgs(c.args, out, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(FLAGS_src_bool) << "half-applied: " << c.error;
    EXPECT_EQ(ziv::cvar::GetFlagSource("src_bool"), Source::kDefault);
  }
}

TEST_F(CommandLine, HelpAppliesNothing) {
  ziv::cvar::CommandLine out;
  std::string error;
  ASSERT_TRUE(ApplyArgs({"--src_int=9", "--help"}, out, error));
  // Help is a success, not an error, and it also holds back settings given before it: src_int
  // stays at 5 although --src_int=9 comes first.
  EXPECT_TRUE(out.help);
  EXPECT_EQ(FLAGS_src_int, 5);
}

TEST_F(Help, ListsEverySettingByCategoryWithDefaultAndDescription) {
  const std::string text = ziv::cvar::HelpText("prog");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("Usage: prog [--<setting>=<value> ...]", 0), 0u) << text;
  // One contiguous piece of the help text, which fixes the layout, the order of the settings
  // within the category and the quotes around a string default.
  const std::string block =
      "\nTest Help:\n"
      "  --help_bool=<bool>  default true\n"
      "      A bool\n"
      "  --help_int=<int32>  default -1, range -1 to 16\n"
      "      An int\n"
      "  --help_string=<string>  default \"\", one of a, b\n"
      "      A string\n";
  EXPECT_NE(text.find(block), std::string::npos) << text;
  // Categories in name order, each setting once.
  const size_t help = text.find("\nTest Help:\n");
  const size_t precedence = text.find("\nTest Precedence:\n");
  const size_t sources = text.find("\nTest Sources:\n");
  EXPECT_LT(help, precedence);
  EXPECT_LT(precedence, sources);
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    // The leading "  --" and the closing "=<" make the match exact, so a setting is not mistaken
    // for a longer name that contains it.
    const std::string line = "  --" + entry.name + "=<";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << entry.name;
    // Searches on from just after the first match; a second one would mean the setting is listed
    // twice.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << entry.name;
  }
}

TEST_F(Environment, ReadsTheUpperCaseNameAndAppliesNothingOnError) {
  EXPECT_EQ(ziv::cvar::EnvironmentVariableName("src_int"), "ZIV_SRC_INT");
  {
    // The inner block removes both variables before the second half. ZIV_SRC_DOUBLE would
    // otherwise still be refused there, because a number may not be followed by a space.
    ScopedEnv a("ZIV_SRC_BOOL", "yes");
    ScopedEnv b("ZIV_SRC_DOUBLE", "0.5 ");
    std::string error;
    EXPECT_FALSE(ziv::cvar::ApplyEnvironment(error));
    EXPECT_EQ(error, "invalid value \"0.5 \" in environment variable ZIV_SRC_DOUBLE for src_double: is not a number");
    EXPECT_FALSE(FLAGS_src_bool);
  }
  ScopedEnv a("ZIV_SRC_BOOL", "yes");
  ScopedEnv b("ZIV_SRC_STRING", " spaced ");
  ScopedEnv c("src_int", "77");  // not the variable of src_int
  std::string error;
  ASSERT_TRUE(ziv::cvar::ApplyEnvironment(error)) << error;
  EXPECT_TRUE(FLAGS_src_bool);
  // Spaces are part of a string value and are not trimmed.
  EXPECT_EQ(FLAGS_src_string_storage_(), " spaced ");
  EXPECT_EQ(FLAGS_src_int, 5);
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_bool"), Source::kEnvironment);
}

TEST_F(ConfigFile, SetsTopLevelKeysAndTheKeysOfCategoryTables) {
  std::string error;
  // Covers an integer given to a double, a hexadecimal integer (0x10 is 16) and a literal string
  // whose backslash stays as it is. A table that is no category of settings is skipped, whereas an
  // unknown key inside a category table is an error.
  ASSERT_TRUE(ziv::cvar::ApplyConfigText(R"(src_bool = true
src_double = 3
["Test Sources"]
src_int = 0x10
src_string = 'C:\dir'
[logging]
core = "debug"   # another reader's table: left alone
)",
                                         "test.toml", error))
      << error;
  EXPECT_TRUE(FLAGS_src_bool);
  EXPECT_EQ(FLAGS_src_double, 3.0);
  EXPECT_EQ(FLAGS_src_int, 16);
  EXPECT_EQ(FLAGS_src_string_storage_(), "C:\\dir");
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_int"), Source::kConfigFile);
}

TEST_F(ConfigFile, AnErrorNamesFileLineAndSettingAndAppliesNothing) {
  struct Case {
    const char* document;
    const char* error_start;
  };
  // Positions are line and column, both counted from 1. For a bad value they point at the value:
  // in "src_int = 2.5" it starts at column 11. For an unknown setting they point at the key, at
  // column 1.
  const Case cases[] = {
      {"src_bool = true\n\nsrc_int = \n", "test.toml:3:"},
      {"src_bool = true\nnope = 1\n", "test.toml:2:1: unknown setting nope"},
      {"src_bool = true\n[\"Test Sources\"]\nnope = 1\n", "test.toml:3:1: unknown setting nope"},
      {"src_bool = true\nsrc_int = 2.5\n", "test.toml:2:11: src_int is of type int32: give an integer or a string"},
      {"src_bool = true\nsrc_int = 3000000000\n",
       "test.toml:2:11: invalid value \"3000000000\" for src_int: is out of the int32 range"},
      {"src_bool = true\nsrc_double = \"0.5x\"\n",
       "test.toml:2:14: invalid value \"0.5x\" for src_double: is not a number"},
      {"src_bool = true\nsrc_string = 5\n", "test.toml:2:14: src_string is of type string: give a string"},
      {"src_bool = true\nsrc_bool = false\n", "test.toml:2:"},  // a key given twice is a syntax error
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ziv::cvar::ApplyConfigText(c.document, "test.toml", error)) << c.document;
    // Only the start is compared, so the rows for syntax errors can stop at the line number and
    // leave the parser's wording open.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_FALSE(FLAGS_src_bool) << "half-applied: " << error;
  }
  std::string error;
  EXPECT_FALSE(ziv::cvar::ApplyConfigText("a = \n", "test.toml", error));
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
}

TEST_F(ConfigFile, LoadsAFileAndNamesOneItCannotRead) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("cvar_config_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "aerolith.toml";
  std::ofstream(path) << "src_int = 41\n";
  std::string error;
  EXPECT_TRUE(ziv::cvar::LoadConfig(path, error)) << error;
  EXPECT_EQ(FLAGS_src_int, 41);
  EXPECT_FALSE(ziv::cvar::LoadConfig(dir / "missing.toml", error));
  // The whole string is compared, so a message must replace the previous one and not be added to
  // it.
  EXPECT_EQ(error, (dir / "missing.toml").string() + ": cannot read the configuration file");
  EXPECT_FALSE(ziv::cvar::LoadConfig(dir, error));
  EXPECT_EQ(error, dir.string() + ": the configuration file is not a regular file");
  // A FIFO is refused at once rather than waited on.
  ASSERT_EQ(mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  // Nothing writes to the FIFO, so an ordinary open for reading would block and the test would
  // hang rather than fail.
  EXPECT_FALSE(ziv::cvar::LoadConfig(dir / "fifo.toml", error));
  EXPECT_EQ(error, (dir / "fifo.toml").string() + ": the configuration file is not a regular file");
  std::filesystem::remove_all(dir);
}

TEST_F(Sources, CommandLineBeatsEnvironmentBeatsFile) {
  // Applied in start-up order: command line, environment, configuration file.
  ziv::cvar::CommandLine out;
  std::string error;
  ASSERT_TRUE(ApplyArgs({"--src_all_three=1"}, out, error)) << error;
  {
    // The variables are gone again before the file is applied, so the 2 must already be stored,
    // with its source, to hold against the file's 3.
    ScopedEnv a("ZIV_SRC_ALL_THREE", "2");
    ScopedEnv b("ZIV_SRC_ENV_AND_FILE", "2");
    ASSERT_TRUE(ziv::cvar::ApplyEnvironment(error)) << error;
  }
  // The file gives 3 to all three settings, but only src_file_only is still free to take it.
  ASSERT_TRUE(ziv::cvar::ApplyConfigText("src_all_three = 3\nsrc_env_and_file = 3\nsrc_file_only = 3\n",
                                         "test.toml", error))
      << error;
  EXPECT_EQ(FLAGS_src_all_three, 1);
  EXPECT_EQ(FLAGS_src_env_and_file, 2);
  EXPECT_EQ(FLAGS_src_file_only, 3);
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_all_three"), Source::kCommandLine);
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_env_and_file"), Source::kEnvironment);
  EXPECT_EQ(ziv::cvar::GetFlagSource("src_file_only"), Source::kConfigFile);
  // Code can still change any of them.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("src_all_three", "4"));
  EXPECT_EQ(FLAGS_src_all_three, 4);
}

}  // namespace
