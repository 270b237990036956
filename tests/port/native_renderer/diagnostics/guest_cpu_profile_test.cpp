/*
 * Drives the guest CPU profilers with a fake clock and compares the log lines they write. Scopes
 * nest on a thread and gather inclusive, self and capture time, and a report comes when an
 * outermost scope closes at least two seconds after the previous one. Separate probes count guest
 * sleeps by caller, clock queries by caller and parent, and samples around the present interval.
 * The fixture sets the switches and captures the log, so a test only moves the time, runs guest
 * functions and reads the lines.
 */
#include "native_renderer/diagnostics/guest_cpu_profile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/front_end/native_bridge.h"

// In this order: a function timed as a scope, the guest sleep, the clock query, the step before a
// swap, the fence wait and the present interval setter. The tests call them directly with a
// hand-made context, as guest code would.
PPC_EXTERN_FUNC(sub_82316958);
PPC_EXTERN_FUNC(sub_8246A898);
PPC_EXTERN_FUNC(sub_824680D0);
PPC_EXTERN_FUNC(sub_82111EC8);
PPC_EXTERN_FUNC(sub_820FD9A8);
PPC_EXTERN_FUNC(sub_820F1D10);

namespace {

namespace native = aerolith::native;
namespace pt = aerolith::native::profile_testing;

// Time moves only when a test calls AtMs, so the reported durations are exact. It is atomic
// because the present interval test runs probes on eight threads that may read it.
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }
void AtMs(double ms) { g_now.store(int64_t(ms * 1e6)); }

int g_calls = 0;
// Adds 1 to r3 and counts the call, so a test can see both that the wrapped function ran and that
// it ran just once.
PPC_FUNC(CountingGuestFunction) {
  ++g_calls;
  ctx.r3.u64 += 1;
}

class GuestCpuProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::SetClock(FakeNow);
    // The clock stands at 0 when the profile is reset, so the first interval starts there and a
    // report at 2500 ms says interval_s=2.500.
    AtMs(0);
    pt::Reset();
    pt::SetGuestCpuProfile(true);
    pt::SetSleepProfile(false);
    pt::SetClockProfile(false);
    pt::SetTriggerPath(nullptr);
    pt::SetTickFrequency(50'000'000);
    native::NativeRendererMode.store(1);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    // Only the message text is kept, without time or level, so whole lines can be compared.
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_calls = 0;
  }
  // Undoes what SetUp switched on, so that later tests in this process find the real clock, no
  // profiling and an inactive renderer.
  void TearDown() override {
    ziv::RemoveSink(sink_);
    pt::SetClock(nullptr);
    pt::SetGuestCpuProfile(false);
    pt::SetSleepProfile(false);
    pt::SetClockProfile(false);
    pt::SetTriggerPath(nullptr);
    native::NativeRendererMode.store(0);
  }
  // The snapshot does not empty the sink: each call returns all lines since SetUp, which is why
  // the expected sizes and indexes grow through a test.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

// Only the first character counts, so "false" switches on and "00" stays off.
TEST(GuestCpuProfileSwitch, OnWhenSetNotEmptyAndNotStartingWithZero) {
  const struct {
    const char* text;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"1", true}, {"yes", true}, {"false", true}};
  for (const auto& c : cases) EXPECT_EQ(native::SwitchTextIsOn(c.text), c.on) << (c.text ? c.text : "(unset)");
}

