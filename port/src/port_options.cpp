/*
 * Defines the port's settings as flags and provides two functions for choosing the graphics path.
 * ParseNativeApi turns text into a NativeApi value, and ValidateNativeApiSettings tests such a
 * value against settings its caller has gathered. Neither function reads a flag, so both depend on
 * their arguments alone. They share one convention: the error string is empty exactly when the
 * result is true.
 */
#include "port_options.h"

namespace {
constexpr const char* kCategory = "Aerolith";
// Attached to the flags below except kx_skip_intro, which keeps the default lifecycle.
constexpr auto kRestart = ziv::cvar::Lifecycle::kRestart;
}  // namespace

// The unit reacts to none of these itself: they are read where they are used. Ranges and allowed texts are
// listed for the user, not enforced; the readers clamp.
ZIV_DEFINE_FLAG_STRING(kx_native_api, "d3d12", kCategory,
                       "Native rendering API: d3d12 or vulkan; Vulkan requires KX_VULKAN_GAME=ON")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_native_vulkan_gpu_uuid, "", kCategory,
                       "Vulkan GPU UUID (32 hexadecimal digits); empty selects a suitable GPU")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_skip_intro, false, kCategory, "Skip the publisher logo and legal videos at boot");
// The hooks in render_scale.cpp clamp this again and treat anything above 99 as no scaling, so the
// default leaves the guest's sizes untouched.
ZIV_DEFINE_FLAG_INT32(kx_render_scale, 100, kCategory, "Internal render resolution in percent of 1280x720")
    .range(25, 100)
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_post_effects, true, kCategory,
                     "Post-processing (bloom and light rays). Off skips the small-surface passes of the chain found "
                     "in the gameplay trace; needs the in-process D3D12 backend (tools/setup_gpu_source.ps1)")
    .lifecycle(kRestart);
// The render scale hooks compare this text with "native" exactly and then leave sizes alone, so
// kx_render_scale has no effect there under the default.
ZIV_DEFINE_FLAG_STRING(kx_renderer, "native", kCategory,
                       "Graphics backend: native (default; XDK-hook renderer, falls back to xenos when unavailable), "
                       "xenos or trace (project command processor)")
    .allowed({"xenos", "trace", "native"})
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_trace_path, "gpu_trace.csv", kCategory, "CSV output path for the trace renderer")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_INT32(kx_gpu_trace_frames, 120, kCategory, "Number of guest frames to record in trace mode")
    .range(1, 10000)
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_INT32(kx_gpu_trace_start_frame, 0, kCategory, "Guest frame at which trace recording starts")
    .range(0, 1000000)
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_trace_trigger_path, "", kCategory,
                       "Begin tracing after this file appears (overrides start frame)")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_pass_probe_path, "", kCategory,
                       "Optional CSV of vertex buffers and constants for a selected shader pair")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_probe_vs_hash, "", kCategory, "Vertex shader hash for the optional pass probe")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_probe_ps_hash, "", kCategory, "Pixel shader hash for the optional pass probe")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_skip_vs_hash, "", kCategory,
                       "Diagnostic: restrict kx_gpu_skip_ps_hash to this vertex shader hash (empty = any)")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_skip_ps_hash, "", kCategory, "Diagnostic: skip draws using this pixel shader hash")
    .lifecycle(kRestart);
// The range starts at -1 so that the default, which stands for any mode, lies inside it.
ZIV_DEFINE_FLAG_INT32(kx_gpu_skip_edram_mode, -1, kCategory,
                      "Diagnostic: restrict skipped draws to this EDRAM mode (-1 = any)")
    .range(-1, 6)
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_gpu_skip_rules, "", kCategory,
                       "Diagnostic: skip draws/copies matching rules, e.g. "
                       "\"ps=<hash>;prim=13,mode=4;copy=1,surface=<n>\"")
    .lifecycle(kRestart);

namespace aerolith {

// The comparison is case-sensitive and nothing is trimmed: "D3D12" is refused, and so is an empty
// text, which does not fall back to the flag's default.
bool ParseNativeApi(std::string_view text, NativeApi& api, std::string& error) {
  if (text == "d3d12") {
    api = NativeApi::kD3D12;
  } else if (text == "vulkan") {
    api = NativeApi::kVulkan;
  } else {
    error = "Invalid kx_native_api: expected d3d12 or vulkan";
    return false;
  }
  // Drops a message left by an earlier failed call, so one string can serve several calls.
  error.clear();
  return true;
}

bool ValidateNativeApiSettings(NativeApi api, bool vulkan_available, const NativeApiSettings& settings,
                               std::string& error, bool frame_generation_available) {
  // Must come before the rules: the final return reads success from this string, so stale text
  // would refuse a valid Vulkan setup.
  error.clear();
  // D3D12 passes before any setting is looked at, so 4 MSAA samples or a build without Vulkan do
  // not matter here.
  if (api == NativeApi::kD3D12) return true;
  // The enum can hold other uint32_t values through a cast; without this test a 2 would be judged
  // by the Vulkan rules.
  if (api != NativeApi::kVulkan) {
    error = "Invalid native API";
    return false;
  }
  // The first rule that matches decides.
  if (!vulkan_available) {
    // Availability comes first: with Vulkan absent and FXAA on, the caller is told to rebuild, not
    // to change a setting that would not help.
    error = "Native Vulkan unavailable: rebuild with KX_VULKAN_GAME=ON and KX_VULKAN_FOUNDATION=ON";
  } else if (settings.fxaa) {
    error = "Native Vulkan does not yet support FXAA (kx_native_fxaa)";
  } else if (settings.ambient_occlusion) {
    error = "Native Vulkan does not yet support SSAO (kx_native_ambient_occlusion)";
  } else if (settings.frame_generation && !frame_generation_available) {
    error = "Native Vulkan frame generation unavailable: rebuild with KX_LSFG=ON";
  } else if (settings.ab_mode) {
    error = "Native Vulkan cannot use the Xenos A/B presenter";
  } else if (!(settings.render_scale == 1.0)) {  // a NaN is not 1.0 either
    // This scale is a factor, not the percentage of kx_render_scale: 1.0 passes, 100 is refused.
    error = "Native Vulkan currently requires kx_native_render_scale=1";
  } else if (settings.msaa_samples != 1) {
    error = "Native Vulkan currently requires kx_native_msaa_samples=1";
  } else if (settings.shadow_quality != 1) {
    error = "Native Vulkan currently requires kx_native_shadow_quality=1";
  } else if (settings.bloom_quality != 1) {
    error = "Native Vulkan currently requires kx_native_bloom_quality=1";
  } else if (settings.anisotropic_filtering != -1) {
    // Here -1 is the accepted value, so 0 and 1 are refused as well.
    error = "Native Vulkan currently requires guest anisotropic filtering (kx_native_anisotropic_filtering=-1)";
  } else if (settings.foliage_antialiasing) {
    error = "Native Vulkan does not yet support kx_native_foliage_antialiasing";
  }
  // No branch returns its own result, so a new rule must set a non-empty text to refuse.
  return error.empty();
}

}  // namespace aerolith
