// The graphics options the Direct3D 12 renderer applies at frame boundaries: output resolution, internal scale,
// MSAA, FXAA and the DLSS request. A snapshot of the requested option rows is compared with what is in force;
// only a new request generation leads to work, and only a change of output size, scene scale, sample count or
// DLSS request rebuilds presentation targets or the scene.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace aerolith::native {

// Rows of the options menu that the renderer reads.
enum GraphicsOptionRow : uint32_t {
  kRowRtShadows = 0,
  kRowRtReflections = 3,
  kRowDlss = 4,
  kRowGraphicsApi = 5,
  kRowResolution = 6,
  kRowFpsLimit = 7,
  kRowAntialiasing = 8,
  kRowMsaa = 9,
  kRowRenderScale = 10,
  kGraphicsOptionRowCount = 11,
};

struct GraphicsOptionsSnapshot {
  uint64_t generation = 0;
  std::array<int32_t, kGraphicsOptionRowCount> requested{};
};

// What is in force; the first three fields come from initialisation.
struct FrameOptionsState {
  uint32_t width = 1280;
  uint32_t height = 720;
  float scene_scale = 1.0f;
  uint32_t sample_count = 1;
  bool fxaa_enabled = false;
  int32_t dlss_request = -1;         // -1 until the first snapshot was handled
  uint64_t generation = UINT64_MAX;  // so the first snapshot is always handled
  std::array<int32_t, 6> applied{};  // rows 5..10
  std::string message;               // failure of the last rebuild attempt
};

struct FrameOptionsPlan {
  bool handle = false;   // a new generation: the applied values are updated
  bool rebuild = false;  // output, scale, samples or DLSS request differ from what is in force
  bool new_targets = false;
  bool scene_changed = false;
  uint32_t width = 0;
  uint32_t height = 0;
  float scene_scale = 1.0f;
  uint32_t sample_count = 1;
};

// Scene scale for an output of width x height at internal scale `scale`, relative to 1280x720.
float InternalSceneScale(uint32_t width, uint32_t height, float scale);
// The msaa row value that stands for a sample count.
int32_t MsaaRowValue(uint32_t samples);

// Marks the generation handled and fills the applied values on the first call; `state` is otherwise unchanged.
FrameOptionsPlan PlanFrameOptions(const GraphicsOptionsSnapshot& snapshot, FrameOptionsState& state);
// After a successful rebuild: the new configuration is in force.
void CommitRebuild(const GraphicsOptionsSnapshot& snapshot, const FrameOptionsPlan& plan, FrameOptionsState& state);
// The applied values of rows 5..10 and FXAA (after a rebuild, or when none was needed).
void CommitAppliedValues(const GraphicsOptionsSnapshot& snapshot, uint32_t sample_count, FrameOptionsState& state);

}  // namespace aerolith::native
