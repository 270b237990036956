// Vertical-blank pacing on a fake guest clock, and the scheduler periods the pacing target gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/guest_render_scheduler.h"
#include "native_renderer/front_end/vblank_pacing.h"

namespace {

using namespace aerolith::native;

// Ticks per guest second. Common blank rates divide it exactly, such as 831,250 ticks at 60 Hz and
// 415,625 at 120 Hz, but 2000 Hz gives 24,937.5, which integer division cuts down.
constexpr uint64_t kFrequency = 49'875'000;

// A positive limit asks for two blanks per frame, held between 20 and 2000: 30 gives 60, while 5
// gives 20 instead of 10. With a limit of zero or less, vsync falls back to 60. Zero without vsync
// is the unlocked mode, which takes its rate from unlocked_hz, held between 1 and 2000.
TEST(PacingPlan, RatesAndModesFromTheSettings) {
  struct Case {
    int32_t limit;
    bool vsync;
    int32_t unlocked_hz;
    uint32_t vblank_hz;
    bool unlocked;
  } cases[] = {{30, false, 1000, 60, false}, {60, true, 1000, 120, false}, {5, false, 1000, 20, false},
               {1000, false, 1000, 2000, false}, {0, true, 1000, 60, false}, {-3, true, 1000, 60, false},
               {0, false, 1000, 1000, true}, {0, false, 0, 1, true}, {0, false, 5000, 2000, true}};
  for (const Case& c : cases) {
    const PacingPlan plan = ComputePacingRate(c.limit, c.vsync, c.unlocked_hz);
    EXPECT_EQ(plan.vblank_hz, c.vblank_hz) << c.limit;
    EXPECT_EQ(plan.unlocked, c.unlocked) << c.limit;
  }
}

// The ratio is the display rate over the limit, so 144 / 72 = 2.0 is an integer divisor and 144 /
// 60 = 2.4 is fractional. A queried rate of 0 counts as 60 and 5000 is cut to 1000 before the
// division. A limit of 0 reports a ratio of 0.0, so nothing is divided by zero.
TEST(PacingPlan, DisplayCadenceForTheLog) {
  struct Case {
    int32_t limit;
    uint32_t queried;
    uint32_t display;
    const char* cadence;
    double ratio;
  } cases[] = {{72, 144, 144, "integer_divisor", 2.0}, {60, 144, 144, "fractional_vrr_pulldown", 2.4},
               {60, 60, 60, "exact_1to1", 1.0},       {0, 144, 144, "unlocked", 0.0},
               {60, 0, 60, "exact_1to1", 1.0},        {30, 5000, 1000, "fractional_vrr_pulldown", 1000.0 / 30}};
  for (const Case& c : cases) {
    PacingPlan plan;
    AnalyseDisplay(plan, c.limit, c.queried);
    EXPECT_EQ(plan.display_hz, c.display) << c.limit;
    EXPECT_EQ(plan.cadence, c.cadence) << c.limit;
    EXPECT_DOUBLE_EQ(plan.ratio, c.ratio) << c.limit;
  }
}

// A guest clock that only moves when the pacer sleeps, yields or pauses.
struct FakeGuestClock {
  uint64_t ticks = 1'000'000;
  uint64_t blanks = 0;
  std::vector<uint64_t> sleeps_us;
  PacingInputs inputs{30, false, 1000};