// One outermost scope holding a role with a nested capture, and a role holding another role: inclusive, self and
// capture times per entry, the capture slot, and graphics totals that count only the outer role.
TEST_F(GuestCpuProfile, NestedScopesReportInclusiveSelfAndCaptureTimes) {
  {
    // The number picks an entry of the address table: 0 reports as 823055A8 and 14 as 820FBBF8.
    // This scope stays open to 2500 ms, so everything inside it lands in one report. Its self time
    // is 2500 less the 20 ms and 15 ms of its direct children, 2465.
    native::Scope instance_lod(0);
    AtMs(10);
    {
      native::Scope draw(14);
      AtMs(15);
      {
        // The capture runs from 15 to 25 ms. The recorder nested in it adds neither a call nor
        // time, so the capture entry, address 00000000, shows one call of 10 ms, and the draw
        // keeps 20 - 10 = 10 ms of self time.
        native::NestedCaptureScope capture;
        AtMs(18);
        { native::NestedCaptureScope recorder_in_recorder; AtMs(20); }
        AtMs(25);
      }
      AtMs(30);
    }
    AtMs(40);
    {
      // The inner role's 5 ms come off this one's self time, 15 - 5 = 10, but are not added to the
      // graphics total again: 20 + 15 = 35 ms over 2 calls.
      native::Scope indexed(15);
      AtMs(45);
      { native::Scope inner_role(16); AtMs(50); }
      AtMs(55);
    }
    AtMs(2500);
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "native guest CPU: address=823055A8 interval_s=2.500 calls=1 inclusive_ms=2500.000 "
                         "tracked_self_ms=2465.000 nested_capture_ms=10.000",
                         "native guest CPU: address=820FBBF8 interval_s=2.500 calls=1 inclusive_ms=20.000 "
                         "tracked_self_ms=10.000 nested_capture_ms=10.000",
                         "native guest CPU: address=820FC000 interval_s=2.500 calls=1 inclusive_ms=15.000 "
                         "tracked_self_ms=10.000 nested_capture_ms=0.000",
                         "native guest CPU: address=820FBBB0 interval_s=2.500 calls=1 inclusive_ms=5.000 "
                         "tracked_self_ms=5.000 nested_capture_ms=0.000",
                         "native guest CPU: address=00000000 interval_s=2.500 calls=1 inclusive_ms=10.000 "
                         "tracked_self_ms=10.000 nested_capture_ms=0.000",
                         "native guest graphics originals: interval_s=2.500 calls=2 wall_ms=35.000 "
                         "nested_capture_ms=10.000 excluding_capture_ms=25.000",
                     }));
}

// The interval runs from the previous report, not from a fixed grid: after the one at 3005 ms, a
// scope ending at 4001 is too early and one ending at 5101 reports 2.096 s, together with the call
// that was held back.
TEST_F(GuestCpuProfile, ReportsAreAtLeastTwoSecondsApartAndSelfTimeNeverWraps) {
  AtMs(1000);
  { native::Scope s(3); AtMs(1001); }
  EXPECT_TRUE(Lines().empty()) << "one second after the thread's start";
  AtMs(3000);
  {
    native::Scope parent(3);
    { native::Scope child(4); AtMs(3010); }
    // The parent lasts 5 ms and its child 10. The difference is held at 0 instead of wrapping to a
    // huge unsigned number, so the parent's entry keeps only the 1 ms from its first call.
    AtMs(3005);  // the clock stepped back: the child took longer than its parent
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "native guest CPU: address=82316958 interval_s=3.005 calls=2 inclusive_ms=6.000 "
                         "tracked_self_ms=1.000 nested_capture_ms=0.000",
                         "native guest CPU: address=82319108 interval_s=3.005 calls=1 inclusive_ms=10.000 "
                         "tracked_self_ms=10.000 nested_capture_ms=0.000",
                     }))
      << "the parent's 5 ms beside its child's 10 ms add 0 to its self time";
  AtMs(4000);
  { native::Scope s(5); AtMs(4001); }
  EXPECT_EQ(Lines().size(), 2u) << "under two seconds after the last report";
  AtMs(5100);
  { native::Scope s(5); AtMs(5101); }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "native guest CPU: address=826092B8 interval_s=2.096 calls=2 inclusive_ms=2.000 tracked_self_ms=2.000 "
            "nested_capture_ms=0.000")
      << "only the calls after the first report";
}

