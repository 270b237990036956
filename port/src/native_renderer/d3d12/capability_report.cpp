/*
 * Works out, for one frame, what each row of the options menu shows: whether it can be used, the
 * text beside it and the value in force. BuildCapabilityReport starts from a default report and
 * runs three fill steps over separate rows, 0 to 3, then 4, then 5 to 10, so together they replace
 * every default row. Nothing is kept between calls; the result depends on the inputs alone.
 */
#include "native_renderer/d3d12/capability_report.h"

namespace aerolith::native {
namespace {

CapabilityRow& Row(CapabilityReport& report, OptionRow row) { return report.rows[size_t(row)]; }
int32_t Requested(const CapabilityInputs& in, OptionRow row) { return in.requested[size_t(row)]; }

void FillRayTracingRows(const CapabilityInputs& in, CapabilityReport& report) {
  const bool ok = in.dxr11 && !in.packet_sink;
  const char* reason = !in.dxr11        ? "DXR 1.1 / shader model 6.5 is unavailable on this device"
                       : in.packet_sink ? "Ray tracing needs the Direct3D 12 renderer"
                                        : "Sun shadows and reflections traced in the game's own shaders";
  for (OptionRow row :
       {OptionRow::kRtShadows, OptionRow::kShadowSoftness, OptionRow::kCharacterShadows, OptionRow::kRtReflections}) {
    // Applied starts at 0 here, so the early return below needs no cleanup. With the last update
    // at swap 10, swap 12 still reports values and swap 13 reports 0.
    Row(report, row) = {ok, ok, reason, 0};
  }
  // Applied values drop to 0 two guest swaps after ray tracing last ran.
  if (!ok || !in.rt_record || in.rt_last_update_swap + 2 < in.swap_number) return;
  const bool shadows = Requested(in, OptionRow::kRtShadows) == 1;
  const bool reflections = Requested(in, OptionRow::kRtReflections) == 1;
  Row(report, OptionRow::kRtShadows).applied = shadows ? 1 : 0;
  Row(report, OptionRow::kShadowSoftness).applied = shadows ? Requested(in, OptionRow::kShadowSoftness) : 0;
  // Reflections alone are enough for this row, but it stays 0 when the frame's scene holds no
  // character geometry.
  Row(report, OptionRow::kCharacterShadows).applied =
      (shadows || reflections) && Requested(in, OptionRow::kCharacterShadows) != 0 && in.characters_in_scene ? 1 : 0;
  Row(report, OptionRow::kRtReflections).applied = reflections ? 1 : 0;
}

void FillDlssRow(const CapabilityInputs& in, CapabilityReport& report) {
  CapabilityRow& row = Row(report, OptionRow::kDlss);
  if (in.packet_sink) {
    row = {false, false, "DLSS needs the Direct3D 12 renderer", 0};
  } else if (in.dlss_unavailable) {
    row = {false, false, "DLSS is unavailable on this GPU or driver; see the log", 0};
  } else {
    row = {true, true, "Objects' own motion from the previous frame's draws; the rest from the camera", 0};
  }
  row.applied = in.dlss_running ? in.dlss_option : 0;
}

void FillFrameOptionRows(const CapabilityInputs& in, CapabilityReport& report) {
  for (size_t i = 0; i < in.applied_frame_options.size(); ++i) {
    // Index 3 lands on row 8, kAntialiasing. Each row is overwritten whole, reason included, so
    // the special reasons below must be set after this loop.
    report.rows[size_t(OptionRow::kGraphicsApi) + i] = {true, true, "", in.applied_frame_options[i]};
  }
  Row(report, OptionRow::kGraphicsApi).reason = "Changing graphics API requires restart";
  CapabilityRow& antialiasing = Row(report, OptionRow::kAntialiasing);
  antialiasing.applied = in.fxaa_enabled && in.fxaa_applied ? 1 : 0;
  CapabilityRow& msaa = Row(report, OptionRow::kMsaa);
  if (in.dlss_option > 0) msaa.reason = "DLSS motion inputs require single-sample surfaces";
  if (in.dlss_active_mode != 0) {
    antialiasing.reason = "Temporal AA owns antialiasing while DLSS is active";
    antialiasing.applied = 0;
  }
  // Runs after the DLSS check, so when both apply the ray tracing text is the one shown.
  if (Requested(in, OptionRow::kRtShadows) != 0 || Requested(in, OptionRow::kRtReflections) != 0) {
    msaa.reason = "DXR temporal inputs require single-sample scene surfaces";
  }
  if (!in.options_message.empty()) {
    if (!report.message.empty()) report.message += "; ";
    report.message += in.options_message;
  }
}

}  // namespace

CapabilityReport BuildCapabilityReport(const CapabilityInputs& in) {
  CapabilityReport report;
  report.applied_request_generation = in.request_generation;
  // Frame 0 gives sequence 1, which tells a built report from a default one, whose sequence is 0.
  report.sequence = in.frame_counter + 1;
  FillRayTracingRows(in, report);
  FillDlssRow(in, report);
  FillFrameOptionRows(in, report);
  return report;
}

}  // namespace aerolith::native
