// The guest rules translated code is written with, against plain host code doing the same work in the same run:
// memory access (address rule and byte swap), rotates, indirect calls through the table, and the global critical
// region under 1 to 8 contending threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kData = 0x40000000;
constexpr uint32_t kWords = 4096;

uint8_t* Base() {
  static ziv::Runtime* runtime = [] {
    static const PPCFuncMapping table[] = {{0, nullptr}};
    static const PPCImageInfo image = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, table, {}};
    auto* rt = new ziv::Runtime();
    rt->Setup(image, {});
    return rt;
  }();
  return runtime->memory().virtual_membase();
}

// --- memory ---

// Guest addresses come from a register, as in translated code. The loops of a guest/host pair are aligned alike:
// on this machine a loop that happens to straddle a fetch boundary runs at half speed, which would measure the
// linker's layout rather than the rule.
[[gnu::optimize("align-loops=64")]] void BM_GuestLoadWord(benchmark::State& state) {
  uint8_t* base = Base();
  for (uint32_t i = 0; i < kWords; ++i) ppc_store_u32(base, kData + 4 * i, i * 2654435761u);
  volatile uint32_t from_register = kData;
  for (auto _ : state) {
    const uint32_t src = from_register;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) sum += ppc_load_u32(base, src + 4 * i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
// The host baselines are kept scalar and address their buffer by the same 32-bit offsets as the guest loop:
// translated code makes one access per guest access at a 32-bit address, so a guest load is measured against one
// host load of the same word, and any cost of the address rule shows as the difference.
[[gnu::optimize("no-tree-vectorize", "align-loops=64")]] void BM_HostLoadWordSwapped(benchmark::State& state) {
  std::vector<uint8_t> bytes(kWords * 4 + 16);
  for (uint32_t i = 0; i < kWords; ++i) {
    const uint32_t w = __builtin_bswap32(i * 2654435761u);
    std::memcpy(&bytes[4 * i], &w, 4);
  }
  uint8_t* host = bytes.data();
  volatile uint32_t from_register = 0;
  for (auto _ : state) {
    const uint32_t src = from_register;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
      uint32_t w;
      std::memcpy(&w, host + uint32_t(src + 4 * i), 4);
      sum += __builtin_bswap32(w);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
// The same sum as host code writes it for its own array: a 64-bit pointer and scaled index, no 32-bit offset to
// wrap, so this loop and the guest one are different machine code and the guest row's cost over this one is the
// whole cost of the address rule and the byte order.
[[gnu::optimize("no-tree-vectorize", "align-loops=64")]] void BM_HostLoadWordNative(benchmark::State& state) {
  std::vector<uint32_t> words(kWords);
  for (uint32_t i = 0; i < kWords; ++i) words[i] = __builtin_bswap32(i * 2654435761u);
  const uint32_t* volatile from_register = words.data();
  for (auto _ : state) {
    const uint32_t* src = from_register;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) sum += __builtin_bswap32(src[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
[[gnu::optimize("align-loops=64")]] void BM_GuestCopyWords(benchmark::State& state) {
  uint8_t* base = Base();
  volatile uint32_t from_register = kData;
  for (auto _ : state) {
    const uint32_t src = from_register, dst = src + kWords * 4;
    for (uint32_t i = 0; i < kWords; ++i) ppc_store_u32(base, dst + 4 * i, ppc_load_u32(base, src + 4 * i) + 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
[[gnu::optimize("no-tree-vectorize", "align-loops=64")]] void BM_HostCopyWordsSwapped(benchmark::State& state) {
  std::vector<uint32_t> src(kWords, 7), dst(kWords);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) dst[i] = __builtin_bswap32(__builtin_bswap32(src[i]) + 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}

// --- rotates ---

std::vector<uint64_t> RotateInput() {
  std::vector<uint64_t> v(kWords);
  for (uint32_t i = 0; i < kWords; ++i) v[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  return v;
}
void BM_GuestRotateMask(benchmark::State& state) {
  auto v = RotateInput();
  for (auto _ : state) {
    uint64_t acc = 0;
    // slwi 4, clrlwi 16, rotlwi 8, and a wrapping mask
    for (uint64_t x : v) acc += ppc_rlwinm(x, 4, 0, 27) ^ ppc_rlwinm(x, 0, 16, 31) ^ ppc_rlwinm(x, 8, 0, 31) ^ ppc_rlwinm(x, 0, 28, 26);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kWords * 4);
}
void BM_HostRotateMask(benchmark::State& state) {
  auto v = RotateInput();
  for (auto _ : state) {
    uint64_t acc = 0;
    for (uint64_t x : v) {
      uint32_t w = uint32_t(x);
      acc += uint64_t(w << 4 & 0xFFFFFFF0u) ^ uint64_t(w & 0xFFFF) ^ uint64_t(std::rotl(w, 8)) ^
             ((uint64_t(w) << 32 | w) & ~0x10ull);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kWords * 4);
}

// --- indirect calls ---

PPC_FUNC(Callee) { ctx.r3.u64 = ctx.r3.u64 + 1; }

void BM_GuestIndirectCallHit(benchmark::State& state) {
  uint8_t* base = Base();
  PPCFunc* f = Callee;
  std::memcpy(base + 0x829E0000 + 2 * (0x82100000 - 0x820F0000), &f, sizeof(f));
  PPCContext ctx{};
  volatile uint32_t target = 0x82100000;
  for (auto _ : state) {
    ppc_call_indirect(ctx, base, target);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
void BM_GuestIndirectCallMiss(benchmark::State& state) {
  uint8_t* base = Base();
  PPCContext ctx{};
  volatile uint32_t target = 0x10000000;  // outside the table: the resolver answers
  for (auto _ : state) {
    ppc_call_indirect(ctx, base, target);
    benchmark::DoNotOptimize(ctx.missed_target);
  }
}
void BM_HostFunctionPointerCall(benchmark::State& state) {
  uint8_t* base = Base();
  PPCContext ctx{};
  PPCFunc* volatile f = Callee;
  for (auto _ : state) {
    f(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

// --- the global critical region and reservations ---

void BM_GuestCriticalRegion(benchmark::State& state) {
  uint8_t* base = Base();
  PPCContext ctx{};
  ctx.msr = kHostContextMsr;
  for (auto _ : state) {
    ppc_mtmsrd_enter(ctx, 0);
    ppc_store_u32(base, kData, ppc_load_u32(base, kData) + 1);
    ppc_mtmsrd_leave(ctx, 0x8000);
  }
}
void BM_HostMutexRegion(benchmark::State& state) {
  static std::mutex mutex;
  static uint32_t counter = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    ++counter;
  }
}
// What separates the two above: the guest's word lies in guest memory, on a line of its own, where the host
// counter shares the mutex's line; and the runtime's mutex is recursive. The two instances take those apart.
template <typename Mutex>
void BM_HostRegionDataOwnLine(benchmark::State& state) {
  static Mutex mutex;
  alignas(64) static uint32_t counter[16] = {};
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    ++counter[0];
  }
}
void BM_GuestReservationIncrement(benchmark::State& state) {
  uint8_t* base = Base();
  PPCContext ctx{};
  for (auto _ : state) {
    do {
      ctx.r4.u64 = ppc_lwarx(ctx, base, kData + 64) + 1;
    } while (!ppc_stwcx(ctx, base, kData + 64, ctx.r4.u32));
  }
}
void BM_HostAtomicIncrement(benchmark::State& state) {
  static std::atomic<uint32_t> counter{0};
  for (auto _ : state) counter.fetch_add(1);
}

}  // namespace

BENCHMARK(BM_GuestLoadWord);
BENCHMARK(BM_HostLoadWordSwapped);
BENCHMARK(BM_HostLoadWordNative);
BENCHMARK(BM_GuestCopyWords);
BENCHMARK(BM_HostCopyWordsSwapped);
BENCHMARK(BM_GuestRotateMask);
BENCHMARK(BM_HostRotateMask);
BENCHMARK(BM_GuestIndirectCallHit);
BENCHMARK(BM_GuestIndirectCallMiss);
BENCHMARK(BM_HostFunctionPointerCall);
BENCHMARK(BM_GuestCriticalRegion)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostMutexRegion)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HostRegionDataOwnLine, std::mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HostRegionDataOwnLine, std::recursive_mutex)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_GuestReservationIncrement)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostAtomicIncrement)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
