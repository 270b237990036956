// Timestamps on lavapipe: frame ranges resolved and read into the 5-second window (the clock of the window is the
// test's), pass marks, and the one-frame profile with its report lines.
#include "native_renderer/d3d12/gpu_timestamps.h"

#include <gmock/gmock.h>

#include "d3d12/device.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/d3d12/frame_slots.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer_settings.h"

namespace {

using aerolith::native::FrameSlots;
using aerolith::native::GpuTimestamps;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ziv::test::ComPtr;

// Runs small real frames and checks the timings that come out of them, through query counts,
// window counts and log lines. Frame() records one frame: the timestamp is opened inside the
// slot's Begin callback, three marked copies follow, and the profile and the timestamps are closed
// before End submits the list. Results of a frame are read back only when its slot is used again,
// so the tests run further frames to see them. Time moves only when a test changes `now_ns_`, and
// the settings are process-wide flags.
class GpuTimestampsTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(slots_.Create(device.Get(), queue.Get()));
    timestamps_.Bind(device.Get(), queue.Get());
    // As large as one copy in Frame (1 MiB), and created in the copy destination state, so the
    // copies need no barrier.
    work_ = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 1 << 20, D3D12_RESOURCE_STATE_COPY_DEST);
  }
  void TearDown() override {
    // The GPU may still be using the upload memory, `work_` and the queries, so the last submitted
    // frame must finish before they are destroyed. fence_value() is the next value to be
    // signalled, hence the minus one.
    aerolith::d3d12::WaitForFenceValue(slots_.fence(), slots_.fence_value() - 1, INFINITE);
    // These flags outlive the fixture; left set, they would switch timing on in the next test.
    FLAGS_kx_native_gpu_timestamps = false;
    FLAGS_kx_native_gpu_pass_timing = false;
    FLAGS_kx_native_profile_frame_at_s = 0;
    D3D12DeviceTest::TearDown();
  }
  // One frame with a copy between two pass marks; the profile marks each copy as a command.
  void Frame(int32_t replay_pass) {
    ASSERT_TRUE(slots_.Begin({nullptr, [&] {
                                timestamps_.BeginFrameTimestamp(
                                    slots_.list(), slots_.slot(), replay_pass, false,
                                    [](uint32_t label) { return label == 7 ? std::string("rt7") : std::string(); });
                              }}));
    timestamps_.ProfileBegin(slots_.list(), true, slots_.frame_number());
    // Label 7 comes twice in a row to show that a repeated pass label adds no query, while the
    // profile still marks each copy.
    for (int32_t label : {7, 7, 9}) {
      timestamps_.MarkGpuPass(slots_.list(), label);
      aerolith::native::UploadAllocation upload;
      ASSERT_TRUE(slots_.AllocateUpload(1 << 20, 256, upload));
      // The upload bytes are never filled in: the copy is only there to give the GPU work that
      // takes time between marks.
      slots_.list()->CopyBufferRegion(work_.Get(), 0, upload.resource, upload.offset, 1 << 20);
      // Operation 0 is reported as a draw and 3 as a resolve, so a frame has two draws and one
      // resolve; the resolve names no target.
      timestamps_.ProfileMark(slots_.list(), label == 9 ? 3 : 0, true, 0x11, 0x22, label == 9 ? "" : "target");
    }
    timestamps_.ProfileEnd(slots_.list());
    timestamps_.EndFrameTimestamps(slots_.list(), slots_.frame_number() + 1);
    ASSERT_TRUE(slots_.End());
  }
  std::vector<std::string> Lines(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& text : log_.Texts()) {
      // rfind with position 0 can match only at the start of the text, so this is a prefix test.
      if (text.rfind(start, 0) == 0) found.push_back(text);
    }
    return found;
  }

  int64_t now_ns_ = 1'000'000'000;
  FrameSlots slots_;
  // Reads `now_ns_` at each call, so a test moves the clock by adding to it; the member is
  // declared earlier and is therefore initialised before this one.
  GpuTimestamps timestamps_{[this] { return now_ns_; }};
  ComPtr<ID3D12Resource> work_;
  ziv::graphics::test::LogLines log_;
};