  // The callbacks capture this, so the clock must outlive the pacer made from it and must not be
  // moved or copied in between. Time passes only in these callbacks: a 1000 us sleep adds 49,875
  // ticks and a pause adds 50, about one microsecond.
  PacingClock Clock() {
    return {kFrequency, [this] { return ticks; },
            [this](uint64_t us) {
              sleeps_us.push_back(us);
              ticks += us * kFrequency / 1'000'000;
            },
            [this] { ticks += 300 * kFrequency / 1'000'000; },  // a yield takes about 300 us
            [this] { ticks += 50; }};
  }
  // The settings are read through the callback, so a test can change inputs after Start and the
  // next Pass sees the new values. The display rate is fixed at 60, which is what the cadence in
  // the log lines is measured against.
  VblankPacer Pacer() {
    return VblankPacer(Clock(), [this] { return inputs; }, [this] { ++blanks; }, [] { return 60u; });
  }
};

// The loop ends only because passes move the fake clock by waiting. A pacer whose Pass neither
// slept, yielded nor paused would hang here. The difference from the first count leaves out blanks
// made earlier.
uint64_t BlanksInOneGuestSecond(FakeGuestClock& clock, VblankPacer& pacer) {
  const uint64_t end = clock.ticks + kFrequency;
  const uint64_t first = clock.blanks;
  while (clock.ticks < end) pacer.Pass();
  return clock.blanks - first;
}

TEST(VblankPacer, PacedRatesHoldOverAGuestSecond) {
  struct Case {
    int32_t limit;
    bool vsync;
    uint64_t blanks;
  } cases[] = {{30, false, 60}, {60, false, 120}, {5, false, 20}, {1000, false, 2000}, {0, true, 60}};
  for (const Case& c : cases) {
    FakeGuestClock clock;
    clock.inputs = {c.limit, c.vsync, 1000};
    VblankPacer pacer = clock.Pacer();
    pacer.Start();
    const uint64_t blanks = BlanksInOneGuestSecond(clock, pacer);
    // A blank made after its deadline moves the next one (the pacer never catches up), so the rate may fall
    // short by the overshoots of one second, never exceed it.
    EXPECT_LE(blanks, c.blanks) << c.limit;
    // The allowed shortfall is half a percent plus one blank: at least 59 of 60, and at least 1989
    // of 2000, where each overshoot is a larger part of the period.
    EXPECT_GE(blanks, c.blanks - c.blanks / 200 - 1) << c.limit;
    for (uint64_t us : clock.sleeps_us) EXPECT_LE(us, 8000u);  // coarse sleeps never exceed 8 ms
  }
}

// Unlocked passes do not wait for a deadline: each makes its blank at once and then sleeps for
// 1000 us, which is one period at 1000 Hz.
TEST(VblankPacer, UnlockedModeAlternatesABlankAndASleep) {
  FakeGuestClock clock;
  clock.inputs = {0, false, 1000};
  VblankPacer pacer = clock.Pacer();
  pacer.Start();
  for (int i = 0; i < 3; ++i) pacer.Pass();
  EXPECT_EQ(clock.blanks, 3u);
  EXPECT_EQ(clock.sleeps_us, (std::vector<uint64_t>{1000, 1000, 1000}));
}

TEST(VblankPacer, ALateWakeMakesOneBlankAndSchedulesTheNextAPeriodLater) {
  FakeGuestClock clock;
  clock.inputs = {30, false, 1000};
  VblankPacer pacer = clock.Pacer();
  pacer.Start();
  // At 60 blanks a second, 100 ms is six whole periods, so a pacer that caught up would make
  // several blanks here.
  clock.ticks += kFrequency / 10;  // 100 ms late
  pacer.Pass();
  EXPECT_EQ(clock.blanks, 1u);
  // The new deadline counts from the current time, not from the missed deadline. The comparison
  // also shows that the pass did not wait after its blank, since that would have moved ticks.
  EXPECT_EQ(pacer.deadline(), clock.ticks + pacer.period());
  // One pass makes at most one step of the wait. The deadline is now almost 17 ms away and a
  // coarse sleep is at most 8 ms, so this pass cannot reach it.
  pacer.Pass();
  EXPECT_EQ(clock.blanks, 1u);  // no burst of catch-up blanks
}

TEST(VblankPacer, ALiveTargetChangeIsLoggedOnceAndAnEqualRateChangesNothing) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  FakeGuestClock clock;
  clock.inputs = {30, false, 1000};
  VblankPacer pacer = clock.Pacer();
  pacer.Start();
  // The change comes after Start, so the expected target=30 line has to be logged by Start itself.
  // The first pass then logs target=60, and the second finds nothing new.
  clock.inputs.fps_limit = 60;
  pacer.Pass();
  pacer.Pass();
  EXPECT_EQ(pacer.plan().vblank_hz, 120u);
  EXPECT_EQ(pacer.period(), kFrequency / 120);
  clock.inputs.fps_limit = 5;
  pacer.Pass();
  clock.inputs.fps_limit = 10;  // 5 and 10 both give 20 blanks a second
  pacer.Pass();
  std::vector<std::string> lines;
  for (auto& e : sink->TakeSnapshot().entries) lines.push_back(e.text);
  ziv::RemoveSink(sink);
  const std::vector<std::string> expected = {
      "native graphics: Linnet pacing target=30 vsync=false unlocked=false vblank_hz=60 display_hz=60 "
      "cadence=integer_divisor ratio=2.00 scanline_counter=advancing; guest timebase and simulation deltas unchanged",
      "native graphics: live pacing target=60 vsync=false vblank_hz=120 display_hz=60 cadence=exact_1to1 "
      "ratio=1.00",
      "native graphics: live pacing target=5 vsync=false vblank_hz=20 display_hz=60 cadence=integer_divisor ratio=12.00"};
  EXPECT_EQ(lines, expected);
}

