// The recording side's per-frame statistics: the Vulkan capture report's schedule, the capture and front-end detail
// stages of the timeline (read back with python's csv module), and the 120-frame reports with what they reset.
#include "native_renderer/diagnostics/frontend_frame_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "log_lines.h"

namespace {

using namespace aerolith::native;

using ziv::graphics::test::LogLines;

TEST(VulkanCaptureReport, ASlowFrameOrEvery120thSwap) {
  const struct {
    uint64_t swap_count, pm4_us, texture_us;
    bool reported;
  } cases[] = {{119, 50000, 50000, false},
               {119, 50000, 50001, true},
               {120, 0, 0, true},
               {240, 0, 0, true},
               {121, 100001, 0, true}};
  for (const auto& c : cases) {
    FrontendCaptureCounters counters;
    counters.pm4_us = c.pm4_us;
    counters.texture_us = c.texture_us;
    EXPECT_EQ(VulkanCaptureReport(c.swap_count, counters, 0).has_value(), c.reported) << c.swap_count;
  }
  FrontendCaptureCounters counters;
  counters.pm4_us = 2999;
  counters.texture_us = 1000000;
  counters.reads = 4;
  counters.watch_scan_misses = 6;
  EXPECT_EQ(VulkanCaptureReport(7, counters, 9),
            "native Vulkan capture frame=7 pm4_ms=2 textures_ms=1000 reads=4 bytes=0 virtual_queries=0 watch_ms=0 "
            "read_ms=0 hash_ms=0 copy_ms=0 new=0 watch_dirty=0 revalidated=0 changed=0 entries=9 watch_scan_hits=0 "
            "watch_scan_misses=6 skipped_slot_preparations=0");
}

TEST(FrontendFrameStats, StagesGoToTheTimelineAndTheReportsComeEvery120FramesOnlyWithTheDetail) {
  // A folder of this run's own: another run of the suite at the same time (another build, another tree) must not
  // write or remove the file this run reads back.
  char pattern[] = "/tmp/frontend_frame_stats_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern, path = folder / "timeline.csv";
  for (bool detail : {false, true}) {
    SCOPED_TRACE(detail ? "detail" : "no detail");
    std::filesystem::remove(path);
    LogLines lines;
    FrameTimeline timeline(path.string());
    FrontendFrameStats frame_stats;
    FrontendThreadStats stats;
    PhysicalWriteNotifications() = 0;
    for (uint64_t swap = 1; swap <= 120; ++swap) {
      stats.capture.pm4_us = swap;
      stats.capture.texture_us = 2;
      stats.stage_ns[0] = 10 * swap;   // frontend
      stats.stage_ns[20] = 20 * swap;  // fp_copy
      stats.stream_plan.evaluated += 3;
      stats.stream_plan.refresh_hashed_bytes += 2048;
      PhysicalWriteNotifications() += 2;
      frame_stats.AfterSwapRecorded(stats, timeline, detail, swap, swap, true);
      EXPECT_EQ(stats.capture.pm4_us, 0u);
      EXPECT_EQ(stats.stage_ns[0], 0u);
    }
    timeline.Flush(120);
    std::map<std::string, std::map<uint64_t, std::string>> busy;  // stage -> frame -> busy_ns
    const auto rows = test_support::ReadCsvWithPython(path);
    for (size_t i = 1; i < rows.size(); ++i) busy[rows[i].at(1)][std::stoull(rows[i].at(0))] = rows[i].at(4);
    EXPECT_EQ(busy["capture"].size(), 120u);
    EXPECT_EQ(busy["capture"][7], "9000");
    EXPECT_EQ(busy["frontend"].size(), detail ? 120u : 0u);
    EXPECT_EQ(busy["fp_copy"][60], detail ? "1200" : "");
    EXPECT_EQ(busy["fe_begin"][60], detail ? "0" : "");
    EXPECT_EQ(lines.Starting("native Vulkan capture frame=").size(), 1u);  // the 120th
    if (detail) {
      EXPECT_EQ(lines.Starting("native physical write notifications"),
                (std::vector<std::string>{"native physical write notifications: per_frame=2.0 completed=240"}));
      EXPECT_EQ(lines.Starting("native front-end stream plan (per frame over 120): evaluated=3 fast=0").size(), 1u);
      EXPECT_EQ(stats.stream_plan.evaluated, 0u);
    } else {
      EXPECT_TRUE(lines.Starting("native physical write notifications").empty());
      EXPECT_EQ(stats.stream_plan.evaluated, 360u);  // they go on accumulating
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
