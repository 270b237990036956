/*
 * Turns requested option rows into a plan for the next frame and records what came into force.
 * PlanFrameOptions compares the snapshot with the shared FrameOptionsState and writes only the
 * generation and, before the first rebuild, the applied rows. The caller acts on the plan, then
 * calls CommitRebuild if a rebuild succeeded, and CommitAppliedValues after that or when none was
 * needed. A commit left out keeps the old values as the base of the next comparison.
 */
#include "native_renderer/d3d12/frame_options.h"

#include <algorithm>
#include <cmath>

namespace aerolith::native {

namespace {

struct Size {
  uint32_t width, height;
};
constexpr Size kOutputResolutions[] = {{960, 540}, {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr float kInternalScales[] = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 4.0f};
constexpr uint32_t kMsaaSampleCounts[] = {1, 4, 8};

// A row value outside its table selects the nearest entry: the options system validates rows, so this only keeps
// a bad value from reading past a table.
template <typename T, size_t N>
const T& Entry(const T (&table)[N], int32_t row) {
  return table[std::clamp<int32_t>(row, 0, int32_t(N) - 1)];
}

}  // namespace

float InternalSceneScale(uint32_t width, uint32_t height, float scale) {
  // Written as a negated range test so that a NaN scale also falls back to 1.0.
  if (!(scale > 0.0f && scale <= 4.0f) || width == 0 || height == 0) return 1.0f;
  const uint32_t w = std::clamp<uint32_t>(width, 1, 16384), h = std::clamp<uint32_t>(height, 1, 16384);
  // The tighter axis decides: 2560x1080 at scale 2 gives 2 * min(1.5, 2.0) = 3.0.
  return scale * std::min(float(h) / 720.0f, float(w) / 1280.0f);
}

int32_t MsaaRowValue(uint32_t samples) { return samples >= 8 ? 2 : samples >= 4 ? 1 : 0; }

FrameOptionsPlan PlanFrameOptions(const GraphicsOptionsSnapshot& snapshot, FrameOptionsState& state) {
  FrameOptionsPlan plan;
  if (snapshot.generation == state.generation) return plan;
  state.generation = snapshot.generation;  // handled once, whether or not it succeeds
  plan.handle = true;
  // Still -1 until CommitRebuild, so the start-up configuration is turned into row values here. An
  // output size that matches no table entry leaves the resolution row as it was.
  if (state.dlss_request < 0) {
    for (size_t i = 0; i < std::size(kOutputResolutions); ++i) {
      if (kOutputResolutions[i].width == state.width && kOutputResolutions[i].height == state.height) {
        state.applied[kRowResolution - kRowGraphicsApi] = int32_t(i);
      }
    }
    state.applied[kRowMsaa - kRowGraphicsApi] = MsaaRowValue(state.sample_count);
    state.applied[kRowRenderScale - kRowGraphicsApi] = 2;
    state.applied[kRowAntialiasing - kRowGraphicsApi] = state.fxaa_enabled ? 1 : 0;
  }
  const auto& rows = snapshot.requested;
  const Size output = Entry(kOutputResolutions, rows[kRowResolution]);
  plan.width = output.width;
  plan.height = output.height;
  plan.scene_scale = InternalSceneScale(output.width, output.height, Entry(kInternalScales, rows[kRowRenderScale]));
  // DLSS and both ray-tracing rows override the msaa row, so row 2 with DLSS on plans 1 sample,
  // not 8.
  const bool single_sample = rows[kRowDlss] != 0 || rows[kRowRtShadows] != 0 || rows[kRowRtReflections] != 0;
  plan.sample_count = single_sample ? 1 : Entry(kMsaaSampleCounts, rows[kRowMsaa]);

  const bool same_output = plan.width == state.width && plan.height == state.height;
  plan.rebuild = !(same_output && state.applied[kRowRenderScale - kRowGraphicsApi] == rows[kRowRenderScale] &&
                   plan.sample_count == state.sample_count && state.dlss_request == rows[kRowDlss]);
  if (plan.rebuild) {
    // If only the DLSS request differs, rebuild is set while new_targets and scene_changed both
    // stay false.
    plan.new_targets = !same_output;
    // A NaN scale counts as a change.
    plan.scene_changed =
        !same_output || !(plan.scene_scale == state.scene_scale) || plan.sample_count != state.sample_count;
  }
  return plan;
}

void CommitRebuild(const GraphicsOptionsSnapshot& snapshot, const FrameOptionsPlan& plan, FrameOptionsState& state) {
  state.width = plan.width;
  state.height = plan.height;
  state.scene_scale = plan.scene_scale;
  state.sample_count = plan.sample_count;
  state.dlss_request = snapshot.requested[kRowDlss];
}

void CommitAppliedValues(const GraphicsOptionsSnapshot& snapshot, uint32_t sample_count, FrameOptionsState& state) {
  const auto& rows = snapshot.requested;
  state.fxaa_enabled = rows[kRowAntialiasing] != 0;
  // Order follows rows 5 to 10. MSAA comes from the sample count in use, not the requested row: a
  // forced single sample is stored as 0.
  state.applied = {0, rows[kRowResolution], rows[kRowFpsLimit], 0, MsaaRowValue(sample_count), rows[kRowRenderScale]};
}

}  // namespace aerolith::native