TEST_F(GpuTimestampsTest, FramesResolveIncreasingTimestampsIntoTheWindow) {
  FLAGS_kx_native_gpu_timestamps = true;
  FLAGS_kx_native_gpu_pass_timing = true;
  for (int frame = 0; frame < 6; ++frame) {
    Frame(/*replay_pass=*/3);
    // First query carries the pass number; 7 bound twice writes one query; then 9; then the frame end.
    EXPECT_EQ(timestamps_.slot_count(uint32_t(frame % 3)), 4u);
  }
  // The first three slots have been read back (their frames completed before their slots were reused); a frame
  // counts only when its last timestamp is above its first.
  EXPECT_EQ(timestamps_.window_frames(), 3u);
  // One nanosecond past the window's length. The seventh frame takes slot 0 again and reads back
  // the fourth, which makes the 4 frames of the report, and the count then restarts at 0.
  now_ns_ += GpuTimestamps::kWindowNs + 1;
  Frame(3);
  const auto window = Lines("native: GPU time ");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_THAT(window[0], HasSubstr(" ms/frame (4 frames)"));
  const auto passes = Lines("native: GPU ms/frame per pass:");
  ASSERT_EQ(passes.size(), 1u);
  // p7 is the pass label and rt7 the text that Frame's callback returns for it.
  EXPECT_THAT(passes[0], HasSubstr(" p7rt7:"));
  EXPECT_EQ(timestamps_.window_frames(), 0u);
}

// Frame makes the same timestamp calls as in the other tests; with the flags off they must leave
// the slot without queries.
TEST_F(GpuTimestampsTest, NothingIsTimedWhileTheSettingsAreOff) {
  Frame(3);
  EXPECT_EQ(timestamps_.slot_count(0), 0u);
}

TEST_F(GpuTimestampsTest, OneFrameIsProfiledOnceTheTimeSinceTheFirstSwapIsReached) {
  FLAGS_kx_native_profile_frame_at_s = 10;
  aerolith::native::FirstSwapTimeNs = now_ns_;
  now_ns_ += 9'000'000'000;
  Frame(-1);
  EXPECT_TRUE(Lines("native profile: timing frame").empty());
  // Now exactly 10 s after the first swap: the limit itself is enough. Frames are numbered from 0,
  // so this second one is frame 1.
  now_ns_ += 1'000'000'000;
  Frame(-1);
  EXPECT_EQ(Lines("native profile: timing frame"), std::vector<std::string>{"native profile: timing frame 1"});
  ASSERT_TRUE(timestamps_.profile_active());
  EXPECT_EQ(timestamps_.profile_markers().size(), 5u);  // begin, three commands, end
  // Waits for the frame just submitted, as its timestamps can be read only once the GPU has
  // written them.
  timestamps_.ProfileReport(slots_.fence(), slots_.fence_value() - 1, slots_.fence_event());
  EXPECT_TRUE(timestamps_.profile_done());
  EXPECT_THAT(Lines("native profile: 5 timestamps, frequency "), ::testing::SizeIs(1));
  const auto frame = Lines("native profile: frame 1 GPU ");
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_THAT(frame[0], HasSubstr(" ms over 3 commands (sum of command deltas "));
  const auto ops = Lines("native profile: op ");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_THAT(ops[0], StartsWith("native profile: op draw            2 cmds "));
  EXPECT_THAT(ops[1], StartsWith("native profile: op resolve         1 cmds "));
  const auto targets = Lines("native profile: rt ");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_THAT(targets[0], StartsWith("native profile: rt target                      2 draws "));
  // All three commands were marked with shaders 0x11 and 0x22, yet only two are counted here: the
  // resolve is not a draw.
  const auto shaders = Lines("native profile: vs ");
  ASSERT_EQ(shaders.size(), 1u);
  EXPECT_THAT(shaders[0],
              StartsWith("native profile: vs 0000000000000011 ps 0000000000000022    2 draws (   2 drawn) "));

  // The setting is still on and the time still past 10 s, so only the finished profile keeps a
  // second one from starting.
  Frame(-1);
  EXPECT_FALSE(timestamps_.profile_active()) << "one profile per process";
}

}  // namespace
