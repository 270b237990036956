/*
 * Two guest functions are replaced here so that 30 Hz scheduler objects in guest memory run at the
 * native pacing target. Both replacements work on a host copy of the object: the copy is checked,
 * its period field is recomputed, and eight bytes go back to the guest. The render constructor is
 * patched after the original has filled the object in, the simulation scheduler before the
 * original uses it. The second replacement also stores the object addresses in two atomics, from
 * which an optional log thread reads to compare guest time with wall time.
 */
#include "native_renderer/front_end/guest_render_scheduler.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "fatal_error.h"
#include "base/fault_free_read.h"
#include "native_renderer/front_end/native_bridge.h"

ZIV_DEFINE_FLAG_BOOL(kx_native_guest_render_scheduler, true, "Aerolith Native",
                     "Apply the native FPS target to the confirmed variable-step guest render scheduler (experimental)");
ZIV_DEFINE_FLAG_BOOL(kx_native_guest_sim_scheduler, false, "Aerolith Native",
                     "Experimental: also run the fixed-step guest SIM scheduler at the native FPS target (31-240); "
                     "changes the simulation timestep");
ZIV_DEFINE_FLAG_BOOL(kx_native_guest_scheduler_log, false, "Aerolith Native",
                     "Log the SIM and render schedulers' update count and accumulated game time against wall time "
                     "every 10 s");

// The kept translations come with the title's generated code; a build without them does not link.
PPC_EXTERN_FUNC(sub_82166178_original);
PPC_EXTERN_FUNC(sub_82720590_original);