// Both conditions are needed for timing: round 0 has the profile off, round 1 has it on with the
// renderer inactive. The guest work must still happen once in each: 41 + 1 from the counting
// function + 3 from the translation = 45.
TEST_F(GuestCpuProfile, OffOrWithTheRendererInactiveNothingIsTimedAndTheWorkRunsOnce) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  for (int round = 0; round < 2; ++round) {
    if (round == 0) pt::SetGuestCpuProfile(false);
    if (round == 1) {
      pt::SetGuestCpuProfile(true);
      native::NativeRendererMode.store(0);
    }
    PPCContext ctx{};
    ctx.r3.u64 = 41;
    native::TimedGuestCall(0x820FBBF8, CountingGuestFunction, ctx, memory.virtual_membase());
    sub_82316958(ctx, memory.virtual_membase());  // the kept translation adds 3
    // The clock passes two seconds in each round, so anything that had been timed would be due for
    // a report when this capture scope closes.
    AtMs(3000.0 * (round + 1));
    { native::NestedCaptureScope capture; }
    EXPECT_EQ(ctx.r3.u64, 45u);
  }
  EXPECT_EQ(g_calls, 2);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(GuestCpuProfile, TimedGuestCallTimesOnlyTheDirect3DRoles) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  PPCContext ctx{};
  native::TimedGuestCall(0x82101A58, CountingGuestFunction, ctx, memory.virtual_membase());  // Clear
  // This address has an entry in the scope table, yet it is not a Direct3D role, so TimedGuestCall
  // runs the function without timing it and no line names it.
  native::TimedGuestCall(0x823055A8, CountingGuestFunction, ctx, memory.virtual_membase());  // no role
  EXPECT_EQ(g_calls, 2);
  AtMs(2500);
  // As an outermost scope past two seconds, this call triggers the report. The entries come in
  // table order, not in call order, and the graphics total counts the two timed calls.
  native::TimedGuestCall(0x8210DA98, CountingGuestFunction, ctx, memory.virtual_membase());  // EndTiling
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("address=8210DA98"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("address=82101A58"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("native guest graphics originals: interval_s=2.500 calls=2"), std::string::npos) << lines[2];
}

TEST_F(GuestCpuProfile, SleepTableOverflowsAfterItsEntriesAndStartsEachIntervalWithTheMovieSleep) {
  pt::SetSleepProfile(true);
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  PPCContext ctx{};
  // Forty different return addresses compete for a table of 32 entries. The first entry is held
  // for the movie sleep, so 31 callers fit and the other 9 are counted as overflow.
  for (uint32_t i = 0; i < 40; ++i) {
    ctx.lr = 0x82500000 + 4 * i;
    ctx.r3.u64 = 5;
    sub_8246A898(ctx, memory.virtual_membase());
  }
  // The movie sleep comes last, when the table is already full, and still gets its own line, the
  // first of the callers.
  ctx.lr = 0x824822C4;
  ctx.r3.u64 = 33;
  sub_8246A898(ctx, memory.virtual_membase());
  AtMs(2500);
  native::ReportGuestSleeps(g_now.load());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u + 32u);
  EXPECT_EQ(lines[0],
            "native guest sleep: hook=8246A898 interval_s=2.500 calls=41 elapsed_ms=0.000 movie33_calls=1 "
            "movie33_ms=0.000 overflow_calls=9 overflow_ms=0.000");
  EXPECT_EQ(lines[1], "native guest sleep caller: return=824822C4 requested_ms=33 calls=1 elapsed_ms=0.000 max_ms=0.000");
  // 82500078 is 82500000 + 4 * 30, the 31st caller and the last one that fitted.
  EXPECT_EQ(lines[32], "native guest sleep caller: return=82500078 requested_ms=5 calls=1 elapsed_ms=0.000 max_ms=0.000");

  AtMs(5000);
  native::ReportGuestSleeps(g_now.load());
  lines = Lines();
  ASSERT_EQ(lines.size(), 34u) << "an interval without sleeps still gives the summary, and no caller line";
  EXPECT_EQ(lines[33],
            "native guest sleep: hook=8246A898 interval_s=2.500 calls=0 elapsed_ms=0.000 movie33_calls=0 "
            "movie33_ms=0.000 overflow_calls=0 overflow_ms=0.000");
}

