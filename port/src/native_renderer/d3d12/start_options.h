// The first half of the renderer's initialisation: the settings and environment switches turned into the capture
// and render options the renderer starts with, each logged once. Runs for both backends; with the Vulkan packet
// path most Direct3D 12-only options are forced off.
#pragma once

#include <cstdint>

#include "native_renderer/recording/recording_options.h"

namespace aerolith::native {

enum class TextureTrackingMode : int32_t { kOff = 0, kCompare = 1, kOn = 2 };

struct RenderOptions {
  float render_scale = 1.0f;
  float shadow_quality = 1.0f;
  float bloom_quality = 1.0f;
  float shadow_scale_mul = 1.0f;
  bool full_scene_resolution = false;
  bool foliage_antialiasing = false;
  bool stacked_resolves = false;
  int32_t msaa_samples = 0;  // 0, 1, 2, 4 or 8
  int32_t anisotropy = 0;
  int32_t width = 1280;
  int32_t height = 720;
  bool ambient_occlusion = false;
  bool fxaa = false;
  bool smooth_effects = false;
  int32_t shadow_smoothing = 0;
  bool soft_particles = false;
};

struct RendererStartOptions {
  InitialisationOptions bundle;  // the CPU bundle's options
  bool bundle_in_force = false;
  TextureTrackingMode texture_tracking = TextureTrackingMode::kOff;
  bool buffer_tracking = false;
  bool first_mirror_bounded_reads = false;
  bool second_mirror_bounded_reads = false;
  bool live_read_profiling = false;
  bool temporal_probe = false;
  bool camera_candidate_probe = false;
  RenderOptions render;
};

// Any of the native profiling switches (KX_NATIVE_CPU_PROFILE, KX_VULKAN_PROFILE, KX_NATIVE_TEXTURE_AUDIT,
// KX_D3D12_TEXTURE_TRACKING_TIMING) is on.
bool NativeProfilingSwitch(EnvironmentReader getenv_fn);
// The same for the process's environment, read once.
bool IsNativeProfilingEnabled();

// The core's buffer tracking: texture write tracking "on" and KX_NATIVE_BUFFER_TRACKING not starting with "0".
bool BufferTrackingEnabled(RecordingBackend backend, EnvironmentReader getenv_fn);

// Reads the settings and the switches through getenv_fn and logs what was chosen.
RendererStartOptions ResolveRendererStartOptions(RecordingBackend backend, EnvironmentReader getenv_fn,
                                                 bool native_profiling);

}  // namespace aerolith::native
