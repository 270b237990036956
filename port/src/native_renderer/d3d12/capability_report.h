// The Direct3D 12 renderer's per-frame answer to the graphics options menu: for each of the 11 option rows whether
// the backend supports it, whether it can be chosen now, why not, and the value really applied this frame. Built
// from what the renderer knows at frame end; the renderer hands it to the options model.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace aerolith::native {

// Rows in the options model's order.
enum class OptionRow : uint32_t {
  kRtShadows,
  kShadowSoftness,
  kCharacterShadows,
  kRtReflections,
  kDlss,
  kGraphicsApi,
  kResolution,
  kFpsLimit,
  kAntialiasing,
  kMsaa,
  kRenderScale,
};
inline constexpr size_t kOptionRowCount = 11;

struct CapabilityRow {
  bool supported = false;
  bool available = false;
  std::string reason = "Backend has not reported support";
  int32_t applied = 0;
};

struct CapabilityReport {
  uint64_t applied_request_generation = 0;
  uint64_t sequence = 0;
  std::array<CapabilityRow, kOptionRowCount> rows;
  std::string message;
};

struct CapabilityInputs {
  uint64_t request_generation = 0;  // of the options snapshot this frame was rendered with
  uint64_t frame_counter = 0;
  bool dxr11 = false;        // the device passed the DXR 1.1 / shader model 6.5 test
  bool packet_sink = false;  // the Vulkan backend records through the renderer
  // Requested values of the snapshot, by row.
  std::array<int32_t, kOptionRowCount> requested{};
  // Ray tracing: the frame record exists, the guest swap of its last update, the current guest swap, and whether
  // the skinned character geometry was built into this frame's scene.
  bool rt_record = false;
  uint64_t rt_last_update_swap = 0;
  uint64_t swap_number = 0;
  bool characters_in_scene = false;
  // DLSS.
  bool dlss_unavailable = false;
  bool dlss_running = false;
  int32_t dlss_option = 0;       // dlss row value this frame was built for (-1 before the first options pass)
  int32_t dlss_active_mode = 0;  // non-zero while a DLSS mode is in force
  // The frame options in force: applied values of rows 5..10, FXAA, and the last rebuild's failure text.
  std::array<int32_t, 6> applied_frame_options{};
  bool fxaa_enabled = false;
  bool fxaa_applied = false;  // FXAA ran in this frame
  std::string options_message;
};

CapabilityReport BuildCapabilityReport(const CapabilityInputs& in);

}  // namespace aerolith::native