// Builds a guest scheduler image in big-endian order, as the period functions read it. The default
// period is a 30 Hz frame in nanoseconds, rounded up.
std::vector<uint8_t> SchedulerCopy(uint32_t class_word, uint32_t mode, uint64_t period = 33'333'334) {
  std::vector<uint8_t> copy(kSchedulerCopyBytes, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(copy.data() + at, &v, 4);
  };
  put32(0x00, class_word);
  put32(0x34, mode);
  put32(0x3C, 0x41F00000);
  const uint64_t be = __builtin_bswap64(period);
  std::memcpy(copy.data() + 0x48, &be, 8);
  return copy;
}

// Periods are 1,000,000,000 / target rounded up, so 144 gives 6,944,445. Render targets are held
// between 10 and 1000 Hz, with 0 meaning 1000, and a negative target changes nothing. Simulation
// targets are not clamped: 31 to 240 are taken, while 30 and 241 leave the period as it was.
TEST(SchedulerPeriods, RenderAndSimulationTargets) {
  struct Case {
    bool render;
    int32_t target;
    bool changed;
    uint64_t period;
  } cases[] = {{true, 0, true, 1'000'000},    {true, 60, true, 16'666'667},  {true, 144, true, 6'944'445},
               {true, 5, true, 100'000'000},  {true, 5000, true, 1'000'000}, {true, 30, false, 33'333'334},
               {true, -1, false, 33'333'334}, {false, 31, true, 32'258'065}, {false, 240, true, 4'166'667},
               {false, 30, false, 33'333'334}, {false, 241, false, 33'333'334}};
  for (const Case& c : cases) {
    auto copy = c.render ? SchedulerCopy(kRenderSchedulerClass, 1) : SchedulerCopy(kSimSchedulerClass, 0);
    const bool changed = c.render ? ComputeRenderPeriod(copy.data(), c.target) : ComputeSimPeriod(copy.data(), c.target);
    EXPECT_EQ(changed, c.changed) << c.render << " " << c.target;
    EXPECT_EQ(SchedulerPeriod(copy.data()), c.period) << c.render << " " << c.target;
  }
  // Objects that are not the confirmed scheduler of their kind are left alone.
  auto changed_before = SchedulerCopy(kRenderSchedulerClass, 1, 16'666'667);
  EXPECT_FALSE(ComputeRenderPeriod(changed_before.data(), 60));
  // The class word alone is not enough: a render scheduler with mode 0 is refused as well.
  auto wrong_mode = SchedulerCopy(kRenderSchedulerClass, 0);
  EXPECT_FALSE(ComputeRenderPeriod(wrong_mode.data(), 60));
  auto render_as_sim = SchedulerCopy(kRenderSchedulerClass, 1);
  EXPECT_FALSE(ComputeSimPeriod(render_as_sim.data(), 60));
}

