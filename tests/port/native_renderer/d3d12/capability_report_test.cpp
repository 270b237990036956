// The capability report's rows for the situations the options menu must tell apart.
#include "native_renderer/d3d12/capability_report.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using aerolith::native::BuildCapabilityReport;
using aerolith::native::CapabilityInputs;
using aerolith::native::CapabilityReport;
using aerolith::native::OptionRow;

// The reason expected on a ray tracing row whenever the device supports it, whether or not the
// option is requested or in force. Only the applied value tells those situations apart.
constexpr const char* kRtText = "Sun shadows and reflections traced in the game's own shaders";

// A D3D12 device with DXR 1.1, ray tracing updated this swap, nothing requested.
CapabilityInputs Baseline() {
  CapabilityInputs in;
  in.request_generation = 12;
  in.frame_counter = 41;
  in.dxr11 = true;
  in.rt_record = true;
  // Equal swap numbers give an age of zero, so a requested ray tracing option counts as applied.
  // The cases about age move only swap_number.
  in.rt_last_update_swap = 100;
  in.swap_number = 100;
  // The 3, 60 and 2 come back as the applied resolution, frame limit and render scale in the "FXAA
  // enabled and applied" case.
  in.applied_frame_options = {0, 3, 60, 0, 1, 2};
  return in;
}

struct Expected {
  OptionRow row;
  bool supported;
  bool available;
  const char* reason;
  // The value in force, which may differ from the request: character shadows requested as 1 with
  // no characters in the scene are expected as 0.
  int32_t applied;
};

struct Case {
  const char* name;
  std::function<void(CapabilityInputs&)> change;
  // Rows a case leaves out are not checked, so an unexpected change in one of them passes
  // unnoticed.
  std::vector<Expected> rows;
};

// The enum value is the index here and in the report's rows, so both arrays must keep the enum's
// order.
void Request(CapabilityInputs& in, OptionRow row, int32_t value) { in.requested[size_t(row)] = value; }

