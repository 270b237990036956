// The port-wide settings (category "Aerolith"): which graphics path draws the game, the native API and its
// Vulkan device, intro skip, render scale, post effects and the tracing command processor's capture settings;
// and the check of the native API against the settings the Vulkan path cannot run yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_STRING(kx_native_api);
ZIV_DECLARE_FLAG_STRING(kx_native_vulkan_gpu_uuid);
ZIV_DECLARE_FLAG_BOOL(kx_skip_intro);
ZIV_DECLARE_FLAG_INT32(kx_render_scale);
ZIV_DECLARE_FLAG_BOOL(kx_post_effects);
ZIV_DECLARE_FLAG_STRING(kx_renderer);
ZIV_DECLARE_FLAG_STRING(kx_gpu_trace_path);
ZIV_DECLARE_FLAG_INT32(kx_gpu_trace_frames);
ZIV_DECLARE_FLAG_INT32(kx_gpu_trace_start_frame);
ZIV_DECLARE_FLAG_STRING(kx_gpu_trace_trigger_path);
ZIV_DECLARE_FLAG_STRING(kx_gpu_pass_probe_path);
ZIV_DECLARE_FLAG_STRING(kx_gpu_probe_vs_hash);
ZIV_DECLARE_FLAG_STRING(kx_gpu_probe_ps_hash);
ZIV_DECLARE_FLAG_STRING(kx_gpu_skip_vs_hash);
ZIV_DECLARE_FLAG_STRING(kx_gpu_skip_ps_hash);
ZIV_DECLARE_FLAG_INT32(kx_gpu_skip_edram_mode);
ZIV_DECLARE_FLAG_STRING(kx_gpu_skip_rules);

namespace aerolith {

// The native renderer's host API. Only 0 and 1 are ever parsed; other values are refused by the validation.
enum class NativeApi : uint32_t {
  kD3D12 = 0,
  kVulkan = 1,
};

// The settings the Vulkan path restricts, as the caller read them. The initial values are the accepted ones.
struct NativeApiSettings {
  bool fxaa = false;                  // kx_native_fxaa
  bool ambient_occlusion = false;     // kx_native_ambient_occlusion
  bool frame_generation = false;      // kx_lsfg
  bool ab_mode = false;               // kx_native_ab_mode
  bool foliage_antialiasing = false;  // kx_native_foliage_antialiasing
  double render_scale = 1.0;          // the native renderer's scale in force (1.0 = 1280x720)
  int32_t msaa_samples = 1;           // kx_native_msaa_samples
  int32_t shadow_quality = 1;         // kx_native_shadow_quality
  int32_t bloom_quality = 1;          // kx_native_bloom_quality
  int32_t anisotropic_filtering = -1; // kx_native_anisotropic_filtering
};

// "d3d12" or "vulkan", byte for byte. On failure api keeps its value and error says why; on success error is
// emptied.
bool ParseNativeApi(std::string_view text, NativeApi& api, std::string& error);

// True when the settings can run on api; otherwise false with the first failing rule's reason in error.
// Touches nothing but its arguments and logs nothing: callers decide what a failure means.
bool ValidateNativeApiSettings(NativeApi api, bool vulkan_available, const NativeApiSettings& settings,
                               std::string& error, bool frame_generation_available);

}  // namespace aerolith