// The scheduler log on a clock that the test moves: the replacement that receives a scheduler makes the log see
// it; the first pass only takes samples, each later one prints one line for the sim scheduler and one for the
// render scheduler from what they did since, measured against the time that passed (a late wake-up counts).
TEST(SchedulerLog, EachPassAfterTheFirstComparesBothSchedulersWithTheWallTime) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  constexpr uint32_t kSim = 0x00400000, kRender = 0x00400100;
  auto put = [&](uint32_t address, std::vector<uint8_t> bytes) { std::memcpy(base + address, bytes.data(), bytes.size()); };
  put(kSim, SchedulerCopy(kSimSchedulerClass, 0));
  put(kRender, SchedulerCopy(kRenderSchedulerClass, 1, 16'666'667));
  // Plays the guest's part by adding to the update count at 0x80 and the game time at 0x50. Both
  // are big-endian, so they are swapped to host order for the addition and back before the store.
  auto advance = [&](uint32_t object, uint32_t updates, uint64_t game_ns) {
    uint32_t count;
    uint64_t time;
    std::memcpy(&count, base + object + 0x80, 4);
    std::memcpy(&time, base + object + 0x50, 8);
    count = __builtin_bswap32(__builtin_bswap32(count) + updates);
    time = __builtin_bswap64(__builtin_bswap64(time) + game_ns);
    std::memcpy(base + object + 0x80, &count, 4);
    std::memcpy(base + object + 0x50, &time, 8);
  };
  // The mode is global, so it is set to 1 just for these calls and put back to 0 before the log
  // runs, which keeps it from leaking into other tests.
  NativeRendererMode.store(1);
  for (uint32_t object : {kSim, kRender}) {
    PPCContext ctx{};
    ctx.r3.u64 = object;
    sub_82720590(ctx, base);
  }
  NativeRendererMode.store(0);

  // Each wait lasts as asked plus `late`; the schedulers run meanwhile (sim at 30/s in real time, render at 60/s
  // with its game time at half speed).
  uint64_t now = 5'000'000'000ull;
  // The third wait lasts 12.5 s instead of 10. The sim makes 375 updates in it, and 375 / 12.5 is
  // still 30.0, whereas dividing by the planned 10 s would print 37.5.
  std::vector<uint64_t> lateness = {0, 0, 2'500'000'000ull};
  size_t wait = 0;
  std::vector<uint64_t> deadlines;
  SchedulerLogClock clock{[&] { return now; },
                          [&](uint64_t deadline) {
                            // Stores the length of the wait asked for, not the absolute deadline,
                            // so lateness does not show in the recorded values.
                            deadlines.push_back(deadline - now);
                            const uint64_t slept = deadline - now + lateness[wait++ % lateness.size()];
                            now += slept;
                            // The divisor is rounded down on purpose: 10 s gives exactly 300
                            // updates, while 33,333,334 would truncate to 299 and print 29.9.
                            advance(kSim, uint32_t(slept / 33'333'333), slept);
                            advance(kRender, uint32_t(slept / 16'666'666), slept / 2);
                          }};
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  // Three passes make three waits but only two pairs of lines, because the first pass has no
  // earlier sample to compare with.
  RunSchedulerLog(base, clock, 3);
  std::vector<std::string> lines;
  for (auto& e : sink->TakeSnapshot().entries) {
    // Keeps only lines that start with this prefix, so other messages reaching the sink do not
    // disturb the comparison.
    if (e.text.rfind("guest scheduler ", 0) == 0) lines.push_back(e.text);
  }
  ziv::RemoveSink(sink);
  EXPECT_EQ(deadlines, (std::vector<uint64_t>{10'000'000'000ull, 10'000'000'000ull, 10'000'000'000ull}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "guest scheduler sim: period_ns=33333334 updates/s=30.0 game_time/wall=1.0000",
                       "guest scheduler render: period_ns=16666667 updates/s=60.0 game_time/wall=0.5000",
                       "guest scheduler sim: period_ns=33333334 updates/s=30.0 game_time/wall=1.0000",
                       "guest scheduler render: period_ns=16666667 updates/s=60.0 game_time/wall=0.5000"}));
}

}  // namespace