TEST_F(GuestCpuProfile, ClockCallersAreCountedPerParentAndReportedPerTwoSecondsOfTicks) {
  pt::SetClockProfile(true);
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  PPCContext ctx{};
  ctx.r1.u64 = 0x70000000;
  // The probe reads the parent from the guest stack, 88 bytes above r1, so that callers sharing
  // one return address can be told apart.
  ppc_store_u32(base, 0x70000000 + 88, 0x82345678);  // the caller's frame word
  ctx.r3.u64 = 0x70001000;
  ctx.lr = 0x825667DC;
  sub_824680D0(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 1u);
  EXPECT_EQ(ppc_load_u64(base, 0x70001000), ctx.r11.u64) << "the probe changes nothing the query does";
  const native::ClockProfile& profile = pt::ThreadClockProfile();
  EXPECT_EQ(profile.entries[0].parent, 0x82345678u);

  // A separate object with hand-fed ticks keeps these counts out of the thread's own profile,
  // which already holds the query above.
  native::ClockProfile clock;
  clock.Record(0x82000010, 0, 1000);
  clock.Record(0x82000010, 0, 1000 + 50'000'000);
  EXPECT_TRUE(Lines().empty()) << "one second of ticks";
  // At 50,000,000 ticks per second, 100,000,000 ticks after the first record are two seconds. The
  // record that reaches the limit is included, so the report shows 3 calls: 2 / 2.0 s = 1.0 and 1
  // / 2.0 s = 0.5 per second.
  clock.Record(0x82000020, 0, 1000 + 100'000'000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "native guest clock: hook=824680D0 interval_s=2.000 calls=3 overflow=0",
                         "native guest clock caller: return=82000010 parent=00000000 calls=2 calls_per_s=1.0",
                         "native guest clock caller: return=82000020 parent=00000000 calls=1 calls_per_s=0.5",
                     }));
  EXPECT_EQ(clock.calls, 0u);

  // With a frequency of 0 ticks cannot be turned into seconds, so no interval ever ends, however
  // far apart the records lie.
  pt::SetTickFrequency(0);
  native::ClockProfile silent;
  for (uint64_t t = 1; t < 10; ++t) silent.Record(0x82000030, 0, t * 1'000'000'000ull);
  EXPECT_EQ(silent.calls, 9u) << "counted";
  EXPECT_EQ(Lines().size(), 3u) << "but never reported";
}

TEST_F(GuestCpuProfile, PresentIntervalProbesWaitForTheTriggerFileAndTakeEachSampleNumberOnce) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  const std::filesystem::path trigger =
      std::filesystem::temp_directory_path() / ("present_probe_trigger_" + std::to_string(getpid()));
  std::filesystem::remove(trigger);
  pt::SetTriggerPath(trigger.c_str());

  PPCContext ctx{};
  ctx.r3.u64 = 0;  // a device pointer of 0: words 0, mask 0
  // Twelve rounds without the trigger file: the setter logs its first 8 calls and then goes quiet,
  // while the pre-swap probe logs nothing and uses up no sample number.
  for (int i = 0; i < 12; ++i) {
    ctx.r4.u64 = 2;
    sub_820F1D10(ctx, base);  // the setter logs without the file, 8 times at most
    sub_82111EC8(ctx, base);
  }
  ctx.lr = 0x82112100;  // inside the swap function
  sub_820FD9A8(ctx, base);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7], "native present interval setter: sample=8 return=00000000 dev=00000000 interval=00000002");

  // The temporary stream closes at the end of this statement, so the file exists before the next
  // probe looks for it.
  std::ofstream(trigger) << "go";
  sub_82111EC8(ctx, base);
  EXPECT_EQ(Lines().back().substr(0, Lines().back().find(" elapsed_ms=")),
            "native present interval pre-swap: sample=1 return=82112100 dev=00000000 interval=00000000 gate=00000000 "
            "writeback=00000000 counter=0 valid_mask=0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([base, t] {
      PPCContext own{};
      // The step writes to its device block, so each thread gets one 64 KB apart from the next and
      // the threads share only the probe's own state.
      own.r3.u64 = 0x70100000 + 0x10000 * t;  // a device block of each thread's own
      for (int i = 0; i < 40; ++i) sub_82111EC8(own, base);
    });
  }
  for (auto& t : threads) t.join();
  std::filesystem::remove(trigger);
  ctx.lr = 0x82200000;  // a fence wait from outside the swap function is never sampled
  sub_820FD9A8(ctx, base);
  ctx.lr = 0x82112100;
  // The outside wait used up no number, so this one is still sample 1. The file is gone by now:
  // once armed, the probes stay armed.
  sub_820FD9A8(ctx, base);  // deleting the file does not stop the probes

  lines = Lines();
  std::set<int> samples;
  int fences = 0;
  for (const std::string& line : lines) {
    // The prefix is 41 characters long, so the number starts there.
    if (line.rfind("native present interval pre-swap: sample=", 0) == 0) samples.insert(std::stoi(line.substr(41)));
    if (line.rfind("native present interval fence: sample=1 return=82112100", 0) == 0) ++fences;
  }
  // There are 1 + 8 * 40 = 321 armed calls for 128 samples. 128 different numbers from 1 to 128
  // mean that none was skipped when threads raced for them.
  EXPECT_EQ(samples.size(), 128u);
  EXPECT_EQ(*samples.begin(), 1);
  EXPECT_EQ(*samples.rbegin(), 128);
  EXPECT_EQ(fences, 1);
}

