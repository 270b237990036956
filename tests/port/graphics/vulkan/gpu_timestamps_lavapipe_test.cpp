// The game frame worker's GPU rows of the frame timeline: the tick arithmetic, and the rows of real frames on the
// software device. A program of its own: the timeline is the process's, made from the environment at first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "graphics/vulkan/game_frame_worker.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "render_test_support.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// Checks the GPU timing of frames at two levels: MeasureGpuFrame on bare tick values, then the
// rows a real GameFrameWorker leaves in the timeline's CSV file. The second test sets the output
// path, submits four frames of clear, resolve and swap, destroys the worker, and only then parses
// the file. That order matters, because the last frames' ticks are read while the worker shuts
// down.
TEST(MeasureGpuFrame, GapsOverlapsAndTheWrapOfTheValidBits) {
  struct Case {
    const char* name;
    uint64_t start, end, mask;
    // Whether an earlier frame exists; without one, previousEnd is ignored and gap and overlap are
    // 0.
    bool previous;
    uint64_t previousEnd;
    GpuFrameTicks want;
  };
  const uint64_t all = ~uint64_t(0), bits36 = (uint64_t(1) << 36) - 1;
  // Differences are taken modulo the valid bits. With 36 bits, a start 10 ticks before the wrap
  // and an end at 20 give 10 + 20 = 30, and a previous end 20 ticks before the wrap leaves a gap
  // of 10. Overlap is capped at the frame's own duration: 100 to 120 against a previous end of 150
  // counts 20, not 50.
  const Case cases[] = {
      {"first frame", 100, 150, all, false, 0, {50, 0, 0}},
      {"idle before", 200, 260, all, true, 150, {60, 50, 0}},
      {"started before the previous ended", 140, 200, all, true, 150, {60, 0, 10}},
      {"overlap longer than the frame", 100, 120, all, true, 150, {20, 0, 20}},
      {"end wrapped past the valid bits", bits36 - 9, 20, bits36, true, bits36 - 19, {30, 10, 0}},
      {"bits above the valid ones ignored", (uint64_t(1) << 40) | 100, (uint64_t(3) << 40) | 130, bits36, false, 0,
       {30, 0, 0}},
  };
  for (const Case& c : cases) {
    const GpuFrameTicks got = MeasureGpuFrame(c.start, c.end, c.mask, c.previous, c.previousEnd);
    EXPECT_EQ(got.duration, c.want.duration) << c.name;
    EXPECT_EQ(got.gap, c.want.gap) << c.name;
    EXPECT_EQ(got.overlap, c.want.overlap) << c.name;
  }
}

TEST(GpuTimestamps, EveryRecordedFrameGetsItsRecordAndGpuRows) {
  SKIP_WITHOUT_LAVAPIPE();
  // The process id keeps test programs running at the same time from writing to one file.
  const std::filesystem::path csv =
      std::filesystem::temp_directory_path() / ("gpu_rows_" + std::to_string(getpid()) + ".csv");
  setenv("KX_FRAME_TIMELINE", csv.string().c_str(), 1);
  // Fails if anything in this program touched the timeline before the variable was set.
  ASSERT_TRUE(native::FrameTimeline::Get().enabled());
  {
    testing::TestDevice device;
    ASSERT_TRUE(device.ok()) << device.failure();
    std::mutex queueMutex;
    // Declared after the device and the mutex it refers to, so it is destroyed before them.
    GameFrameWorker worker(device.context(), queueMutex, nullptr, nullptr);
    Error error;
    ASSERT_TRUE(worker.Initialize({}, error, false)) << error.message;
    for (uint64_t frame = 1; frame <= 4; ++frame) {
      ClearPacket clear;
      clear.flags = 1;
      clear.colorTargets[0] = {7, 0, 16, 8, 0, 0, 0, 4, 0};
      // Resolves the 16 x 8 target just cleared to address 0x1000, the page the swap then names as
      // front buffer.
      ResolvePacket resolve = testing::ResolveToTexture(clear.colorTargets[0], 0x1000, 16, 8);
      SwapPacket swap;
      swap.frame = frame;
      swap.frontbuffer_page = 0x1000;
      std::shared_ptr<TextureResource> front;
      ASSERT_TRUE(worker.Submit(std::move(clear), front, error)) << error.message;
      ASSERT_TRUE(worker.Submit(resolve, front, error)) << error.message;
      ASSERT_TRUE(worker.Submit(std::move(swap), front, error)) << error.message;
    }
    EXPECT_TRUE(device.validationMessages().empty());
  }  // the worker reads its last frames' ticks and flushes the timeline as it goes
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "frame,stage,begin_ns,end_ns,busy_ns,blocked_ns");
  // Sets, because only the presence of a stage matters, not how many rows it has.
  std::map<uint64_t, std::set<std::string>> stages;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string frame, stage;
    std::getline(fields, frame, ',');
    std::getline(fields, stage, ',');
    stages[std::stoull(frame)].insert(stage);
  }
  std::filesystem::remove(csv);
  for (uint64_t frame = 1; frame <= 4; ++frame) {
    // Indexing the map with a frame that left no rows creates an empty set, so a lost frame shows
    // up as four failures.
    for (const char* stage : {"record", "gpu", "gpu_real", "gpu_idle"}) {
      EXPECT_TRUE(stages[frame].count(stage)) << "frame " << frame << " has no " << stage << " row";
    }
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
