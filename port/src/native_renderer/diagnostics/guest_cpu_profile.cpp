/*
 * Measures guest functions through replacements that time or inspect a call and pass it on to the
 * kept translation or a native routine. Scope objects form a stack per thread, so time in a nested
 * profiled call or capture can be subtracted from its caller; when the outermost one ends, the
 * thread's totals may be logged. Sleeps go to a table shared by all threads, clock reads to a
 * table per thread, and the present interval probes log a limited number of samples. Environment
 * variables turn these groups on separately; while one is off, its calls go straight through.
 */
#include "native_renderer/diagnostics/guest_cpu_profile.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/fault_free_read.h"
#include "base/logging.h"
#include "coop_camera_probe.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/rewrites/native_draw_segments.h"
#include "native_renderer/rewrites/native_layer_walk.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"
#include "native_renderer/rewrites/native_record_bits.h"
#include "native_renderer/rewrites/xdk_constant_upload.h"

namespace aerolith::native {
namespace {

// Null selects the steady clock. SetClock stores a function here so that tests can control elapsed
// times.
std::atomic<int64_t (*)()> g_test_clock{nullptr};

int64_t NowNs() {
  if (auto* clock = g_test_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each switch is read from the environment once; the tests may set it afterwards.
std::atomic<bool>& CpuSwitch() {
  static std::atomic<bool> on{SwitchTextIsOn(std::getenv("KX_NATIVE_GUEST_CPU_PROFILE"))};
  return on;
}
std::atomic<bool>& SleepSwitch() {
  static std::atomic<bool> on{SwitchTextIsOn(std::getenv("KX_NATIVE_GUEST_SLEEP_PROFILE"))};
  return on;
}
std::atomic<bool>& ClockSwitch() {
  static std::atomic<bool> on{SwitchTextIsOn(std::getenv("KX_NATIVE_GUEST_CLOCK_PROFILE"))};
  return on;
}
std::atomic<uint64_t>& TickFrequency() {
  static std::atomic<uint64_t> frequency{ziv::chrono::Clock::guest_tick_frequency()};
  return frequency;
}

struct TriggerPath {
  std::mutex mutex;
  std::string path;
};
TriggerPath& Trigger() {
  // The object is not freed, so guest threads still running at process exit can go on locking its
  // mutex.
  static TriggerPath* trigger = [] {
    auto* t = new TriggerPath;
    if (const char* path = std::getenv("KX_NATIVE_PRESENT_INTERVAL_PROBE_TRIGGER_PATH")) t->path = path;
    return t;
  }();
  return *trigger;
}
// Returns a copy made under the lock, so the caller can keep using the text while SetTriggerPath
// replaces the stored one.
std::string TriggerPathText() {
  TriggerPath& trigger = Trigger();
  std::lock_guard lock(trigger.mutex);
  return trigger.path;
}

// Several guest threads check the trigger at once: the latch only ever goes from false to true.
std::atomic<bool> g_trigger_latch{false};

// Once the file has been seen, the latch answers without a stat call, even if the file is deleted
// later. Until then each check queries the file system.
bool TriggerSeen(const std::string& path) {
  if (g_trigger_latch.load(std::memory_order_acquire)) return true;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  g_trigger_latch.store(true, std::memory_order_release);
  return true;
}

struct SampleCounter {
  std::atomic<uint32_t> taken{0};
  uint32_t limit;
};
SampleCounter g_pre_swap_samples{{0}, 128};
SampleCounter g_fence_samples{{0}, 128};
SampleCounter g_setter_samples{{0}, 8};

// The next sample number (1 .. limit), or 0 when the probe has taken all of its samples.
uint32_t TakeSample(SampleCounter& counter) {
  uint32_t seen = counter.taken.load(std::memory_order_relaxed);
  while (seen < counter.limit) {
    // A failed exchange reloads seen, so racing threads get different numbers and taken stops at
    // the limit. With a limit of 8 and 7 taken, one thread gets 8 and the others get 0.
    if (counter.taken.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return seen + 1;
  }
  return 0;
}

struct ThreadGuestProfile {
  // Indexed like kGuestCpuProfileTable. Scope adds to the entry of its own index,
  // NestedCaptureScope to the one at kCaptureIndex.
  std::array<GuestCpuTotals, 24> totals{};
  GuestGraphicsTotals graphics{};
  // The innermost live Scope of this thread, or null outside profiled calls. Scopes must end in
  // the reverse order of their creation, because each destructor puts its parent back here.
  Scope* current = nullptr;
  // The number of live NestedCaptureScope objects on this thread; only the outermost is timed.
  int32_t capture_depth = 0;
  // Set when the thread first touches its profile, so its first interval does not reach back to
  // the start of the process.
  int64_t last_report_ns = NowNs();
  ClockProfile clock;
};
ThreadGuestProfile& ThisThread() {
  thread_local ThreadGuestProfile profile;
  return profile;
}

bool IsRole(uint64_t index) { return index >= kFirstRoleIndex && index <= kLastRoleIndex; }

void ReportThread(ThreadGuestProfile& thread, int64_t end_ns) {
  const double interval_s = double(end_ns - thread.last_report_ns) / 1e9;
  // Below two seconds nothing is logged or cleared and the totals keep growing. The check runs
  // only when an outermost Scope ends, so an interval can be much longer than two seconds.
  if (interval_s < 2.0) return;
  // Lets the shared sleep table report even when no guest sleep is finishing. It applies its own
  // switch and its own interval.
  ReportGuestSleeps(end_ns);
  for (size_t i = 0; i < thread.totals.size(); ++i) {
    const GuestCpuTotals& t = thread.totals[i];
    if (t.calls == 0) continue;
    ZIV_INFO(ziv::log::core(),
             "native guest CPU: address={:08X} interval_s={:.3f} calls={} inclusive_ms={:.3f} tracked_self_ms={:.3f} "
             "nested_capture_ms={:.3f}",
             kGuestCpuProfileTable[i], interval_s, t.calls, double(t.inclusive_ns) / 1e6, double(t.self_ns) / 1e6,
             double(t.nested_capture_ns) / 1e6);
  }
  const GuestGraphicsTotals& g = thread.graphics;
  if (g.calls != 0) {
    const uint64_t excluding = g.wall_ns > g.nested_capture_ns ? g.wall_ns - g.nested_capture_ns : 0;
    ZIV_INFO(ziv::log::core(),
             "native guest graphics originals: interval_s={:.3f} calls={} wall_ms={:.3f} nested_capture_ms={:.3f} "
             "excluding_capture_ms={:.3f}",
             interval_s, g.calls, double(g.wall_ns) / 1e6, double(g.nested_capture_ns) / 1e6, double(excluding) / 1e6);
  }
  thread.totals = {};
  thread.graphics = {};
  // Reads the clock again instead of using end_ns, so the time spent logging falls outside the
  // next interval.
  thread.last_report_ns = NowNs();
}

// --- the sleep table ---

struct SleepEntry {
  uint32_t return_address = 0;
  uint32_t requested_ms = 0;
  uint64_t calls = 0;
  uint64_t elapsed_ns = 0;
  uint64_t max_ns = 0;
};
struct SleepSum {
  uint64_t calls = 0;
  uint64_t elapsed_ns = 0;
};
// Record and ResetImage do not lock; SleepProbe and ReportGuestSleeps hold the mutex around them.
struct SleepTable {
  std::mutex mutex;
  std::array<SleepEntry, 32> entries;
  SleepSum total;
  SleepSum overflow;
  int64_t last_report_ns = NowNs();

  SleepTable() { ResetImage(); }
  // The image of a new interval: every entry free but the game's 33 ms movie sleep, which is always entry 0.
  void ResetImage() {
    entries = {};
    entries[0].return_address = 0x824822C4;
    entries[0].requested_ms = 33;
    total = {};
    overflow = {};
  }
  void Record(uint32_t return_address, uint32_t requested_ms, uint64_t elapsed) {
    // The total covers all sleeps, including those that end up in overflow.
    total.calls += 1;
    total.elapsed_ns += elapsed;
    for (SleepEntry& e : entries) {
      // Entries fill from the front and are freed only all together, so the first free one proves
      // that the pair is not stored further on. The key is the caller and the requested time: one
      // caller asking for 1 ms and 5 ms takes two entries. When all 32 are taken, a new pair is
      // counted in overflow.
      const bool free = e.return_address == 0;
      if (free || (e.return_address == return_address && e.requested_ms == requested_ms)) {
        e.return_address = return_address;
        e.requested_ms = requested_ms;
        e.calls += 1;
        e.elapsed_ns += elapsed;
        if (elapsed > e.max_ns) e.max_ns = elapsed;
        return;
      }
    }
    overflow.calls += 1;
    overflow.elapsed_ns += elapsed;
  }
};
// Returns the pointer by reference so that Sleeps can fill it and Reset can clear it, both under
// g_sleep_table_build.
SleepTable*& SleepTableSlot() {
  static SleepTable* table = nullptr;
  return table;
}
std::mutex g_sleep_table_build;
SleepTable& Sleeps() {
  std::lock_guard lock(g_sleep_table_build);
  SleepTable*& table = SleepTableSlot();
  if (!table) table = new SleepTable;
  return *table;
}

// Guarded read of a big-endian device word; false (and 0) where the guest's pointer leads nowhere readable.
bool ReadDeviceWord(uint8_t* base, uint32_t device, uint32_t offset, uint32_t* value) {
  *value = 0;
  // The sum is made in 64 bits so that it cannot wrap: device FFFFF000 with offset 33A4 ends
  // beyond 4 GiB and is refused, instead of reading near guest address 0.
  if (device == 0 || uint64_t(device) + offset + 4 > (1ull << 32)) return false;
  uint32_t raw = 0;
  if (!ziv::ReadWithoutFault(&raw, base + uint64_t(device) + offset, sizeof(raw))) return false;
  *value = __builtin_bswap32(raw);
  return true;
}

// The switch is tested before the Scope exists, so an unprofiled call reads no clock. It is tested
// once per call: a Scope that has begun is also completed if the switch changes meanwhile.
template <uint64_t kIndex>
void RunProfiled(PPCFunc* work, PPCContext& ctx, uint8_t* base) {
  if (!GuestCpuProfileEnabled() || !NativeRendererActive()) return work(ctx, base);
  Scope scope(kIndex);
  work(ctx, base);
}

}  // namespace

// Only the first character counts: "0", "00" and "0x1" are off, while "false" is on. Null and
// empty text are off.
bool SwitchTextIsOn(const char* text) { return text && text[0] != '\0' && text[0] != '0'; }

bool GuestCpuProfileEnabled() { return CpuSwitch().load(std::memory_order_relaxed); }

Scope::Scope(uint64_t index) : index_(index), start_ns_(NowNs()) {
  ThreadGuestProfile& thread = ThisThread();
  parent_ = thread.current;
  // A role function counts as graphics only when no enclosing Scope is a role too, or its time
  // would be added twice. A 10 ms role call with a 4 ms one inside adds 10 ms, not 14.
  counts_as_graphics_ = IsRole(index);
  for (Scope* s = parent_; counts_as_graphics_ && s; s = s->parent_) {
    if (IsRole(s->index_)) counts_as_graphics_ = false;
  }
  thread.current = this;
}

// A 10 ms call with a 3 ms profiled child and 2 ms of capture made directly in it has child_ns_ =
// 5 ms. It adds 10 ms inclusive, 5 ms self and, if the child captured nothing, 2 ms nested
// capture.
Scope::~Scope() {
  const int64_t end_ns = NowNs();
  const uint64_t elapsed = uint64_t(end_ns - start_ns_);
  ThreadGuestProfile& thread = ThisThread();
  GuestCpuTotals& t = thread.totals[index_];
  t.calls += 1;
  t.inclusive_ns += elapsed;
  // Child time above the elapsed time gives 0 rather than a wrapped unsigned value.
  t.self_ns += elapsed >= child_ns_ ? elapsed - child_ns_ : 0;
  t.nested_capture_ns += nested_capture_ns_;
  if (counts_as_graphics_) {
    thread.graphics.calls += 1;
    thread.graphics.wall_ns += elapsed;
    thread.graphics.nested_capture_ns += nested_capture_ns_;
  }
  thread.current = parent_;
  // Only the direct parent is charged, since the elapsed time already contains all deeper calls.
  // The report waits for the outermost Scope; otherwise the logging would count as time of the
  // calls still open, and their totals would be cleared halfway.
  if (parent_) {
    parent_->child_ns_ += elapsed;
    return;
  }
  ReportThread(thread, end_ns);
}

NestedCaptureScope::NestedCaptureScope() {
  if (!GuestCpuProfileEnabled()) return;
  // Keeps the decision made here, so the destructor lowers capture_depth exactly when this
  // constructor raised it, even if a switch changes in between.
  enabled_ = NativeRendererActive();
  if (!enabled_) return;
  ThreadGuestProfile& thread = ThisThread();
  outermost_ = thread.capture_depth == 0;
  thread.capture_depth += 1;
  if (outermost_) start_ns_ = NowNs();
}

NestedCaptureScope::~NestedCaptureScope() {
  if (!enabled_) return;
  ThreadGuestProfile& thread = ThisThread();
  thread.capture_depth -= 1;
  // An inner capture lies within the outermost one's time, so adding it as well would count it
  // twice.
  if (!outermost_) return;
  const uint64_t d = uint64_t(NowNs() - start_ns_);
  GuestCpuTotals& slot = thread.totals[kCaptureIndex];
  slot.calls += 1;
  slot.inclusive_ns += d;
  slot.self_ns += d;
  // The innermost Scope alone gets the child time, because it later charges its parent with its
  // whole elapsed time. Nested capture time is not handed up in that way, so the loop adds it to
  // each enclosing Scope.
  if (thread.current) thread.current->child_ns_ += d;
  for (Scope* s = thread.current; s; s = s->parent_) s->nested_capture_ns_ += d;
}

// Searches only the role range of the table. An address outside it still runs, just without a
// Scope, so each path calls the function exactly once.
void TimedGuestCall(uint32_t guest_address, PPCFunc* guest_function, PPCContext& ctx, uint8_t* base) {
  if (!GuestCpuProfileEnabled() || !NativeRendererActive()) return guest_function(ctx, base);
  for (uint64_t index = kFirstRoleIndex; index <= kLastRoleIndex; ++index) {
    if (kGuestCpuProfileTable[index] == guest_address) {
      Scope scope(index);
      guest_function(ctx, base);
      return;
    }
  }
  guest_function(ctx, base);
}

// Copies the table under the lock and logs after releasing it, so threads recording a sleep do not
// wait for the log. The interval test and the reset share one lock, so of two threads arriving
// together only one reports. A now_ns older than the last report gives a negative interval and
// returns too.
void ReportGuestSleeps(int64_t now_ns) {
  if (!SleepSwitch().load(std::memory_order_relaxed)) return;
  SleepTable& table = Sleeps();
  std::array<SleepEntry, 32> entries;
  SleepSum total, overflow;
  double interval_s;
  {
    std::lock_guard lock(table.mutex);
    interval_s = double(now_ns - table.last_report_ns) / 1e9;
    if (interval_s < 2.0) return;
    entries = table.entries;
    total = table.total;
    overflow = table.overflow;
    table.ResetImage();
    table.last_report_ns = now_ns;
  }
  // The movie figures need no search, because ResetImage reserves entries[0] for that caller and
  // duration.
  ZIV_INFO(ziv::log::core(),
           "native guest sleep: hook=8246A898 interval_s={:.3f} calls={} elapsed_ms={:.3f} movie33_calls={} "
           "movie33_ms={:.3f} overflow_calls={} overflow_ms={:.3f}",
           interval_s, total.calls, double(total.elapsed_ns) / 1e6, entries[0].calls,
           double(entries[0].elapsed_ns) / 1e6, overflow.calls, double(overflow.elapsed_ns) / 1e6);
  for (const SleepEntry& e : entries) {
    if (e.calls == 0) continue;
    ZIV_INFO(ziv::log::core(),
             "native guest sleep caller: return={:08X} requested_ms={} calls={} elapsed_ms={:.3f} max_ms={:.3f}",
             e.return_address, e.requested_ms, e.calls, double(e.elapsed_ns) / 1e6, double(e.max_ns) / 1e6);
  }
}

void ClockProfile::Record(uint32_t return_address, uint32_t parent_address, uint64_t tick) {
  // A start of 0 means that no interval has begun. An earlier tick moves the start back, which
  // keeps the unsigned subtractions below from wrapping.
  if (start_tick == 0 || tick < start_tick) start_tick = tick;
  calls += 1;
  bool placed = false;
  for (Entry& e : entries) {
    // Entries fill from the front, so the first one without calls ends the search and is claimed
    // for the new pair.
    if ((e.return_address == return_address && e.parent == parent_address) || e.calls == 0) {
      e.return_address = return_address;
      e.parent = parent_address;
      e.calls += 1;
      placed = true;
      break;
    }
  }
  if (!placed) overflow += 1;
  const uint64_t frequency = TickFrequency().load(std::memory_order_relaxed);
  // Without a frequency ticks cannot be turned into seconds and the division below would be by
  // zero; calls are still counted but not reported.
  if (frequency == 0) return;
  // Integer division keeps whole seconds: at 50,000,000 ticks per second, 99,999,999 ticks give 1
  // and wait, while 100,000,000 give 2 and report.
  if ((tick - start_tick) / frequency < 2) return;
  const double interval_s = double(tick - start_tick) / double(frequency);
  ZIV_INFO(ziv::log::core(), "native guest clock: hook=824680D0 interval_s={:.3f} calls={} overflow={}", interval_s,
           calls, overflow);
  for (const Entry& e : entries) {
    if (e.calls == 0) continue;
    ZIV_INFO(ziv::log::core(), "native guest clock caller: return={:08X} parent={:08X} calls={} calls_per_s={:.1f}",
             e.return_address, e.parent, e.calls, double(e.calls) / interval_s);
  }
  entries = {};
  calls = 0;
  overflow = 0;
  // The call that triggers the report is counted in the old interval, and its tick opens the new
  // one.
  start_tick = tick;
}

namespace profile_testing {
void SetClock(int64_t (*now_ns)()) { g_test_clock.store(now_ns); }
void SetGuestCpuProfile(bool on) { CpuSwitch().store(on); }
void SetSleepProfile(bool on) { SleepSwitch().store(on); }
void SetClockProfile(bool on) { ClockSwitch().store(on); }
void SetTickFrequency(uint64_t frequency) { TickFrequency().store(frequency); }
void SetTriggerPath(const char* path) {
  TriggerPath& trigger = Trigger();
  std::lock_guard lock(trigger.mutex);
  trigger.path = path ? path : "";
}
// Clears the shared sleep table, the latch, the sample counts and the profile of the calling
// thread only. The switches, clock, tick frequency and trigger path stay as set. Other threads
// must not be using the sleep table, since it is deleted here and built anew at its next use.
void Reset() {
  {
    std::lock_guard lock(g_sleep_table_build);
    delete SleepTableSlot();
    SleepTableSlot() = nullptr;
  }
  g_trigger_latch.store(false);
  g_pre_swap_samples.taken.store(0);
  g_fence_samples.taken.store(0);
  g_setter_samples.taken.store(0);
  // The new profile reads the clock for last_report_ns, so a test clock must be set before this
  // call if intervals are to start from it.
  ThisThread() = ThreadGuestProfile{};
}
ClockProfile& ThreadClockProfile() { return ThisThread().clock; }
}  // namespace profile_testing

}  // namespace aerolith::native

// --- Replacements ---

// The kept translations of the timed and probed guest functions.
PPC_EXTERN_FUNC(sub_823055A8_original);
PPC_EXTERN_FUNC(sub_82305B88_original);
PPC_EXTERN_FUNC(sub_82316958_original);
PPC_EXTERN_FUNC(sub_82319108_original);
PPC_EXTERN_FUNC(sub_821078C0_original);
PPC_EXTERN_FUNC(sub_8230F8E0_original);
PPC_EXTERN_FUNC(sub_827838D0_original);
PPC_EXTERN_FUNC(sub_82300328_original);
PPC_EXTERN_FUNC(sub_822E9E68_original);
PPC_EXTERN_FUNC(sub_82307CF8_original);
PPC_EXTERN_FUNC(sub_823103C8_original);
PPC_EXTERN_FUNC(sub_8246A898_original);
PPC_EXTERN_FUNC(sub_824680D0_original);
PPC_EXTERN_FUNC(sub_82111EC8_original);
PPC_EXTERN_FUNC(sub_820FD9A8_original);
PPC_EXTERN_FUNC(sub_820F1D10_original);

using aerolith::native::RunProfiled;

namespace {
// Supplies the kept translation as the third argument, which gives the upload the plain signature
// that RunProfiled takes.
void ConstantUpload(PPCContext& ctx, uint8_t* base) {
  aerolith::native::constant_upload::Run(ctx, base, sub_821078C0_original);
}
}  // namespace

// The template number is the function's position in the totals. It must match
// kGuestCpuProfileTable, from which ReportThread takes the address it prints.
PPC_FUNC(sub_823055A8) { RunProfiled<0>(aerolith::native::RunInstanceLod, ctx, base); }
PPC_FUNC(sub_82783948) {
  // Stands outside RunProfiled, so it sees each call whether or not the profile is on, and its
  // time is not measured. It comes first because the walk works on the same registers.
  aerolith::coop::NoteCameraProbeGroup(ctx.r4.u32, ctx.r5.u32, uint32_t(ctx.lr));
  RunProfiled<1>(aerolith::native::RunLayerWalk, ctx, base);
}
PPC_FUNC(sub_82305B88) { RunProfiled<2>(aerolith::native::object_lod::Shadow, ctx, base); }
PPC_FUNC(sub_82316958) { RunProfiled<3>(sub_82316958_original, ctx, base); }
PPC_FUNC(sub_82319108) { RunProfiled<4>(aerolith::native::RunFrustumCull, ctx, base); }
PPC_FUNC(sub_826092B8) { RunProfiled<5>(aerolith::native::RunRecordBits, ctx, base); }
PPC_FUNC(sub_821078C0) { RunProfiled<6>(ConstantUpload, ctx, base); }
PPC_FUNC(sub_8230F8E0) { RunProfiled<7>(sub_8230F8E0_original, ctx, base); }
PPC_FUNC(sub_827838D0) { RunProfiled<8>(sub_827838D0_original, ctx, base); }
PPC_FUNC(sub_82300328) { RunProfiled<9>(sub_82300328_original, ctx, base); }
PPC_FUNC(sub_822E9E68) { RunProfiled<10>(sub_822E9E68_original, ctx, base); }
PPC_FUNC(sub_82307CF8) { RunProfiled<11>(sub_82307CF8_original, ctx, base); }
PPC_FUNC(sub_823103C8) { RunProfiled<12>(sub_823103C8_original, ctx, base); }
PPC_FUNC(sub_822F5290) { RunProfiled<13>(aerolith::native::RunDrawSegments, ctx, base); }

namespace aerolith::native {
namespace {

void SleepProbe(PPCContext& ctx, uint8_t* base) {
  if (!SleepSwitch().load(std::memory_order_relaxed)) return sub_8246A898_original(ctx, base);
  // Read before the call, because the original works on the same context and may overwrite r3 and
  // lr.
  const uint32_t requested_ms = ctx.r3.u32, return_address = uint32_t(ctx.lr);
  const int64_t t0 = NowNs();
  sub_8246A898_original(ctx, base);
  const int64_t t1 = NowNs();
  {
    // The table is locked only after the sleep has ended, so other guest threads can record while
    // this one sleeps.
    SleepTable& table = Sleeps();
    std::lock_guard lock(table.mutex);
    table.Record(return_address, requested_ms, uint64_t(t1 - t0));
  }
  // Must stay outside the block above: ReportGuestSleeps locks the same mutex, which is not
  // recursive.
  ReportGuestSleeps(t1);
}

void ClockProbe(PPCContext& ctx, uint8_t* base) {
  if (!ClockSwitch().load(std::memory_order_relaxed)) return sub_824680D0_original(ctx, base);
  const uint32_t return_address = uint32_t(ctx.lr);
  sub_824680D0_original(ctx, base);
  uint32_t parent = 0;
  // Calls returning to this address are split further by a word from the stack frame; all others
  // are recorded with parent 0.
  if (return_address == 0x825667DC) {
    uint32_t raw = 0;
    // The caller's frame word; a stack pointer that leads nowhere gives parent 0 rather than a fault.
    if (ziv::ReadWithoutFault(&raw, base + uint64_t(ctx.r1.u32 + 88u), sizeof(raw))) parent = __builtin_bswap32(raw);
  }
  // The tick is r11 as the original leaves it, so this line has to follow the call.
  ThisThread().clock.Record(return_address, parent, ctx.r11.u64);
}

void PreSwapProbe(PPCContext& ctx, uint8_t* base) {
  const std::string path = TriggerPathText();
  uint32_t sample = 0;
  // TakeSample comes last because it uses up one of the 128 samples; while the path is empty or
  // the file is absent, none is spent.
  if (path.empty() || !TriggerSeen(path) || (sample = TakeSample(g_pre_swap_samples)) == 0) {
    return sub_82111EC8_original(ctx, base);
  }
  const uint32_t return_address = uint32_t(ctx.lr), device = ctx.r3.u32;
  static constexpr uint32_t kOffsets[4] = {0x33A4, 0x3490, 0x2A14, 0x3B1C};
  uint32_t words[4];
  uint32_t valid_mask = 0;
  for (int i = 0; i < 4; ++i) {
    // Bit i tells whether words[i] could be read, which separates a real 0 from the 0 stored on
    // failure: a mask of B means that the third word is missing. Reading before the original runs
    // shows the state at entry and keeps the reads out of elapsed_ms.
    if (ReadDeviceWord(base, device, kOffsets[i], &words[i])) valid_mask |= 1u << i;
  }
  const int64_t t0 = NowNs();
  sub_82111EC8_original(ctx, base);
  const double elapsed_ms = double(NowNs() - t0) / 1e6;
  ZIV_INFO(ziv::log::core(),
           "native present interval pre-swap: sample={} return={:08X} dev={:08X} interval={:08X} gate={:08X} "
           "writeback={:08X} counter={} valid_mask={:X} elapsed_ms={:.6f}",
           sample, return_address, device, words[0], words[1], words[2], words[3], valid_mask, elapsed_ms);
}

void FenceProbe(PPCContext& ctx, uint8_t* base) {
  const std::string path = TriggerPathText();
  const uint32_t return_address = uint32_t(ctx.lr);
  // One unsigned comparison checks both bounds: return addresses 82112050 to 8211274F pass, and a
  // lower one wraps to a large value and fails.
  const bool from_swap = return_address - 0x82112050u < 0x700u;
  uint32_t sample = 0;
  // The caller test comes before TriggerSeen, so calls from elsewhere cause no file query and use
  // no sample.
  if (path.empty() || !from_swap || !TriggerSeen(path) || (sample = TakeSample(g_fence_samples)) == 0) {
    return sub_820FD9A8_original(ctx, base);
  }
  const uint32_t device = ctx.r3.u32, request = ctx.r4.u32, reason = ctx.r5.u32;
  const int64_t t0 = NowNs();
  sub_820FD9A8_original(ctx, base);
  const double elapsed_ms = double(NowNs() - t0) / 1e6;
  ZIV_INFO(ziv::log::core(),
           "native present interval fence: sample={} return={:08X} dev={:08X} request={:08X} reason={} "
           "elapsed_ms={:.6f}",
           sample, return_address, device, request, reason, elapsed_ms);
}

void SetterProbe(PPCContext& ctx, uint8_t* base) {
  uint32_t sample = 0;
  // Needs a trigger path but does not wait for the file to exist, so the first 8 calls are logged
  // even before the other two probes start.
  if (TriggerPathText().empty() || (sample = TakeSample(g_setter_samples)) == 0) {
    return sub_820F1D10_original(ctx, base);
  }
  const uint32_t return_address = uint32_t(ctx.lr), device = ctx.r3.u32, interval = ctx.r4.u32;
  sub_820F1D10_original(ctx, base);
  ZIV_INFO(ziv::log::core(), "native present interval setter: sample={} return={:08X} dev={:08X} interval={:08X}",
           sample, return_address, device, interval);
}

}  // namespace
}  // namespace aerolith::native

PPC_FUNC(sub_8246A898) { aerolith::native::SleepProbe(ctx, base); }
PPC_FUNC(sub_824680D0) { aerolith::native::ClockProbe(ctx, base); }
PPC_FUNC(sub_82111EC8) { aerolith::native::PreSwapProbe(ctx, base); }
PPC_FUNC(sub_820FD9A8) { aerolith::native::FenceProbe(ctx, base); }
PPC_FUNC(sub_820F1D10) { aerolith::native::SetterProbe(ctx, base); }
