// The presenter's device-free rules: where the frame goes in the window, the frame-rate setting's text, the
// generated-frame interval, the frame limiter on a fake clock, the backend report and the presentation CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "child_process.h"
#include "graphics/vulkan/frontbuffer_compositor.h"
#include "graphics/vulkan/presenter_pacing.h"

namespace aerolith::graphics::vulkan {
namespace {

TEST(FitDisplayRect, TheFrameTakesTheLargestCentredRectangleOfItsAspect) {
  struct Case {
    uint32_t width, height, numerator, denominator;
    DisplayRect rect;
  } cases[] = {
      {1920, 1200, 16, 9, {0, 60, 1920, 1080}},
      {1920, 1080, 4, 3, {240, 0, 1440, 1080}},
      {1280, 720, 16, 9, {0, 0, 1280, 720}},
      {1281, 720, 16, 9, {0, 0, 1280, 720}},   // odd spare column: truncated
      {100, 1, 16, 9, {49, 0, 1, 1}},          // 16/9 of one row
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, {0, 0x7FFFFFFF, 0xFFFFFFFF, 1}},  // products beyond 32 bits
  };
  for (const Case& c : cases) {
    DisplayRect rect;
    Error error;
    ASSERT_TRUE(FitDisplayRect(c.width, c.height, c.numerator, c.denominator, rect, error)) << c.width;
    EXPECT_EQ(rect, c.rect) << c.width << "x" << c.height << " " << c.numerator << ":" << c.denominator << " -> "
                            << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
  }
  for (const auto& [w, h, a, b] : {std::array<uint32_t, 4>{1920, 1080, 0, 9}, {1920, 1080, 16, 0}, {0, 1080, 16, 9},
                                   {1920, 0, 16, 9}}) {
    DisplayRect rect;
    Error error;
    EXPECT_FALSE(FitDisplayRect(w, h, a, b, rect, error));
    EXPECT_EQ(error.operation, "Frontbuffer composition");
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(error.message, "Invalid display aspect");
  }
}

TEST(ParseFpsLimit, OnlyPlainDecimalsWithinThirtyTwoBitsLimitAndAreCutAtAThousand) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"60", 60},  {"0", 0},    {"", 0},         {"60x", 0},          {"-1", 0},   {" 60", 0},
      {"+60", 0},  {"5000", 1000}, {"1000", 1000}, {"4294967295", 1000}, {"4294967296", 0}, {"99999999999", 0},
      {"007", 7}};
  for (const auto& [text, limit] : cases) EXPECT_EQ(ParseFpsLimit(text), limit) << '"' << text << '"';
}

TEST(GeneratedIntervalNs, FollowsTheGapToThePreviousRealFrame) {
  const uint64_t t = 10'000'000'000;
  struct Case {
    bool previous;
    uint64_t gap;
    uint64_t interval;
  } cases[] = {
      {false, 1'000'000, 16'666'667}, {true, 300'000'000, 16'666'667}, {true, 250'000'001, 16'666'667},
      {true, 250'000'000, 50'000'000}, {true, 150'000'000, 50'000'000}, {true, 100'000'002, 50'000'000},
      {true, 100'000'001, 50'000'000}, {true, 33'333'334, 16'666'667},  {true, 1'000'000, 1'000'000},
      {true, 0, 1'000'000}};
  for (const Case& c : cases) EXPECT_EQ(GeneratedIntervalNs(c.previous, t, t + c.gap), c.interval) << c.gap;
  EXPECT_EQ(GeneratedIntervalNs(true, t, t - 1), 16'666'667u);  // the clock went back
}

// A clock that moves only when the limiter sleeps (by the asked milliseconds plus a fixed overshoot) or yields.
struct FakeClock {
  uint64_t now = 1'000'000'000;
  uint64_t overshoot = 0;
  std::vector<uint64_t> sleeps;
  uint64_t yields = 0;
  LimiterClock clock() {
    return {[this] { return now; },
            [this](uint64_t ms) {
              sleeps.push_back(ms);
              now += ms * 1'000'000 + overshoot;
            },
            [this] {
              ++yields;
              now += 10'000;
            }};
  }
};

TEST(FrameLimiter, WaitsForEachSlotAndCountsTheSlotsItFellBehind) {
  FakeClock fake;
  const LimiterClock clock = fake.clock();
  FrameLimiter limiter;
  limiter.Step(60, clock);  // starts: the first slot is due 1/60 s after now
  EXPECT_EQ(limiter.deadline(), fake.now + 16'666'666);
  EXPECT_TRUE(fake.sleeps.empty());
  const uint64_t deadline = limiter.deadline();
  limiter.Step(60, clock);
  // Slept to within the margin of the deadline, then yielded up to it.
  ASSERT_EQ(fake.sleeps.size(), 1u);
  EXPECT_EQ(fake.sleeps[0], 17u);  // (16.666 ms - 0.1 ms margin) rounded up
  EXPECT_GE(fake.now, deadline);
  EXPECT_EQ(limiter.skipped(), 0u);
  EXPECT_EQ(limiter.index(), 2u);
  EXPECT_EQ(limiter.history_count(), 1u);
  // A frame that took 100 ms skips the five slots it missed and waits for none.
  fake.now += 100'000'000;
  fake.sleeps.clear();
  limiter.Step(60, clock);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(limiter.skipped(), 5u);
  EXPECT_GT(limiter.deadline(), fake.now);
  // A new limit starts over; no limit never waits.
  limiter.Step(30, clock);
  EXPECT_EQ(limiter.skipped(), 0u);
  EXPECT_EQ(limiter.index(), 1u);
  const uint64_t before = fake.now;
  for (int i = 0; i < 3; ++i) limiter.Step(0, clock);
  EXPECT_EQ(fake.now, before);
}

