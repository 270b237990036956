// Every setting of the program can be set from the command line, the environment and the configuration file,
// and its reader sees the value at its next read of the storage.
#include <gtest/gtest.h>

#include "settings_defaults.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cvar/cvar.h"
#include "cvar/flag_text.h"
#include "frame_generation_settings.h"
#include "kx_preset.h"
#include "native_renderer/native_renderer_settings.h"
#include "port_options.h"

namespace {

using ziv::cvar::FlagEntry;
using ziv::cvar::Source;

// Gives every setting in the program's two categories a new value through each source in turn,
// then checks the registry, the recorded source and some of the storages that readers load from.
// ValueOtherThanDefault depends only on the registry entry, so the tests use it to build the input
// and ExpectAllSetFrom calls it again to know the result. Settings are shared by the whole
// process, which is why the fixture resets them before each test. The last test covers values
// outside a registered range or list, and text that does not parse.
bool ProgramSetting(const FlagEntry& entry) {
  return entry.category == "Aerolith" || entry.category == "Aerolith Native";
}

// A value other than the default, as the text a source gives and as the print callable shows it afterwards.
struct NewValue {
  std::string text;
  // Differs from the text for doubles, which are given with up to 17 significant digits but
  // printed in the registry's own form.
  std::string printed;
  std::string toml;
};
// Examples: "true" becomes "false", "4096" becomes "4097", and "quality" becomes "quality_set".
// The result may leave the registered range or list, as 101 does for kx_render_scale, because
// setting a value does not enforce them.
NewValue ValueOtherThanDefault(const FlagEntry& entry) {
  switch (entry.type) {
    case ziv::cvar::kTypeBool:
      return entry.default_text == "true" ? NewValue{"false", "false", "false"} : NewValue{"true", "true", "true"};
    case ziv::cvar::kTypeInt32: {
      const std::string text = std::to_string(std::stoi(entry.default_text) + 1);
      return {text, text, text};
    }
    case ziv::cvar::kTypeDouble: {
      const double value = std::stod(entry.default_text) + 0.5;
      char text[64];
      // Seventeen significant digits bring a double back unchanged, which the exact comparison of
      // kx_rt_sun_angle relies on.
      std::snprintf(text, sizeof(text), "%.17g", value);
      return {text, ziv::cvar::PrintDouble(value), text};
    }
    default: {
      const std::string text = entry.default_text + "_set";
      return {text, text, "\"" + text + "\""};
    }
  }
}

class SettingsSources : public testing::Test {
 protected:
  void SetUp() override {
    test_support::ResetSettingsToDefaults();
  }

  void ExpectAllSetFrom(Source source) {
    size_t checked = 0;
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      if (!ProgramSetting(entry)) continue;
      ++checked;
      EXPECT_EQ(entry.print(), ValueOtherThanDefault(entry).printed) << entry.name;
      EXPECT_EQ(ziv::cvar::GetFlagSource(entry.name), source) << entry.name;
    }
    // Guards against a loop that passes because it found few settings or none.
    EXPECT_GE(checked, 141u);  // other units may add settings to these categories
    // The readers' own loads.
    EXPECT_FALSE(FLAGS_kx_native_worker);
    EXPECT_EQ(FLAGS_kx_native_buffer_srv_cache, 4097);
    EXPECT_EQ(FLAGS_kx_rt_sun_angle, 0.53 + 0.5);
    EXPECT_EQ(FLAGS_kx_native_watch_xy_storage_(), "640,50_set");
    EXPECT_EQ(FLAGS_kx_render_scale_storage_(), 101);
    EXPECT_TRUE(FLAGS_kx_skip_intro_storage_());
    EXPECT_EQ(FLAGS_kx_lsfg_mode_storage_(), "performance_set");
    EXPECT_EQ(FLAGS_kx_preset_storage_(), "quality_set");
  }
};

TEST_F(SettingsSources, CommandLine) {
  std::vector<std::string> args = {"aerolith"};
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (ProgramSetting(entry)) args.push_back("--" + entry.name + "=" + ValueOtherThanDefault(entry).text);
  }
  // Collected only after args is complete: a growing vector moves its strings, and pointers taken
  // earlier could dangle.
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  ziv::cvar::CommandLine out;
  std::string error;
  ASSERT_TRUE(ziv::cvar::ApplyCommandLine(static_cast<int>(argv.size()), argv.data(), out, error)) << error;
  EXPECT_TRUE(out.positional.empty());
  ExpectAllSetFrom(Source::kCommandLine);
}

TEST_F(SettingsSources, Environment) {
  std::vector<std::string> variables;
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (!ProgramSetting(entry)) continue;
    variables.push_back(ziv::cvar::EnvironmentVariableName(entry.name));
    setenv(variables.back().c_str(), ValueOtherThanDefault(entry).text.c_str(), 1);
  }
  std::string error;
  const bool applied = ziv::cvar::ApplyEnvironment(error);
  // Removed before the assertion, which leaves the test on failure and would otherwise let the
  // variables reach later tests.
  for (const auto& variable : variables) unsetenv(variable.c_str());
  ASSERT_TRUE(applied) << error;
  ExpectAllSetFrom(Source::kEnvironment);
}

TEST_F(SettingsSources, ConfigurationFile) {
  // The port's settings as top-level keys, the native renderer's in their category's table.
  std::string top, native = "[\"Aerolith Native\"]\n";
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (!ProgramSetting(entry)) continue;
    std::string& part = entry.category == "Aerolith" ? top : native;
    part += entry.name + " = " + ValueOtherThanDefault(entry).toml + "\n";
  }
  std::string error;
  // The top-level keys must come first, since in TOML every key after a table header belongs to
  // that table.
  ASSERT_TRUE(ziv::cvar::ApplyConfigText(top + native, "aerolith.toml", error)) << error;
  ExpectAllSetFrom(Source::kConfigFile);
}

TEST_F(SettingsSources, ValuesOutsideTheRegisteredRangeOrListAreKeptForTheReaders) {
  // The readers clamp; the registry keeps what the parse accepted.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_render_scale", "10"));
  EXPECT_EQ(FLAGS_kx_render_scale, 10);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_buffer_srv_cache", "100000"));
  EXPECT_EQ(FLAGS_kx_native_buffer_srv_cache, 100000);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_renderer", "Native"));
  EXPECT_EQ(FLAGS_kx_renderer_storage_(), "Native");
  // Text that does not parse is refused and leaves the value set before, 100000, and not the
  // default of 4096.
  EXPECT_FALSE(ziv::cvar::SetFlagByName("kx_native_buffer_srv_cache", "lots"));
  EXPECT_EQ(FLAGS_kx_native_buffer_srv_cache, 100000);
}

}  // namespace
