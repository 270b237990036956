// Quality presets fill only the options that nobody configured.
#include <gtest/gtest.h>

#include "settings_defaults.h"

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "kx_preset.h"
#include "port_options.h"

// An int32 flag cannot take the text "not a number", which gives the refusal test a row that is
// certain to fail without touching a real option.
ZIV_DEFINE_FLAG_INT32(preset_test_refusing, 0, "Test Preset", "an int32 that the test's preset row sets to a text");
ZIV_DEFINE_FLAG_INT32(preset_test_other, 0, "Test Preset", "an int32 set by the row after it");

namespace {

class KxPreset : public testing::Test {
 protected:
  // The reset comes first, so that no option counts as configured because of an earlier test and
  // nothing logged by the reset reaches the sink. The "%l" in the pattern puts the level before
  // each line, which lets the tests tell a warning from an info line.
  void SetUp() override {
    test_support::ResetSettingsToDefaults();
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%l %v");
    ziv::AddSink(sink_);
  }
  void TearDown() override { ziv::RemoveSink(sink_); }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& entry : sink_->TakeSnapshot().entries) {
      if (entry.logger_name == "core") lines.push_back(entry.text);
    }
    return lines;
  }

  void CommandLine(std::vector<const char*> args) {
    // Position 0 of an argument list is the program name, so one is put before the options.
    args.insert(args.begin(), "aerolith");
    ziv::cvar::CommandLine out;
    std::string error;
    ASSERT_TRUE(ziv::cvar::ApplyCommandLine(static_cast<int>(args.size()), args.data(), out, error)) << error;
  }

  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

TEST_F(KxPreset, CommandLineValueIsNeverOverwritten) {
  CommandLine({"--kx_render_scale=50", "--kx_preset=performance"});
  aerolith::ApplyKxPreset();
  EXPECT_EQ(FLAGS_kx_render_scale, 50);
  EXPECT_EQ(ziv::cvar::GetFlagSource("kx_render_scale"), ziv::cvar::Source::kCommandLine);
  // kx_post_effects is at its default and already holds the preset's text: left alone without a line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info kx_preset=performance: kx_render_scale keeps its configured value 50 (preset: 100)"}));
}

// What counts is where a value came from, not whether it differs: true equals the preset's own
// text, yet the option is reported as kept. No preset is named here, so the default, quality,
// applies.
TEST_F(KxPreset, ConfiguredValueEqualToThePresetsStillCountsAsConfigured) {
  CommandLine({"--kx_post_effects=true"});
  aerolith::ApplyKxPreset();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info kx_preset=quality: kx_post_effects keeps its configured value true (preset: true)"}));
}

TEST_F(KxPreset, DefaultValueDifferentFromThePresetIsSet) {
  // A value written into the storage directly is not a configured one: its source is still the default.
  FLAGS_kx_render_scale = 70;
  aerolith::ApplyKxPreset();
  EXPECT_EQ(FLAGS_kx_render_scale, 100);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info kx_preset=quality: kx_render_scale=100"}));
}

// Preset names match exactly: a capital letter or a trailing space is enough to make the text
// unknown.
TEST_F(KxPreset, AnyOtherTextLeavesOptionsAsConfigured) {
  for (const char* text : {"custom", "Quality", "performance "}) {
    FLAGS_kx_render_scale = 70;
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_preset", text));
    aerolith::ApplyKxPreset();
    EXPECT_EQ(FLAGS_kx_render_scale, 70) << text;
    // The sink gathers lines over all three rounds, so only the newest is compared.
    EXPECT_EQ(Lines().back(), "info kx_preset=" + std::string(text) + ": options left as configured");
  }
}

TEST_F(KxPreset, RefusedValueIsAWarningAndTheNextRowStillRuns) {
  // Both texts in a row are equal, so the outcome does not depend on which one the active preset
  // picks. The refused row stands first to show that the loop goes on after a failure.
  const aerolith::KxPresetRow rows[] = {
      {"preset_test_refusing", "not a number", "not a number"},
      {"preset_test_other", "3", "3"},
  };
  aerolith::ApplyKxPreset(rows);
  EXPECT_EQ(FLAGS_preset_test_refusing, 0);
  EXPECT_EQ(FLAGS_preset_test_other, 3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "warning kx_preset=quality: could not set preset_test_refusing=not a number",
                         "info kx_preset=quality: preset_test_other=3"}));
}

}  // namespace
