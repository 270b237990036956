/*
 * Defines settings for the GPU path and the two functions that read them with extra care. The dump
 * path is fetched through the registry because its string can change while another thread reads
 * it, while the marker switch is decided once and kept.
 */
#include "graphics/flags.h"

#include "base/logging.h"
#include "ui/renderdoc_api.h"

ZIV_DEFINE_FLAG_BOOL(gpu_allow_invalid_fetch_constants, false, "GPU", "Allow invalid fetch constants");
ZIV_DEFINE_FLAG_BOOL(native_2x_msaa, true, "GPU", "Enable native 2x MSAA");
ZIV_DEFINE_FLAG_BOOL(depth_float24_round, false, "GPU", "Round float24 depth values");
ZIV_DEFINE_FLAG_BOOL(depth_float24_convert_in_pixel_shader, false, "GPU", "Convert float24 depth in pixel shader");
ZIV_DEFINE_FLAG_BOOL(depth_transfer_not_equal_test, true, "GPU", "Use not-equal test for depth transfer");
ZIV_DEFINE_FLAG_BOOL(gamma_render_target_as_unorm16, true, "GPU",
                     "Use R16G16B16A16_UNORM for gamma render targets (more accurate than sRGB)")
    .lifecycle(ziv::cvar::Lifecycle::kNormal);
ZIV_DEFINE_FLAG_STRING(dump_shaders, "", "GPU", "Path to dump shaders to");
ZIV_DEFINE_FLAG_BOOL(use_fuzzy_alpha_epsilon, false, "GPU",
                     "Use approximate compare for alpha test values to prevent flickering on NVIDIA graphics cards");
ZIV_DEFINE_FLAG_BOOL(gpu_debug_markers, false, "GPU",
                     "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. Automatically "
                     "enabled when RenderDoc is detected.");

namespace ziv::graphics {

// The registry reads and writes values under its own lock.
std::string GetDumpShadersPath() { return cvar::Query<std::string>("dump_shaders"); }

bool IsGpuDebugMarkersEnabled() {
  // Initialising a function-local static runs once even when several threads arrive together.
  // Changing the setting after the first call therefore has no effect.
  static const bool enabled = [] {
    if (FLAGS_gpu_debug_markers) {
      ZIV_INFO(log::core(), "GPU debug markers enabled via CVar");
      return true;
    }
    // Tried only when the setting is off. The result is tested and not kept.
    if (ui::RenderDocAPI::CreateIfConnected()) {
      ZIV_INFO(log::core(), "GPU debug markers auto-enabled (RenderDoc detected)");
      return true;
    }
    return false;
  }();
  return enabled;
}

}  // namespace ziv::graphics