TEST(FrameLimiter, TheMarginGrowsWithTheSleepsOvershoot) {
  FakeClock fake;
  fake.overshoot = 700'000;  // every sleep wakes 0.7 ms late
  const LimiterClock clock = fake.clock();
  FrameLimiter limiter;
  limiter.Step(50, clock);
  for (int i = 0; i < 40; ++i) limiter.Step(50, clock);
  EXPECT_EQ(limiter.history_count(), 32u);
  // Late wake-ups shorten the later sleeps (a wider margin), so the limiter never falls a slot behind.
  EXPECT_EQ(limiter.skipped(), 0u);
  EXPECT_LT(*std::min_element(fake.sleeps.begin() + 1, fake.sleeps.end()), fake.sleeps[0]);
}

TEST(BuildVulkanBackendReport, RowsFollowTheShownSizeAndTheLimit) {
  GraphicsOptionsState options;
  options.request_generation = 7;
  options.requested[size_t(GraphicsOptionRow::kResolution)] = 1;
  GraphicsBackendReport report = BuildVulkanBackendReport(options, 3, 1280, 720, 60);
  EXPECT_EQ(report.applied_generation, 7u);
  EXPECT_EQ(report.sequence, 3u);
  for (size_t row = 0; row < 4; ++row) {
    EXPECT_FALSE(report.rows[row].supported);
    EXPECT_EQ(report.rows[row].reason, "DXR lighting integration is available only in the Direct3D 12 renderer");
  }
  EXPECT_EQ(report.rows[4].reason, "The DLSS adapter requires Direct3D 12");
  EXPECT_TRUE(report.rows[5].supported);
  EXPECT_EQ(report.applied[5], 1);
  EXPECT_TRUE(report.rows[6].supported);
  EXPECT_EQ(report.rows[6].reason, "Output image size; guest replay resolution is preserved");
  EXPECT_EQ(report.applied[6], 1);
  EXPECT_TRUE(report.rows[7].supported);
  EXPECT_EQ(report.applied[7], 2);
  EXPECT_EQ(report.rows[8].reason, "Vulkan scene FXAA has no replay consumer");
  EXPECT_EQ(report.rows[9].reason, "Vulkan preserves captured guest MSAA; a live override is unavailable");
  EXPECT_EQ(report.rows[10].reason,
            "Vulkan preserves captured guest target dimensions; internal scaling is unavailable");
  EXPECT_EQ(report.message, "");

  report = BuildVulkanBackendReport(options, 4, 1920, 1080, 45);  // another size than asked, an odd limit
  EXPECT_TRUE(report.rows[6].supported);
  EXPECT_EQ(report.applied[6], 3);
  EXPECT_EQ(report.message, "Requested output resolution has not reached a presented Vulkan image");
  EXPECT_FALSE(report.rows[7].supported);
  EXPECT_EQ(report.rows[7].reason, "This option has no Vulkan replay consumer");
  report = BuildVulkanBackendReport(options, 5, 1000, 700, 0);
  EXPECT_FALSE(report.rows[6].supported);
  EXPECT_EQ(report.rows[6].reason, "This option has no Vulkan replay consumer");
  EXPECT_EQ(report.applied[7], 0);
  EXPECT_EQ(report.message, "Requested output resolution has not reached a presented Vulkan image");
}

TEST(PresentationCsv, RowsReadBackWithPythonsCsvModule) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("presentation_" + std::to_string(getpid()) + ".csv");
  {
    PresentationCsv csv;
    ASSERT_TRUE(csv.Open(path.string()));
    csv.Row(4, "real", 1000, 1500, 0, 0);
    csv.Row(4, "repeat", 2000, 1900, -1000001004, 1);  // out of date: not accepted; a clock that went back
    csv.Row(5, "real", 3000, 3600, 1000001003, 2);     // suboptimal is accepted
  }
  const char* check =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "for r in rows:\n"
      "  print(r['clock_domain'], r['backend'], r['call'], r['source_serial'], r['kind'], r['entry_ns'],\n"
      "        r['return_ns'], r['api_ns'], r['accepted_interval_ns'], r['result'], r['accepted'], r['skipped_slots'])\n";
  const auto run = test_support::RunChild({"/usr/bin/python3", "-c", check, path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "steady_cpu_api_return vulkan 1 4 real 1000 1500 500 0 0 1 0\n"
            "steady_cpu_api_return vulkan 2 4 repeat 2000 1900 0 400 -1000001004 0 1\n"
            "steady_cpu_api_return vulkan 3 5 real 3000 3600 600 2100 1000001003 1 2\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
