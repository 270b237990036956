// Reservations, interrupt-disabling regions, the time base and traps of translated code. Guest threads are host
// threads, so a reservation is a compare-and-exchange against the value lwarx saw (no granule, no loss on other
// stores), and disabling interrupts is holding the runtime's one recursive mutex with CriticalRegionCounter
// counting the regions entered and not yet left. sync, lwsync, eieio and isync have no host code; the fence that
// opens every mfmsr and mtmsrd is the only one translated code has:
//   lwarx r3,0,r4       ctx.r3.u64 = ppc_lwarx(ctx, base, ctx.r4.u32)
//   stwcx. r5,0,r4      ppc_stwcx(ctx, base, ctx.r4.u32, ctx.r5.u32)
//   mfmsr r3            ppc_fence(); ctx.r3.u64 = ppc_read_msr();
//   mtmsrd r13,1        ppc_mtmsrd_enter(ctx, ctx.r13.u32)        (any other register: ppc_mtmsrd_leave)
//   twi 31,r0,22        ppc_trap(ctx, base, 22)
//   tw 4,r3,r4          if (ppc_tw_condition(4, ctx.r3.u64, ctx.r4.u64)) ppc_trap(ctx, base, 0)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/threading.h"
#include "ppc_context.h"
#include "ppc_memory.h"

// Critical regions entered and not yet left, process-wide. Changed only while holding the global mutex, so a
// relaxed load and store make each step (no other thread writes it meanwhile), and it lives on the mutex's line.
extern std::atomic<uint32_t>& CriticalRegionCounter;

inline void ppc_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// lwarx and ldarx keep the raw memory image (not swapped) in the reservation cell: the low 4 bytes or all 8.
inline uint64_t ppc_lwarx(PPCContext& ctx, uint8_t* base, uint32_t ea) {
  uint32_t raw = __atomic_load_n(reinterpret_cast<uint32_t*>(ppc_host_address(base, ea)), __ATOMIC_RELAXED);
  std::memcpy(&ctx.reserved, &raw, sizeof(raw));
  return __builtin_bswap32(raw);
}
inline uint64_t ppc_ldarx(PPCContext& ctx, uint8_t* base, uint32_t ea) {
  uint64_t raw = __atomic_load_n(reinterpret_cast<uint64_t*>(ppc_host_address(base, ea)), __ATOMIC_RELAXED);
  ctx.reserved = raw;
  return __builtin_bswap64(raw);
}
// The store succeeds while memory still holds what the last load-reserve saw; the reservation cell keeps its value
// either way, and a failed store leaves memory as it is. cr0 = lt 0, gt 0, eq success, so XER.SO.
inline bool ppc_stwcx(PPCContext& ctx, uint8_t* base, uint32_t ea, uint32_t value) {
  uint32_t expected = static_cast<uint32_t>(ctx.reserved);
  bool ok = __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(ppc_host_address(base, ea)), &expected,
                                        __builtin_bswap32(value), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  ctx.cr0 = {0, 0, uint8_t(ok), ctx.xer.so};
  return ok;
}
inline bool ppc_stdcx(PPCContext& ctx, uint8_t* base, uint32_t ea, uint64_t value) {
  uint64_t expected = ctx.reserved;
  bool ok = __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(ppc_host_address(base, ea)), &expected,
                                        __builtin_bswap64(value), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  ctx.cr0 = {0, 0, uint8_t(ok), ctx.xer.so};
  return ok;
}

// mfmsr without its fence: 0x8000 (interrupts enabled) outside every region, 0 inside one.
uint64_t ppc_read_msr();
// mfmsr inline: the fence, then the counter read under the mutex.
inline uint64_t ppc_mfmsr() {
  ppc_fence();
  std::lock_guard lock(ziv::thread::global_critical_region::mutex());
  return CriticalRegionCounter.load(std::memory_order_relaxed) == 0 ? 0x8000 : 0;
}

inline void ppc_write_msr_ee(PPCContext& ctx, uint32_t value) { ctx.msr = (ctx.msr & ~0x8020u) | (value & 0x8020u); }
// mtmsrd r13, 1: a region is entered; the mutex is taken before the counter moves and held until the leave.
inline void ppc_mtmsrd_enter(PPCContext& ctx, uint32_t value) {
  ppc_fence();
  ppc_write_msr_ee(ctx, value);
  ziv::thread::global_critical_region::mutex().lock();
  CriticalRegionCounter.store(CriticalRegionCounter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// mtmsrd rS, 1 with any other register: the region is left; the counter moves before the mutex is released.
inline void ppc_mtmsrd_leave(PPCContext& ctx, uint32_t value) {
  ppc_fence();
  ppc_write_msr_ee(ctx, value);
  CriticalRegionCounter.store(CriticalRegionCounter.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  ziv::thread::global_critical_region::mutex().unlock();
}

inline uint64_t ppc_mftb() { return ziv::chrono::Clock::QueryGuestTickCount(); }

// The trap condition of TO: 16 signed less, 8 signed greater, 4 equal, 2 unsigned less, 1 unsigned greater. The
// word forms compare low words, the doubleword forms whole cells.
template <typename S, typename U>
constexpr bool ppc_trap_condition(unsigned to, S a, S b) {
  return ((to & 16) && a < b) || ((to & 8) && a > b) || ((to & 4) && a == b) || ((to & 2) && U(a) < U(b)) ||
         ((to & 1) && U(a) > U(b));
}
constexpr bool ppc_tw_condition(unsigned to, uint64_t a, uint64_t b) {
  return ppc_trap_condition<int32_t, uint32_t>(to, int32_t(a), int32_t(b));
}
constexpr bool ppc_td_condition(unsigned to, uint64_t a, uint64_t b) {
  return ppc_trap_condition<int64_t, uint64_t>(to, int64_t(a), int64_t(b));
}
// An unconditional trap (all five TO bits) passes its immediate; every conditional one passes 0.
constexpr uint16_t ppc_trap_type(unsigned to, int16_t immediate) { return to == 31 ? uint16_t(immediate) : 0; }

// The trap handler: logs by type (category "cpu") and returns; no trap stops the guest thread.
void ppc_trap(PPCContext& ctx, uint8_t* base, uint16_t type);