TEST_F(GuestCpuProfile, PreSwapProbeReadsTheDeviceWordsItCanAndMarksTheRest) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  const std::filesystem::path trigger = std::filesystem::temp_directory_path();  // any existing path arms it
  pt::SetTriggerPath(trigger.c_str());
  const uint32_t device = 0x70010000;
  // These four words are, in order, the interval, the gate, the write-back and the counter of the
  // logged line.
  ppc_store_u32(base, device + 0x33A4, 2);
  ppc_store_u32(base, device + 0x3490, 0xABCD);
  ppc_store_u32(base, device + 0x2A14, 7);
  ppc_store_u32(base, device + 0x3B1C, 41);
  PPCContext ctx{};
  ctx.r3.u64 = device;
  ctx.lr = 0x82111000;
  sub_82111EC8(ctx, base);
  // The line logs counter=41 while memory holds 42 afterwards, so the probe must read before it
  // runs the game's step.
  EXPECT_EQ(ppc_load_u32(base, device + 0x3B1C), 42u) << "the game's step ran";
  // A device near the top of the address space: words past 2^32 are not read.
  ctx.r3.u64 = 0xFFFFD000;
  sub_82111EC8(ctx, base);
  // A device whose write-back word lies on an unreadable page: read as 0 with a clear bit, no fault.
  const uint32_t device2 = 0x70030000;
  ppc_store_u32(base, device2 + 0x33A4, 2);
  ppc_store_u32(base, device2 + 0x3B1C, 5);
  // The write-back word lies on page 70032000 and the other three on 70033000, so closing this one
  // page hides just that word.
  uint8_t* page = base + ((device2 + 0x2A14) & ~0xFFFu);
  ASSERT_EQ(mprotect(page, 0x1000, PROT_NONE), 0);
  ctx.r3.u64 = device2;
  sub_82111EC8(ctx, base);
  // Access is restored before anything else uses the memory.
  mprotect(page, 0x1000, PROT_READ | PROT_WRITE);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Mask B is 1011 in binary, with bit 2 clear. It tells the two zeros apart: the gate was read
  // and really is 0, the write-back could not be read.
  EXPECT_NE(lines[2].find("interval=00000002 gate=00000000 writeback=00000000 counter=5 valid_mask=B "),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" elapsed_ms=")),
            "native present interval pre-swap: sample=1 return=82111000 dev=70010000 interval=00000002 gate=0000ABCD "
            "writeback=00000007 counter=41 valid_mask=F");
  EXPECT_NE(lines[1].find("dev=FFFFD000"), std::string::npos);
  EXPECT_NE(lines[1].find("valid_mask=4 "), std::string::npos) << lines[1] << ": only the word below 2^32";
}

}  // namespace
