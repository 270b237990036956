// The graphics-option decision made between frames: what a new request generation changes, when presentation
// targets and the scene are rebuilt, and the frontbuffer address and one-frame trace of the frame end.
#include "native_renderer/d3d12/frame_options.h"

#include <gtest/gtest.h>

#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer_settings.h"

namespace {

using namespace aerolith::native;

// The tests run the option decision as the renderer would between frames: PlanFrameOptions
// compares a request with the state, then CommitRebuild and CommitAppliedValues write the outcome
// back. Planning itself already changes the state, since it records the request's generation, so a
// state serves one plan per generation. The last two tests cover the frontbuffer address and the
// trace trigger, which reads its settings from global flags.
GraphicsOptionsSnapshot Request(uint64_t generation, int32_t resolution, int32_t scale, int32_t msaa, int32_t dlss = 0,
                                int32_t rt_shadows = 0, int32_t fps = 0) {
  GraphicsOptionsSnapshot s;
  s.generation = generation;
  // The arguments are row choices, not sizes: resolution 1 is 1280x720 and 3 is 1920x1080, scale 1
  // is 0.75 and 2 is 1.0, MSAA 0, 1 and 2 mean 1, 4 and 8 samples.
  s.requested[kRowResolution] = resolution;
  s.requested[kRowRenderScale] = scale;
  s.requested[kRowMsaa] = msaa;
  s.requested[kRowDlss] = dlss;
  s.requested[kRowRtShadows] = rt_shadows;
  s.requested[kRowFpsLimit] = fps;
  return s;
}

// A renderer that has handled 1280x720 at scale 1.0 without MSAA or DLSS.
FrameOptionsState Settled() {
  FrameOptionsState state;
  const auto first = Request(1, 1, 2, 0);
  const FrameOptionsPlan plan = PlanFrameOptions(first, state);
  CommitRebuild(first, plan, state);
  CommitAppliedValues(first, plan.sample_count, state);
  return state;
}

TEST(FrameOptionsTest, FirstSnapshotFillsAppliedValuesFromTheStartState) {
  FrameOptionsState state;
  state.width = 1920;
  state.height = 1080;
  state.sample_count = 4;
  state.fxaa_enabled = true;
  // Nothing differs but the DLSS request, which was never built: a rebuild without new targets or scene change.
  const FrameOptionsPlan plan = PlanFrameOptions(Request(7, 3, 2, 1), state);
  EXPECT_TRUE(plan.handle && plan.rebuild);
  EXPECT_FALSE(plan.new_targets);
  EXPECT_TRUE(plan.scene_changed);  // the start scale 1.0 is not the 1.5 a 1920x1080 output asks for
  EXPECT_EQ(state.generation, 7u);
  // The applied array starts at kRowGraphicsApi, so that row is subtracted, while requested is
  // indexed by the row itself. No commit has run: planning the first snapshot filled these from
  // the state's size, sample count and FXAA flag.
  EXPECT_EQ(state.applied[kRowResolution - kRowGraphicsApi], 3);
  EXPECT_EQ(state.applied[kRowMsaa - kRowGraphicsApi], 1);
  EXPECT_EQ(state.applied[kRowRenderScale - kRowGraphicsApi], 2);
  EXPECT_EQ(state.applied[kRowAntialiasing - kRowGraphicsApi], 1);
}

TEST(FrameOptionsTest, RequestsAgainstASettledRenderer) {
  struct Case {
    const char* what;
    GraphicsOptionsSnapshot request;
    bool rebuild, new_targets, scene_changed;
    uint32_t width, height, samples;
    float scale;
  };
  // The scene scale is the output height over 720 times the chosen scale: 1080 / 720 * 0.75 =
  // 1.125. DLSS and ray-traced shadows each force one sample, so 8x MSAA beside them leaves the
  // scene unchanged; only the DLSS request still needs a rebuild.
  const Case cases[] = {
      {"fps limit only", Request(2, 1, 2, 0, 0, 0, 3), false, false, false, 1280, 720, 1, 1.0f},
      {"1920x1080 at 1.0", Request(2, 3, 2, 0), true, true, true, 1920, 1080, 1, 1.5f},
      {"1920x1080 at 0.75", Request(2, 3, 1, 0), true, true, true, 1920, 1080, 1, 1.125f},
      {"4x MSAA", Request(2, 1, 2, 1), true, false, true, 1280, 720, 4, 1.0f},
      {"8x MSAA with DLSS", Request(2, 1, 2, 2, 1), true, false, false, 1280, 720, 1, 1.0f},
      {"8x MSAA with RT shadows", Request(2, 1, 2, 2, 0, 1), false, false, false, 1280, 720, 1, 1.0f},
      {"8x MSAA", Request(2, 1, 2, 2), true, false, true, 1280, 720, 8, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh state, because all the requests carry generation 2 and a second one
    // would be ignored.
    FrameOptionsState state = Settled();
    const FrameOptionsPlan plan = PlanFrameOptions(c.request, state);
    EXPECT_TRUE(plan.handle);
    EXPECT_EQ(plan.rebuild, c.rebuild);
    EXPECT_EQ(plan.new_targets, c.new_targets);
    EXPECT_EQ(plan.scene_changed, c.scene_changed);
    EXPECT_EQ(plan.width, c.width);
    EXPECT_EQ(plan.height, c.height);
    EXPECT_EQ(plan.sample_count, c.samples);
    EXPECT_FLOAT_EQ(plan.scene_scale, c.scale);
  }
}

TEST(FrameOptionsTest, AGenerationIsHandledOnceAndAppliedValuesFollowIt) {
  FrameOptionsState state = Settled();
  const auto request = Request(2, 1, 2, 0, 0, 0, 3);
  ASSERT_TRUE(PlanFrameOptions(request, state).handle);
  CommitAppliedValues(request, state.sample_count, state);
  EXPECT_EQ(state.applied[kRowFpsLimit - kRowGraphicsApi], 3);
  // The same generation again (a failed request is not retried either) does nothing.
  const FrameOptionsPlan again = PlanFrameOptions(Request(2, 3, 2, 2), state);
  // The repeated generation asks for 1920x1080 and 8x MSAA, which would surely rebuild if the
  // generation were not compared first.
  EXPECT_FALSE(again.handle || again.rebuild);
  EXPECT_EQ(state.width, 1280u);
}

TEST(FrameOptionsTest, SceneScaleAndMsaaRowValues) {
  EXPECT_FLOAT_EQ(InternalSceneScale(1280, 720, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(InternalSceneScale(960, 540, 2.0f), 1.5f);
  EXPECT_FLOAT_EQ(InternalSceneScale(3840, 2160, 4.0f), 12.0f);
  EXPECT_FLOAT_EQ(InternalSceneScale(1920, 1080, 5.0f), 1.0f);  // outside (0, 4]
  EXPECT_FLOAT_EQ(InternalSceneScale(0, 1080, 1.0f), 1.0f);
  EXPECT_EQ(MsaaRowValue(1), 0);
  EXPECT_EQ(MsaaRowValue(4), 1);
  // Counts between the steps take the lower row, so 7 samples still map to the 4x choice.
  EXPECT_EQ(MsaaRowValue(7), 1);
  EXPECT_EQ(MsaaRowValue(8), 2);
}

TEST(FrameEndTest, FrontbufferPhysicalAddress) {
  // The top three bits are dropped, and addresses from 0xE0000000 up also gain 0x1000 before the
  // cut to a 4 KB page: 0x01234567 becomes 0x01235567, then 0x01235000.
  EXPECT_EQ(FrontbufferPhysicalAddress(0xE1234567u), 0x01235000u);
  EXPECT_EQ(FrontbufferPhysicalAddress(0x1ABCD123u), 0x1ABCD000u);
  EXPECT_EQ(FrontbufferPhysicalAddress(0xDFFFF000u), 0x1FFFF000u);
  EXPECT_EQ(FrontbufferPhysicalAddress(0x00000FFFu), 0u);
}

TEST(FrameEndTest, TraceCoversTheFrameAfterTheTriggerSwapOnce) {
  FLAGS_kx_native_trace_swap = 100;
  FrameTraceTrigger trace;
  // State 1 lasts from the end of swap 99 to the end of swap 100, one frame; state 2 is final.
  const int expected[] = {0, 1, 2, 2};  // after swaps 98, 99, 100, 101
  for (uint64_t swap = 98; swap < 102; ++swap) {
    trace.FrameEnded(swap, swap, 0.0);
    EXPECT_EQ(trace.state(), expected[swap - 98]) << "swap " << swap;
  }
  FrameTraceTrigger timed;
  FLAGS_kx_native_trace_swap = 0;
  FLAGS_kx_native_trace_frame_at_s = 2.0;
  // The flag is in seconds and the argument in milliseconds; reaching 2000 exactly is enough.
  timed.FrameEnded(1, 1, 1999.0);
  EXPECT_EQ(timed.state(), 0);
  timed.FrameEnded(2, 2, 2000.0);
  EXPECT_EQ(timed.state(), 1);
  // The flags are global, so the time trigger is switched off again for whatever runs later in the
  // process.
  FLAGS_kx_native_trace_frame_at_s = 0.0;
}

}  // namespace
