/*
 * Turns the flags and the environment switches into one RendererStartOptions value and logs the
 * choices, with warnings where a request is overridden. ResolveRendererStartOptions first settles
 * whether the CPU bundle is in force, because texture tracking takes its default from that and
 * buffer tracking then follows from texture tracking. The render scale is worked out once and
 * passed on to the render options, where several flag values are clamped and passes that cannot
 * run are switched off. Switch text comes through the caller's reader, so the same rules apply to
 * whatever source it reads.
 */
#include "native_renderer/d3d12/start_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/native_renderer_settings.h"
#include "port_options.h"

namespace aerolith::native {
namespace {

// Printed in the camera probe's log line; no decision here depends on it.
constexpr uint64_t kCameraCandidateShader = 0x2C45BFFE76D77398ull;

const char* OnOff(bool on) { return on ? "on" : "off"; }

// Unset or empty text follows the bundle. The match is exact and case-sensitive, so "On" is warned
// about and gives kOff, even with the bundle in force.
TextureTrackingMode ReadTextureTracking(const char* text, bool bundle_in_force) {
  if (!text || !*text) return bundle_in_force ? TextureTrackingMode::kOn : TextureTrackingMode::kOff;
  if (std::strcmp(text, "on") == 0) return TextureTrackingMode::kOn;
  if (std::strcmp(text, "off") == 0) return TextureTrackingMode::kOff;
  if (std::strcmp(text, "compare") == 0) return TextureTrackingMode::kCompare;
  ZIV_WARN(ziv::log::core(), "native texture tracking: invalid mode; using off");
  return TextureTrackingMode::kOff;
}

// kCompare does not count as on, so comparing textures leaves buffer tracking off. With kOn, an
// unset or empty switch leaves buffers tracked, and a value beginning with '0' stops it.
bool BufferTrackingFrom(TextureTrackingMode texture_tracking, EnvironmentReader getenv_fn) {
  const char* buffer_switch = getenv_fn("KX_NATIVE_BUFFER_TRACKING");
  return texture_tracking == TextureTrackingMode::kOn && (!buffer_switch || buffer_switch[0] != '0');
}

const char* TrackingName(TextureTrackingMode mode) {
  switch (mode) {
    case TextureTrackingMode::kOn:
      return "on";
    case TextureTrackingMode::kCompare:
      return "compare";
    default:
      return "off";
  }
}

// Two flags compete. kx_render_scale is a percentage that counts while it is below 100 and the
// native scale is exactly 1.0: 75 gives 0.75, and 30 is raised to 50 and gives 0.5. Otherwise the
// native scale decides, held to 0.5 to 4.0.
float RenderScale() {
  if (FLAGS_kx_render_scale >= 100 || FLAGS_kx_native_render_scale != 1.0) {
    return float(std::clamp(FLAGS_kx_native_render_scale, 0.5, 4.0));
  }
  return float(std::max(FLAGS_kx_render_scale, 50)) / 100.0f;
}

// Rounds down to a supported count: 3 gives 2, 6 gives 4, 16 gives 8. Zero and negative requests
// give 0, which stays distinct from an explicit 1.
int32_t MsaaSamples(int32_t requested) {
  if (requested > 7) return 8;
  if (requested > 3) return 4;
  if (requested > 1) return 2;
  return requested == 1 ? 1 : 0;
}

RenderOptions ReadRenderOptions(float scale, bool stacked_resolves) {
  RenderOptions render;
  render.render_scale = scale;
  render.stacked_resolves = stacked_resolves;
  render.shadow_quality = float(std::clamp(FLAGS_kx_native_shadow_quality, 1, 4));
  render.shadow_scale_mul = float(std::clamp(FLAGS_kx_native_shadow_scale_mul, 0.25, 1.0));
  render.msaa_samples = MsaaSamples(FLAGS_kx_native_msaa_samples);
  render.anisotropy = FLAGS_kx_native_anisotropic_filtering;
  render.full_scene_resolution = FLAGS_kx_native_full_scene_resolution;
  render.foliage_antialiasing = FLAGS_kx_native_foliage_antialiasing;
  render.fxaa = FLAGS_kx_native_fxaa;
  render.smooth_effects = FLAGS_kx_native_smooth_effects;
  render.shadow_smoothing = FLAGS_kx_native_shadow_smoothing;
  render.soft_particles = FLAGS_kx_native_soft_particles;
  render.ambient_occlusion = FLAGS_kx_native_ambient_occlusion;
  render.bloom_quality = float(std::clamp(FLAGS_kx_native_bloom_quality, 1, 4));
  // The game profile has no render-pass roles for these passes, so they cannot run.
  for (auto [on, name] : {std::pair{&render.ambient_occlusion, "kx_native_ambient_occlusion"},
                          std::pair{&render.soft_particles, "kx_native_soft_particles"}}) {
    // An option that was not requested is passed over without a warning. The pair holds a pointer,
    // so the write below reaches the field in render and not a copy.
    if (!*on) continue;
    *on = false;
    ZIV_WARN(ziv::log::core(), "native: {} needs a render pass role missing from game_profile; disabled", name);
  }
  // Runs before the summary line below, so the log shows the value in effect and not the requested
  // one.
  if (render.shadow_quality != 1.0f) {
    render.shadow_quality = 1.0f;
    ZIV_WARN(ziv::log::core(), "native: kx_native_shadow_quality needs the shadow pass role; disabled");
  }
  // The guest frame is 1280x720, so a scale of 0.75 gives 960x540 and 1.5 gives 1920x1080.
  render.width = std::max(1, int32_t(std::lround(scale * 1280.0)));
  render.height = std::max(1, int32_t(std::lround(scale * 720.0)));
  ZIV_INFO(ziv::log::core(), "native: render scale {} ({}x{}), shadow scale {}, msaa {}, anisotropy {}", scale,
           render.width, render.height, render.shadow_quality, render.msaa_samples, render.anisotropy);
  return render;
}

}  // namespace

// Stops at the first switch that is on, so later names may not be read.
bool NativeProfilingSwitch(EnvironmentReader getenv_fn) {
  for (const char* name :
       {"KX_NATIVE_CPU_PROFILE", "KX_VULKAN_PROFILE", "KX_NATIVE_TEXTURE_AUDIT", "KX_D3D12_TEXTURE_TRACKING_TIMING"}) {
    if (SwitchTextIsOn(getenv_fn(name))) return true;
  }
  return false;
}

// Repeats the bundle and tracking rules of ResolveRendererStartOptions without building the
// options. Change both together, or the two answers can differ for the same settings.
bool BufferTrackingEnabled(RecordingBackend backend, EnvironmentReader getenv_fn) {
  const bool bundle_in_force = backend != RecordingBackend::kVulkanPackets && FLAGS_kx_native_cpu_bundle;
  return BufferTrackingFrom(ReadTextureTracking(getenv_fn("KX_D3D12_TEXTURE_WRITE_TRACKING"), bundle_in_force),
                            getenv_fn);
}

bool IsNativeProfilingEnabled() {
  // The static is set on the first call, so a later change to the environment has no effect on the
  // answer.
  static const bool on = NativeProfilingSwitch([](const char* name) -> const char* { return std::getenv(name); });
  return on;
}

RendererStartOptions ResolveRendererStartOptions(RecordingBackend backend, EnvironmentReader getenv_fn,
                                                 bool native_profiling) {
  const bool vulkan = backend == RecordingBackend::kVulkanPackets;
  RendererStartOptions options;
  options.bundle = ResolveInitialisationOptions(backend);
  // Has to be known before the tracking mode is read, since it decides what an unset switch means.
  options.bundle_in_force = !vulkan && FLAGS_kx_native_cpu_bundle;

  options.texture_tracking = ReadTextureTracking(getenv_fn("KX_D3D12_TEXTURE_WRITE_TRACKING"), options.bundle_in_force);
  ZIV_INFO(ziv::log::core(), "native texture tracking: mode={}", TrackingName(options.texture_tracking));
  options.buffer_tracking = BufferTrackingFrom(options.texture_tracking, getenv_fn);
  ZIV_INFO(ziv::log::core(), "native buffer tracking: {}", OnOff(options.buffer_tracking));

  options.first_mirror_bounded_reads = options.bundle.pm4_bounded_reads;
  // Taken straight from the flag, while the first mirror uses the bundle's resolved value, so the
  // two can differ.
  options.second_mirror_bounded_reads = FLAGS_kx_native_pm4_bounded_reads;
  // Needs the non-Vulkan path, profiling in general and its own switch. The switch is not read
  // when either of the first two is missing.
  options.live_read_profiling = !vulkan && native_profiling && SwitchTextIsOn(getenv_fn("KX_NATIVE_PM4_READ_PROFILE"));
  ZIV_INFO(ziv::log::core(), "native PM4 live read profiling: {}", OnOff(options.live_read_profiling));
  ZIV_INFO(ziv::log::core(), "native PM4 live read mode: {}",
           options.first_mirror_bounded_reads ? "bounded copy" : "query validation");

  const float scale = RenderScale();

  // The probes stay at their false defaults with Vulkan, whatever their flags say.
  if (!vulkan) {
    options.temporal_probe = FLAGS_kx_native_temporal_probe;
    if (options.temporal_probe) ZIV_INFO(ziv::log::core(), "native temporal probe: enabled (diagnostics only)");
    options.camera_candidate_probe = FLAGS_kx_native_camera_candidate_probe;
    if (options.camera_candidate_probe) {
      ZIV_INFO(ziv::log::core(), "native camera candidate probe: enabled (VS {:016X} c0; diagnostics only)",
               kCameraCandidateShader);
    }
  } else if (FLAGS_kx_native_buffer_srv_cache != 0) {
    ZIV_WARN(ziv::log::core(), "native: kx_native_buffer_srv_cache is D3D12-only; ignored for Vulkan capture");
  }
  // Forced off here before the render options are built; the warning about an ignored request
  // follows further down.
  const bool stacked_resolves = !vulkan && FLAGS_kx_native_stacked_resolves;

  ZIV_INFO(ziv::log::core(), "native buffer SRV cache: capacity={}", options.bundle.buffer_srv_cache_capacity);
  ZIV_INFO(ziv::log::core(),
           "native CPU bundle: requested={} selected={} tracking={} bounded_reads={} shared_staging={} "
           "resolve_identity={} buffer_srvs={}",
           FLAGS_kx_native_cpu_bundle, options.bundle_in_force, options.bundle_in_force,
           options.first_mirror_bounded_reads, options.bundle.shared_staging, options.bundle.resolve_identity_cache,
           options.bundle.buffer_srv_cache_capacity);
  if (vulkan && FLAGS_kx_native_stacked_resolves) {
    ZIV_WARN(ziv::log::core(), "native: kx_native_stacked_resolves is D3D12-only; ignored for Vulkan capture");
  }

  options.render = ReadRenderOptions(scale, stacked_resolves);
  return options;
}

}  // namespace aerolith::native
