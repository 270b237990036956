/*
 * Checks how per-stage frame times are kept in memory and written out as CSV. Record stores a
 * stage's begin, end, busy and blocked times in a slot chosen by the frame number, and Flush
 * writes the frames after the last flushed one up to the number it is given. Slots are reused, so
 * a frame that is not flushed in time is lost to a newer one. The file tests write into a folder
 * of their own and read the rows back through Python.
 */
#include "native_renderer/diagnostics/frame_timeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "csv_reader.h"

namespace {

namespace native = aerolith::native;
using native::TimelineStage;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kHeader = {"frame", "stage", "begin_ns", "end_ns", "busy_ns", "blocked_ns"};

class FrameTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, also when two runs of the suite
    // share the temporary directory.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("timeline_{}_{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "timeline.csv";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Rows Read() { return test_support::ReadCsvWithPython(path_); }

  std::filesystem::path dir_, path_;
};

// Unset, empty and "0" all give an empty path, which means off, while "00" is taken as a file
// name. The detail variable is set in most cases to show that it has no influence on the path.
TEST(FrameTimelinePath, OnlyTheExactTextZeroSwitchesOff) {
  const struct {
    const char* value;  // null: unset
    const char* detail;
    std::string path;
  } cases[] = {
      {nullptr, "1", ""}, {"", "1", ""}, {"0", "1", ""}, {"00", nullptr, "00"}, {"/tmp/t.csv", "1", "/tmp/t.csv"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("KX_FRAME_TIMELINE", c.value, 1); else unsetenv("KX_FRAME_TIMELINE");
    if (c.detail) setenv("KX_FRAME_TIMELINE_DETAIL", c.detail, 1); else unsetenv("KX_FRAME_TIMELINE_DETAIL");
    EXPECT_EQ(native::FrameTimelinePath(), c.path) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so both variables are cleared for the tests that
  // follow.
  unsetenv("KX_FRAME_TIMELINE");
  unsetenv("KX_FRAME_TIMELINE_DETAIL");
}

TEST(FrameTimelineStages, NamesInOrder) {
  EXPECT_EQ(native::TimelineStageName(TimelineStage::kGame), "game");
  EXPECT_EQ(native::TimelineStageName(TimelineStage::kFeTextures), "fe_textures");
  EXPECT_EQ(native::TimelineStageName(TimelineStage::kFsResolve), "fs_resolve");
  EXPECT_EQ(native::TimelineStageName(TimelineStage::kGpuIdle), "gpu_idle");
  // The count relies on gpu_idle being the last stage; a stage added after it makes this fail.
  EXPECT_EQ(static_cast<uint32_t>(TimelineStage::kGpuIdle) + 1, native::kTimelineStageCount);
}

TEST_F(FrameTimelineTest, DisabledTimelineWritesNothing) {
  native::FrameTimeline timeline("");
  EXPECT_FALSE(timeline.enabled());
  // With an empty path Record drops the row, so newest_frame stays 0 although frame 1 was given.
  timeline.Record(TimelineStage::kGame, 1, 1, 2, 3, 4);
  timeline.Flush(1);
  EXPECT_EQ(timeline.newest_frame(), 0u);
}

TEST_F(FrameTimelineTest, FirstFlushReplacesTheFileLaterOnesAppend) {
  { std::ofstream(path_) << "a previous run\n"; }
  native::FrameTimeline timeline(path_.string());
  // Frame 0 is never written; frame 2 has only some stages, written in stage order.
  timeline.Record(TimelineStage::kGame, 0, 1, 2, 3, 4);
  timeline.Record(TimelineStage::kWorker, 2, 30, 40, 5, 6);
  timeline.Record(TimelineStage::kGame, 2, 10, 20, 7, 8);
  // Frame 1 arrives after frame 2: newest_frame stays 2, and the file is still ordered by frame
  // first and stage second.
  timeline.Record(TimelineStage::kGpuIdle, 1, 100, 200, 0, 0);
  EXPECT_EQ(timeline.newest_frame(), 2u);
  timeline.Flush(2);
  EXPECT_EQ(Read(), (Rows{kHeader,
                          {"1", "gpu_idle", "100", "200", "0", "0"},
                          {"2", "game", "10", "20", "7", "8"},
                          {"2", "worker", "30", "40", "5", "6"}}));

  timeline.Record(TimelineStage::kFrontend, 3, 1, 2, 3, 4);
  // Flushing to 10 writes frame 3 and marks everything up to 10 as done, so frame 4, recorded
  // afterwards, is too late for any flush.
  timeline.Flush(10);
  timeline.Record(TimelineStage::kFrontend, 4, 1, 2, 3, 4);
  timeline.Flush(5);  // behind the last flush: nothing
  const Rows rows = Read();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4], (std::vector<std::string>{"3", "frontend", "1", "2", "3", "4"}));
  for (const auto& row : rows) EXPECT_EQ(row.size(), 6u);
}

TEST_F(FrameTimelineTest, NothingRecordedWritesOnlyTheHeader) {
  native::FrameTimeline timeline(path_.string());
  timeline.Flush(7);
  EXPECT_EQ(Read(), (Rows{kHeader}));
}

TEST_F(FrameTimelineTest, ReusedSlotsDropTheOlderFrame) {
  native::FrameTimeline timeline(path_.string());
  timeline.Record(TimelineStage::kGame, 4, 1, 2, 3, 4);
  // 4100 is 4096 frames after 4 and lands in the same slot, replacing it. Flush(4) then finds
  // frame 4100 there, beyond its limit, and writes neither.
  timeline.Record(TimelineStage::kGame, 4100, 5, 6, 7, 8);
  timeline.Record(TimelineStage::kGpu, 3, 9, 9, 9, 9);  // an older frame still in its slot
  timeline.Flush(4);
  EXPECT_EQ(Read(), (Rows{kHeader, {"3", "gpu", "9", "9", "9", "9"}}));
  EXPECT_EQ(timeline.newest_frame(), 4100u) << "never lowered";
}

TEST_F(FrameTimelineTest, AFailedFlushKeepsItsRowsForTheNext) {
  const auto missing = dir_ / "later" / "timeline.csv";
  native::FrameTimeline timeline(missing.string());
  timeline.Record(TimelineStage::kGame, 1, 1, 2, 3, 4);
  timeline.Flush(1);
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::filesystem::create_directories(missing.parent_path());
  // The same frame number works again because a flush that could not open its file does not move
  // the last flushed frame forward.
  timeline.Flush(1);
  EXPECT_EQ(test_support::ReadCsvWithPython(missing), (Rows{kHeader, {"1", "game", "1", "2", "3", "4"}}));
}

}  // namespace
