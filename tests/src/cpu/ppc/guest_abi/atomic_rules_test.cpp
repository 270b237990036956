// Reservations and interrupt-disabling regions under real host threads, and the machine-state reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace {

constexpr uint32_t kCounter = 0x70000100;
constexpr int kThreads = 8;
constexpr int kIterations = 20000;

// The game's interlocked increment: lwarx, addi, stwcx., bne back.
PPC_FUNC(AtomicIncrement) {
retry:
  ctx.r4.u64 = ppc_lwarx(ctx, base, ctx.r3.u32);
  ctx.r4.u64 = ctx.r4.u64 + 1;
  ppc_stwcx(ctx, base, ctx.r3.u32, ctx.r4.u32);
  if (!ctx.cr0.eq) goto retry;
}

// A plain increment inside two nested regions entered with mtmsrd r13, 1 and left with mtmsrd r12, 1. Reports
// mfmsr inside the region in r5.
PPC_FUNC(LockedIncrement) {
  ppc_mtmsrd_enter(ctx, ctx.r13.u32);
  ppc_mtmsrd_enter(ctx, ctx.r13.u32);
  ppc_fence();
  ctx.r5.u64 = ppc_read_msr();
  ctx.r4.u64 = ppc_load_u32(base, ctx.r3.u32);
  ctx.r4.u64 = ctx.r4.u64 + 1;
  ppc_store_u32(base, ctx.r3.u32, ctx.r4.u32);
  ppc_mtmsrd_leave(ctx, ctx.r12.u32);
  ppc_mtmsrd_leave(ctx, ctx.r12.u32);
}

class GuestThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
  }
  // Runs f kIterations times on each of kThreads host threads, each with its own record.
  void RunOnThreads(PPCFunc* f) {
    ppc_store_u32(base, kCounter, 0);
    std::vector<std::thread> threads;
    std::vector<uint64_t> inside(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        PPCContext ctx{};
        ctx.msr = kHostContextMsr;
        for (int i = 0; i < kIterations; ++i) {
          ctx.r3.u64 = kCounter;
          ctx.r13.u64 = 0x8000;
          ctx.r12.u64 = 0x8000;
          f(ctx, base);
          inside[t] |= ctx.r5.u64;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (uint64_t msr : inside) inside_msr |= msr;
  }
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
  uint64_t inside_msr = 0;
};

TEST_F(GuestThreads, ReservationLoopsLoseNoIncrement) {
  RunOnThreads(AtomicIncrement);
  EXPECT_EQ(ppc_load_u32(base, kCounter), uint32_t(kThreads * kIterations));
}

TEST_F(GuestThreads, CriticalRegionsLoseNoIncrementAndEndFree) {
  RunOnThreads(LockedIncrement);
  EXPECT_EQ(ppc_load_u32(base, kCounter), uint32_t(kThreads * kIterations));
  EXPECT_EQ(inside_msr, 0u);  // mfmsr inside a region: interrupts disabled
  EXPECT_EQ(CriticalRegionCounter.load(), 0u);
  EXPECT_EQ(ppc_mfmsr(), 0x8000u);
  bool free_elsewhere = false;
  std::thread([&] {
    auto& mutex = ziv::thread::global_critical_region::mutex();
    free_elsewhere = mutex.try_lock();
    if (free_elsewhere) mutex.unlock();
  }).join();
  EXPECT_TRUE(free_elsewhere);
}

TEST_F(GuestThreads, AnotherThreadsStoreDecidesTheStoreConditional) {
  struct Case {
    uint32_t other;  // what another thread stores between lwarx and stwcx.
    bool succeeds;
  } cases[] = {{0x5, false}, {0x1234, true} /* the same value back */};
  for (const auto& c : cases) {
    ppc_store_u32(base, kCounter, 0x1234);
    PPCContext ctx{};
    ctx.xer.so = 1;
    ctx.r3.u64 = ppc_lwarx(ctx, base, kCounter);
    std::thread([&] { ppc_store_u32(base, kCounter, c.other); }).join();
    ppc_stwcx(ctx, base, kCounter, 0x9999);
    EXPECT_EQ(ctx.cr0.eq, c.succeeds);
    EXPECT_EQ(ctx.cr0.so, 1);
    EXPECT_EQ(ppc_load_u32(base, kCounter), c.succeeds ? 0x9999u : c.other);
    EXPECT_EQ(uint32_t(ctx.reserved), __builtin_bswap32(0x1234u));  // kept either way, as the raw image
  }
}

TEST(MachineState, MtmsrdWritesOnlyTheInterruptBitsAndMfmsrFollowsTheCounter) {
  PPCContext ctx{};
  ctx.msr = kHostContextMsr;
  EXPECT_EQ(ppc_mfmsr(), 0x8000u);
  ppc_mtmsrd_enter(ctx, 0xFFFF7FFF);  // 0x8020 bits of the source: 0x0020
  EXPECT_EQ(ctx.msr, (kHostContextMsr & ~0x8020u) | 0x20u);
  EXPECT_EQ(ppc_mfmsr(), 0u);
  ppc_mtmsrd_leave(ctx, 0x8000);
  EXPECT_EQ(ctx.msr, (kHostContextMsr & ~0x8020u) | 0x8000u);
  EXPECT_EQ(ppc_read_msr(), 0x8000u);
}

TEST(TimeBase, AdvancesAtTheGuestRate) {
  // The host's monotonic clock brackets the two reads: the ticks between them lie between what 49.875 MHz gives
  // for the inner span (taken after the first read, before the second) and for the outer one, whatever the load.
  using Host = std::chrono::steady_clock;
  const Host::time_point outer_start = Host::now();
  const uint64_t first = ppc_mftb();
  const Host::time_point inner_start = Host::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Host::time_point inner_end = Host::now();
  const uint64_t second = ppc_mftb();
  const Host::time_point outer_end = Host::now();
  auto ticks_in = [](Host::duration span) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()) * 49'875 / 1'000'000;
  };
  const uint64_t ticks = second - first;
  EXPECT_GE(ticks + 2, ticks_in(inner_end - inner_start));  // each read may round down by one tick
  EXPECT_LE(ticks, ticks_in(outer_end - outer_start) + 2);
  EXPECT_GE(ticks, 997'500u - 2) << "20 ms at least";
}

}  // namespace