TEST(CapabilityReportTest, RowsTellWhatIsSupportedAvailableAndApplied) {
  const Case cases[] = {
      {"no DXR 1.1",
       [](CapabilityInputs& in) {
         // rt_record stays true from the baseline, so the missing DXR 1.1 alone must deny both
         // rows, even with shadows requested.
         in.dxr11 = false;
         Request(in, OptionRow::kRtShadows, 1);
       },
       {{OptionRow::kRtShadows, false, false, "DXR 1.1 / shader model 6.5 is unavailable on this device", 0},
        {OptionRow::kRtReflections, false, false, "DXR 1.1 / shader model 6.5 is unavailable on this device", 0}}},
      {"RT shadows with characters requested but none drawn",
       [](CapabilityInputs& in) {
         Request(in, OptionRow::kRtShadows, 1);
         // Softness is reported as requested, 3, because shadows are in force in this case.
         Request(in, OptionRow::kShadowSoftness, 3);
         Request(in, OptionRow::kCharacterShadows, 1);
       },
       {{OptionRow::kRtShadows, true, true, kRtText, 1},
        {OptionRow::kShadowSoftness, true, true, kRtText, 3},
        {OptionRow::kCharacterShadows, true, true, kRtText, 0},
        {OptionRow::kRtReflections, true, true, kRtText, 0},
        {OptionRow::kMsaa, true, true, "DXR temporal inputs require single-sample scene surfaces", 1}}},
      {"characters in the scene with reflections",
       [](CapabilityInputs& in) {
         // Shadows are not requested here, so reflections alone must be enough for character
         // shadows to apply.
         Request(in, OptionRow::kRtReflections, 1);
         Request(in, OptionRow::kCharacterShadows, 1);
         in.characters_in_scene = true;
       },
       {{OptionRow::kCharacterShadows, true, true, kRtText, 1}, {OptionRow::kRtReflections, true, true, kRtText, 1}}},
      {"ray tracing last ran three swaps ago",
       [](CapabilityInputs& in) {
         Request(in, OptionRow::kRtShadows, 1);
         // 103 - 100 = 3 swaps, the first age at which the request no longer counts as applied.
         // The row stays supported and available with the same reason.
         in.swap_number = 103;
       },
       {{OptionRow::kRtShadows, true, true, kRtText, 0}}},
      {"ray tracing last ran two swaps ago",
       [](CapabilityInputs& in) {
         Request(in, OptionRow::kRtShadows, 1);
         // 102 - 100 = 2 swaps, the oldest age that still counts as applied. Together with the
         // case above this pins the limit from both sides.
         in.swap_number = 102;
       },
       {{OptionRow::kRtShadows, true, true, kRtText, 1}}},
      {"Vulkan packet sink",
       [](CapabilityInputs& in) { in.packet_sink = true; },
       {{OptionRow::kRtShadows, false, false, "Ray tracing needs the Direct3D 12 renderer", 0},
        {OptionRow::kDlss, false, false, "DLSS needs the Direct3D 12 renderer", 0}}},
      {"DLSS requested, not running yet",
       [](CapabilityInputs& in) { in.dlss_option = 2; },
       {{OptionRow::kDlss, true, true, "Objects' own motion from the previous frame's draws; the rest from the camera",
         0},
        {OptionRow::kMsaa, true, true, "DLSS motion inputs require single-sample surfaces", 1}}},
      {"DLSS running and in force, FXAA on",
       [](CapabilityInputs& in) {
         in.dlss_option = 1;
         in.dlss_running = true;
         in.dlss_active_mode = 1;
         // Both flags are set, which without DLSS gives an applied value of 1, so the expected 0
         // can only come from DLSS taking over antialiasing.
         in.fxaa_enabled = in.fxaa_applied = true;
       },
       {{OptionRow::kDlss, true, true, "Objects' own motion from the previous frame's draws; the rest from the camera",
         1},
        {OptionRow::kAntialiasing, true, true, "Temporal AA owns antialiasing while DLSS is active", 0}}},
      {"DLSS marked unavailable",
       [](CapabilityInputs& in) { in.dlss_unavailable = true; },
       {{OptionRow::kDlss, false, false, "DLSS is unavailable on this GPU or driver; see the log", 0}}},
      {"FXAA enabled and applied",
       [](CapabilityInputs& in) { in.fxaa_enabled = in.fxaa_applied = true; },
       {{OptionRow::kAntialiasing, true, true, "", 1},
        {OptionRow::kGraphicsApi, true, true, "Changing graphics API requires restart", 0},
        {OptionRow::kResolution, true, true, "", 3},
        {OptionRow::kFpsLimit, true, true, "", 60},
        {OptionRow::kRenderScale, true, true, "", 2}}},
      {"FXAA enabled but not run this frame",
       [](CapabilityInputs& in) { in.fxaa_enabled = true; },
       {{OptionRow::kAntialiasing, true, true, "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one case's changes from reaching the next.
    CapabilityInputs in = Baseline();
    c.change(in);
    const CapabilityReport report = BuildCapabilityReport(in);
    for (const Expected& e : c.rows) {
      const auto& row = report.rows[size_t(e.row)];
      // EXPECT rather than ASSERT lets the remaining fields, rows and cases run after a mismatch;
      // the row number and the trace identify which one failed.
      EXPECT_EQ(row.supported, e.supported) << "row " << size_t(e.row);
      EXPECT_EQ(row.available, e.available) << "row " << size_t(e.row);
      EXPECT_EQ(row.reason, e.reason) << "row " << size_t(e.row);
      EXPECT_EQ(row.applied, e.applied) << "row " << size_t(e.row);
    }
  }
}

TEST(CapabilityReportTest, GenerationSequenceAndMessage) {
  CapabilityInputs in = Baseline();
  // A frame counter of 0 must give sequence 1, so even the first report has a nonzero sequence.
  in.frame_counter = 0;
  EXPECT_EQ(BuildCapabilityReport(in).sequence, 1u);
  EXPECT_EQ(BuildCapabilityReport(in).applied_request_generation, 12u);
  EXPECT_EQ(BuildCapabilityReport(in).message, "");
  in.options_message = "Requested MSAA is unsupported for a scene render-target format";
  // The message is passed through unchanged, and is empty when no options message was set.
  EXPECT_EQ(BuildCapabilityReport(in).message, in.options_message);
}

}  // namespace
