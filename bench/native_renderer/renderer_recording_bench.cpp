// The cost of recording one draw on a guest thread: the DrawVertices replacement (host-side submission off, so
// the game's kept translation runs) → the Renderer's recorder → EndCmd, with the recording worker replaying into
// a device side that does nothing. Reported per draw as p50 and p99 with 1 and 4 recording threads, and as heap
// allocations per frame (a frame is 64 draws of thread 0 and its swap). The baseline copies the same device-block
// bytes with memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/memory.h"
#include "cpu/ppc/guest_abi.h"
#include "cvar/cvar.h"
#include "guest_device.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "null_replay_target.h"

PPC_EXTERN_FUNC(sub_820FBBF8);

#include "allocation_counter.h"

namespace {

using namespace aerolith::native;
constexpr uint32_t kDevice = test_title::device::kDevice;
constexpr int kDrawsPerFrame = 64;

using NullTarget = aerolith::test::NullReplayTarget;

ziv::memory::Memory& GuestMemory() {
  static ziv::memory::Memory memory;
  static const bool ready = memory.Initialize();
  (void)ready;
  return memory;
}

uint64_t Percentile(std::vector<uint64_t>& samples, double p) {
  if (samples.empty()) return 0;
  const size_t k = size_t(p * double(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + k, samples.end());
  return samples[k];
}

void PutBe32(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(base + address, &value, 4);
}

// Gives the device a vertex declaration of one element on stream 0 (stride 32, 4 KiB buffer), or takes it away.
void DeclareOneStream(uint8_t* base, bool on) {
  constexpr uint32_t kDeclaration = kDevice + 0x5800, kObject = kDevice + 0x5900, kVertices = 0x00700000;
  PutBe32(base, kDevice + 11536, on ? kDeclaration : 0);
  PutBe32(base, kDeclaration + 24, 1);
  PutBe32(base, kDeclaration + 52, 0);
  PutBe32(base, kDevice + 1784, kVertices);
  PutBe32(base, kDevice + 1788, 0x1000);
  base[kDevice + 12256] = 8;
  PutBe32(base, kDevice + 12188, kObject);
  PutBe32(base, kObject + 24, 0xA0000000u | kVertices);
  PutBe32(base, kObject + 28, 0x1000);
}

// with_replacement: through the game's DrawVertices replacement; else the recorder is called directly.
// with_stream: the draws use one vertex stream, so each plans it (an unchanged buffer after the first draw).
void DrawRecording(benchmark::State& state, bool with_replacement, bool with_stream = false) {
  uint8_t* base = GuestMemory().virtual_membase();
  if (state.thread_index() == 0) {
    DeclareOneStream(base, with_stream);
    setenv("KX_NATIVE_XDK_DRAW_SUBMISSION", "0", 1);  // read once, at the first replacement
    ziv::cvar::SetFlagByName("kx_native_worker", "true");
    ziv::cvar::SetFlagByName("kx_native_worker_lag", "true");
    NativeRendererMode.store(1);
    Renderer::ReplaceInstanceForTesting();
    Renderer::Get().SetReplayTarget(std::make_unique<NullTarget>());
    NoteGuestDevice(kDevice);
  }
  std::vector<uint64_t> samples;
  samples.reserve(1 << 22);
  PPCContext ctx{};
  uint64_t draws = 0, frames = 0, allocations = 0;
  bool counting = false;
  for (auto _ : state) {
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 3;
    const int64_t t0 = GetSteadyNs();
    if (with_replacement) {
      sub_820FBBF8(ctx, base);
    } else {
      Renderer::Get().DrawVertices(base, 4, 0, 3);
    }
    const int64_t t1 = GetSteadyNs();
    if (samples.size() < samples.capacity()) samples.push_back(uint64_t(t1 - t0));
    if (state.thread_index() == 0 && ++draws % kDrawsPerFrame == 0) {
      Renderer::Get().OnSwap(base, 0, ++frames);
      // Steady state from the 16th frame: the batch pool, the byte vectors and the packet blocks have grown.
      if (frames == 16) {
        counting = true;
        allocations = g_allocations.load();
      }
    }
  }
  if (state.thread_index() == 0) {
    if (counting) {
      state.counters["allocs_per_frame"] = double(g_allocations.load() - allocations) / double(frames - 16 + 1e-9);
    }
    NativeRendererMode.store(0);
  }
  state.counters["p50_ns"] = benchmark::Counter(double(Percentile(samples, 0.5)), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(double(Percentile(samples, 0.99)), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_DrawRecording(benchmark::State& state) { DrawRecording(state, true); }
BENCHMARK(BM_DrawRecording)->Threads(1)->Threads(4)->UseRealTime()->Iterations(200000);
void BM_RecorderOnly(benchmark::State& state) { DrawRecording(state, false); }
BENCHMARK(BM_RecorderOnly)->Threads(1)->Threads(4)->UseRealTime()->Iterations(200000);
void BM_RecorderWithOneStream(benchmark::State& state) { DrawRecording(state, false, true); }
BENCHMARK(BM_RecorderWithOneStream)->Threads(1)->Threads(4)->UseRealTime()->Iterations(200000);

// Baseline: the device-block bytes a draw copies, with plain memcpy.
void BM_BaselineMemcpyOfADrawsBytes(benchmark::State& state) {
  const uint8_t* base = GuestMemory().virtual_membase();
  std::vector<uint8_t> bytes(2048);
  const uint32_t spans[5][2] = {{0, 8}, {1664, 128}, {10240, 464}, {11532, 8}, {12152, 288}};
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& s : spans) {
      std::memcpy(bytes.data() + n, base + kDevice + s[0], s[1]);
      n += s[1];
    }
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineMemcpyOfADrawsBytes);

}  // namespace