namespace aerolith::native {
namespace {

std::atomic<uint32_t> g_sim_scheduler{0};
std::atomic<uint32_t> g_render_scheduler{0};

uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Four fields must match before a period may be changed; 0x41F00000 is 30.0 as single-precision
// bits. Because the stored period must still be the original one, an object that has already been
// patched fails here and is left alone.
bool Confirmed(const uint8_t* copy, uint32_t class_word, uint32_t mode) {
  return Be32(copy + 0x00) == class_word && Be32(copy + 0x34) == mode && Be32(copy + 0x3C) == 0x41F00000u &&
         Be64(copy + 0x48) == kOriginalSchedulerPeriodNs;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

void SleepUntilNs(uint64_t deadline) {
  timespec ts{time_t(deadline / 1'000'000'000ull), long(deadline % 1'000'000'000ull)};
  // The deadline is absolute, so a sleep cut short by a signal resumes without lengthening the
  // wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

void LogSchedulers(uint8_t* base) { RunSchedulerLog(base, {&NowNs, &SleepUntilNs}, UINT64_MAX); }

}  // namespace

uint64_t SchedulerPeriod(const uint8_t* copy) { return Be64(copy + 0x48); }

void RunSchedulerLog(uint8_t* base, const SchedulerLogClock& clock, uint64_t passes) {
  uint64_t previous_tick = clock.now();
  // The last reading per scheduler. Both fields at zero mean there is no baseline yet.
  struct Sample {
    uint64_t game_time = 0;
    uint32_t updates = 0;
  } samples[2];
  for (uint64_t pass = 0; pass < passes; ++pass) {
    clock.sleep_until(clock.now() + 10'000'000'000ull);
    const uint64_t now = clock.now();
    // Wall time is measured, not assumed to be 10 s, because a wait may end late.
    const double wall = double(now - previous_tick) / 1e9;
    const char* names[2] = {"sim", "render"};
    const uint32_t objects[2] = {g_sim_scheduler.load(), g_render_scheduler.load()};
    for (int i = 0; i < 2; ++i) {
      uint8_t copy[136];
      if (!objects[i] || !ziv::ReadWithoutFault(copy, base + objects[i], sizeof(copy))) continue;
      const uint64_t period = Be64(copy + 0x48), game_time = Be64(copy + 0x50);
      const uint32_t updates = Be32(copy + 0x80);
      // The first reading with non-zero counters just sets the baseline; rates need two. 300 more
      // updates and 10,000,000,000 ns more game time over 10 s print as 30.0 and 1.0000. Unsigned
      // subtraction keeps the update difference right when the 32-bit counter wraps.
      if (samples[i].game_time || samples[i].updates) {
        ZIV_INFO(ziv::log::core(), "guest scheduler {}: period_ns={} updates/s={:.1f} game_time/wall={:.4f}", names[i],
                 period, double(updates - samples[i].updates) / wall,
                 double(game_time - samples[i].game_time) / 1e9 / wall);
      }
      samples[i] = {game_time, updates};
    }
    previous_tick = now;
  }
}

bool ComputeRenderPeriod(uint8_t* copy, int32_t target) {
  if (target < 0 || !Confirmed(copy, kRenderSchedulerClass, 1)) return false;
  // Target 0 means unlocked and gives a 1 ms period.
  uint64_t period = 1'000'000;
  if (target != 0) {
    const uint32_t c = uint32_t(std::clamp(target, 10, 1000));
    // The division rounds up: 60 gives 1,000,000,059 / 60 = 16,666,667 ns. Target 30 gives
    // 33,333,334, the original period, so nothing is written.
    period = uint32_t(c + 999'999'999u) / c;
  }
  if (period == kOriginalSchedulerPeriodNs) return false;
  PutBe64(copy + 0x48, period);
  return true;
}

bool ComputeSimPeriod(uint8_t* copy, int32_t target) {
  // The simulation accepts no unlocked target and no clamping: outside 31 to 240 the period stays
  // as it was. 240 gives 4,166,667 ns.
  if (target < 31 || target > 240 || !Confirmed(copy, kSimSchedulerClass, 0)) return false;
  PutBe64(copy + 0x48, uint32_t(uint32_t(target) + 999'999'999u) / uint32_t(target));
  return true;
}

}  // namespace aerolith::native

using namespace aerolith::native;

PPC_FUNC(sub_82166178) {
  // Taken before the call, since the original may change r3; the check below demands that it
  // returns the same object.
  const uint32_t object = ctx.r3.u32;
  sub_82166178_original(ctx, base);
  // 0xFFFFFF50 + 176 is exactly 2^32, so the whole copy lies inside the 32-bit guest address
  // range.
  if (!NativeRendererActive() || object == 0 || object > 0xFFFFFF50u || !base || !FLAGS_kx_native_guest_render_scheduler ||
      ctx.r3.u32 != object) {
    return;
  }
  uint8_t copy[kSchedulerCopyBytes];
  if (!ziv::ReadWithoutFault(copy, base + object, sizeof(copy))) {
    ZIV_WARN(ziv::log::core(), "native guest render scheduler: constructor read failed; original period preserved");
    return;
  }
  const int32_t target = ziv::cvar::Query<int>("kx_native_fps_limit");
  if (!ComputeRenderPeriod(copy, target)) return;
  // The period alone is written back, so the guest's other fields are not overwritten with copied
  // values.
  std::memcpy(base + object + 0x48, copy + 0x48, 8);
  ZIV_INFO(ziv::log::core(),
           "native guest render scheduler: object={:08X} mode=1 target={} original_period_ns=33333334 period_ns={} "
           "delta_source=game_elapsed_time",
           object, target, SchedulerPeriod(copy));
}

PPC_FUNC(sub_82720590) {
  const uint32_t object = ctx.r3.u32;
  uint8_t copy[kSchedulerCopyBytes];
  if (object >= 1 && object <= 0xFFFFFF50u && base && NativeRendererActive() &&
      ziv::ReadWithoutFault(copy, base + object, sizeof(copy))) {
    uint32_t class_word;
    std::memcpy(&class_word, copy, 4);
    class_word = __builtin_bswap32(class_word);
    if (class_word == kSimSchedulerClass) {
      // Recorded even when the simulation flag is off, because the log needs the address.
      g_sim_scheduler.exchange(object);
      const int32_t target = ziv::cvar::Query<int>("kx_native_fps_limit");
      if (FLAGS_kx_native_guest_sim_scheduler && ComputeSimPeriod(copy, target)) {
        // Must come before the original runs below, so that this very call works with the new
        // period.
        std::memcpy(base + object + 0x48, copy + 0x48, 8);
        ZIV_INFO(ziv::log::core(),
                 "native guest sim scheduler (experimental): object={:08X} mode=0 target={} original_period_ns=33333334 "
                 "period_ns={} timestep=period",
                 object, target, SchedulerPeriod(copy));
      }
    } else if (class_word == kRenderSchedulerClass) {
      g_render_scheduler.exchange(object);
    }
    if (FLAGS_kx_native_guest_scheduler_log) {
      // The log thread starts once, at the first readable object of whatever class, and is
      // detached because its loop does not end.
      static std::once_flag once;
      std::call_once(once, [base] {
        try {
          std::thread(LogSchedulers, base).detach();
        } catch (const std::system_error&) {
          aerolith::FatalError("native guest scheduler log: the log thread could not be started");
        }
      });
    }
  }
  sub_82720590_original(ctx, base);
}
