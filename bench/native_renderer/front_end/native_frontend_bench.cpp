// The native front end's hot paths, each against its baseline in the same run:
// - the sync-only PM4 consumer walking a ring of draw streams, against a plain read of the same dwords;
// - the DrawVertices replacement (host-side submission, or the game's own code), against a direct call of the
//   game's kept translation;
// - vertical-blank lateness against the guest-tick deadline at 60 and 2000 Hz, against a plain absolute sleep.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/threading.h"
#include "guest_device.h"
#include "native_renderer/front_end/draw_submission.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/front_end/native_hooks.h"
#include "native_renderer/front_end/vblank_pacing.h"

PPC_EXTERN_FUNC(sub_820FBBF8_original);

namespace {

using namespace aerolith::native;

constexpr uint32_t kDevice = test_title::device::kDevice;
constexpr uint32_t kRingVirtual = 0xA0100000;
constexpr uint32_t kRingDwords = 16384;

void Put32(uint8_t* base, uint32_t a, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(base + a, &v, 4);
}
void Put64(uint8_t* base, uint32_t a, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(base + a, &v, 8);
}
uint32_t Get32(const uint8_t* base, uint32_t a) {
  uint32_t v;
  std::memcpy(&v, base + a, 4);
  return __builtin_bswap32(v);
}

// A device with a frame's typical pending state: a few constant groups, fetch constants and render state.
void DirtyDevice(uint8_t* base) {
  Put64(base, kDevice + 0x00, 0xF000000000000000ull);
  Put64(base, kDevice + 0x08, 0xC000000000000000ull);
  Put64(base, kDevice + 0x10, (1ull << 43) | (1ull << 42) | 0xC03);
  Put64(base, kDevice + 0x18, (1ull << 59) | (3ull << 37) | (1ull << 22));
  Put64(base, kDevice + 0x20, 3ull << 36);
}

struct GuestWorld {
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
  GuestWorld() {
    memory.Initialize();
    base = memory.virtual_membase();
    std::memset(base + kDevice, 0, 0x5700);
  }
  void ResetRing() {
    Put32(base, kDevice + 0x28, kRingVirtual - 4);
    Put32(base, kDevice + 0x2C, kRingVirtual + 4 * kRingDwords - 0x100);
    Put32(base, kDevice + 0x30, kRingVirtual + 4 * kRingDwords - 0x200);
  }
};

// Fills the ring with draw streams as the submission writes them, plus the game's fence words, until full.
uint32_t FillRingWithDraws(GuestWorld& world) {
  NativeRendererMode.store(1);
  world.ResetRing();
  PPCContext ctx{};
  for (;;) {
    DirtyDevice(world.base);
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 3;
    if (!TryNativeDrawSubmission(ctx, world.base, false)) break;
  }
  NativeRendererMode.store(0);
  return (Get32(world.base, kDevice + 0x28) + 4 - kRingVirtual) / 4;
}

void Pm4ConsumerWalk(benchmark::State& state) {
  GuestWorld world;
  const uint32_t dwords = FillRingWithDraws(world);
  D3D12NativeGraphicsSystem gs(0);
  gs.AttachMemory(&world.memory);
  gs.set_running(true);
  for (auto _ : state) {
    gs.ExecuteBuffer(kRingVirtual & 0x1FFFFFFF, dwords, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * dwords);
  state.counters["dwords"] = dwords;
}
BENCHMARK(Pm4ConsumerWalk);

// The baseline: every dword of the same ring loaded and byte-swapped once.
void Pm4PlainRead(benchmark::State& state) {
  GuestWorld world;
  const uint32_t dwords = FillRingWithDraws(world);
  const auto* ring = reinterpret_cast<const uint32_t*>(world.memory.physical_membase() + (kRingVirtual & 0x1FFFFFFF));
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < dwords; ++i) sum += __builtin_bswap32(ring[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * dwords);
}
BENCHMARK(Pm4PlainRead);

// Register writes below the render state go through the register rules one by one (plain registers: no scratch,
// coherency or gamma-ramp side effect).
void Pm4ConsumerRegisterWrites(benchmark::State& state) {
  GuestWorld world;
  auto* ring = reinterpret_cast<uint32_t*>(world.memory.physical_membase() + 0x00100000);
  uint32_t n = 0;
  while (n + 9 <= kRingDwords) {
    ring[n++] = __builtin_bswap32(0x00070100);  // eight registers from 0x0100
    for (int k = 0; k < 8; ++k) ring[n++] = __builtin_bswap32(uint32_t(k));
  }
  D3D12NativeGraphicsSystem gs(0);
  gs.AttachMemory(&world.memory);
  gs.set_running(true);
  for (auto _ : state) {
    gs.ExecuteBuffer(0x00100000, n, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(Pm4ConsumerRegisterWrites);

// One draw through the replacement: with the native renderer active the host writes the stream (and the interim
// renderer notes the call); inactive, the replacement runs the game's code after the capture check.
void DrawReplacement(benchmark::State& state) {
  GuestWorld world;
  NativeRendererMode.store(int32_t(state.range(0)));
  PPCContext ctx{};
  uint64_t n = 0;
  for (auto _ : state) {
    if ((n++ & 1023) == 0) world.ResetRing();
    Put64(world.base, kDevice + 0x10, 0xC00);  // two render-state registers pending
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 3;
    sub_820FBBF8(ctx, world.base);
  }
  NativeRendererMode.store(0);
  state.SetLabel(state.range(0) ? "native renderer active" : "native renderer off");
}
BENCHMARK(DrawReplacement)->Arg(0)->Arg(1);

// The host-side submission alone (what the replacement does in place of the game's code).
void DrawSubmissionOnly(benchmark::State& state) {
  GuestWorld world;
  NativeRendererMode.store(1);
  PPCContext ctx{};
  uint64_t n = 0;
  for (auto _ : state) {
    if ((n++ & 1023) == 0) world.ResetRing();
    Put64(world.base, kDevice + 0x10, 0xC00);
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 3;
    benchmark::DoNotOptimize(TryNativeDrawSubmission(ctx, world.base, false));
  }
  NativeRendererMode.store(0);
}
BENCHMARK(DrawSubmissionOnly);

void DrawKeptTranslationDirect(benchmark::State& state) {
  GuestWorld world;
  PPCContext ctx{};
  uint64_t n = 0;
  for (auto _ : state) {
    if ((n++ & 1023) == 0) world.ResetRing();
    Put64(world.base, kDevice + 0x10, 0xC00);
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 3;
    sub_820FBBF8_original(ctx, world.base);
  }
}
BENCHMARK(DrawKeptTranslationDirect);

struct Lateness {
  std::vector<double> us;
  void Report(benchmark::State& state) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    state.counters["blanks"] = double(us.size());
    state.counters["late_mean_us"] = us.empty() ? 0 : sum / double(us.size());
    state.counters["late_p99_us"] = us.empty() ? 0 : us[size_t(double(us.size() - 1) * 0.99)];
    state.counters["late_max_us"] = us.empty() ? 0 : us.back();
  }
};

// Half a second of blanks on the real guest clock; the lateness of each blank past its deadline.
void VblankPacing(benchmark::State& state) {
  const int32_t hz = int32_t(state.range(0));
  const uint64_t frequency = ziv::chrono::Clock::guest_tick_frequency();
  for (auto _ : state) {
    Lateness late;
    VblankPacer* self = nullptr;
    PacingClock clock{frequency, &ziv::chrono::Clock::QueryGuestTickCount, &ziv::thread::Sleep,
                      &ziv::thread::MaybeYield, &ziv::thread::Pause};
    VblankPacer pacer(
        clock, [hz] { return PacingInputs{hz / 2, false, 1000}; },
        [&] {
          const uint64_t now = ziv::chrono::Clock::QueryGuestTickCount();
          late.us.push_back(double(now - self->deadline()) * 1e6 / double(frequency));
        },
        [] { return 60u; });
    self = &pacer;
    pacer.Start();
    const uint64_t end = ziv::chrono::Clock::QueryGuestTickCount() + frequency / 2;
    while (ziv::chrono::Clock::QueryGuestTickCount() < end) pacer.Pass();
    late.Report(state);
  }
}
BENCHMARK(VblankPacing)->Arg(60)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The baseline: an absolute monotonic sleep to each deadline, nothing else.
void VblankPlainSleep(benchmark::State& state) {
  const uint64_t period_ns = 1'000'000'000ull / uint64_t(state.range(0));
  for (auto _ : state) {
    Lateness late;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t deadline = uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
    const uint64_t end = deadline + 500'000'000ull;
    while (deadline < end) {
      deadline += period_ns;
      timespec ts{time_t(deadline / 1'000'000'000ull), long(deadline % 1'000'000'000ull)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &now);
      late.us.push_back(double(uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec) - deadline) / 1000.0);
    }
    late.Report(state);
  }
}
BENCHMARK(VblankPlainSleep)->Arg(60)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
