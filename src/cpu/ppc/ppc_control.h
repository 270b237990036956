// Control transfers of translated code. A guest function is one host function: branches inside it are host
// control flow, blr is a host return, bl to a known entry is a direct host call (lr written first), b to another
// function's entry is a tail call. Only calls through CTR look anything up:
//   bl sub_82100000     ctx.lr = 0x82200010; sub_82100000(ctx, base);
//   b  sub_82100000     return sub_82100000(ctx, base);
//   bctrl               ctx.lr = 0x82200014; ppc_call_indirect(ctx, base, uint32_t(ctx.ctr));
//   bctr                return ppc_call_indirect(ctx, base, uint32_t(ctx.ctr));
//   bctr of a jump table (after the guest's own lis/addi, rlwinm, lwzx, mtctr have run on the record):
//                       switch (ctx.r11.u32) { case 0: goto loc_82200040; ... default: PPC_UNREACHABLE(); }
//   bool hook           if (KxSomeHook(ctx.r3, ctx.r4, ctx.r1)) return;
#pragma once

#include <cstdint>
#include <cstring>

#include "ppc_context.h"
#include "ppc_memory.h"
#include "ppc_vector.h"

namespace ziv::runtime {
PPCFunc* ResolveIndirectFunction(uint32_t guest_address);
}  // namespace ziv::runtime

// The indirect-call table: one 8-byte host pointer per 4-byte slot of guest code, at the end of the image. It
// covers the code and the thunk room after it.
inline constexpr uint32_t kPpcCodeBase = 0x820F0000u;
inline constexpr uint32_t kPpcIndirectCallTable = 0x829E0000u;
inline constexpr uint32_t kPpcIndirectCallCoverage = 0x82F5B8u;

// The host function for an indirect target: the table's entry, or on a miss (outside the table or an empty
// entry) the runtime's resolver, with the target left in missed_target so that what it returns can see it.
// One range test, one 8-byte load and a test for 0 on the hit path.
inline PPCFunc* ppc_indirect_function(PPCContext& ctx, uint8_t* base, uint32_t target) {
  uint32_t d = target - kPpcCodeBase;
  if (d < kPpcIndirectCallCoverage) {
    PPCFunc* host;
    std::memcpy(&host, base + kPpcIndirectCallTable + uint64_t(d) * 2, sizeof(host));
    if (host) return host;
  }
  ctx.missed_target = target;
  return ziv::runtime::ResolveIndirectFunction(target);
}
inline void ppc_call_indirect(PPCContext& ctx, uint8_t* base, uint32_t target) {
  ppc_indirect_function(ctx, base, target)(ctx, base);
}

// Jump tables are host switches whose default the guest's own bound test makes unreachable.
#define PPC_UNREACHABLE() __builtin_unreachable()

// The guest image's register save and restore routines, from 0x8279E3F0 on. Their entries fall through into each
// other in the guest; each translated entry is a complete function made from one of these.
//   general save for n:    rk (8 bytes) at r1 - 8 * (33 - k) for k = n..31, then the low word of r12 at r1 - 8
//   general restore for n: the same cells back, r12 = the word at r1 - 8, lr = r12
//   vector save for n:     vk (stvx) at r12 + r11 with r11 = -16 * (last + 1 - k) for k = n..last, where last is
//                          31 for the entries 14..31 and 127 for 64..127; r11 ends as -16
//   vector restore for n:  the same blocks loaded (lvx)
template <unsigned N>
inline void ppc_save_general_registers(PPCContext& ctx, uint8_t* base) {
  static_assert(N >= 14 && N <= 31);
  for (unsigned k = N; k <= 31; ++k) ppc_store_u64(base, ctx.r1.u32 - 8 * (33 - k), ctx.gpr(k).u64);
  ppc_store_u32(base, ctx.r1.u32 - 8, ctx.r12.u32);
}
template <unsigned N>
inline void ppc_restore_general_registers(PPCContext& ctx, uint8_t* base) {
  static_assert(N >= 14 && N <= 31);
  for (unsigned k = N; k <= 31; ++k) ctx.gpr(k).u64 = ppc_load_u64(base, ctx.r1.u32 - 8 * (33 - k));
  ctx.r12.u64 = ppc_load_u32(base, ctx.r1.u32 - 8);
  ctx.lr = ctx.r12.u64;
}

template <unsigned N>
inline void ppc_save_vector_registers(PPCContext& ctx, uint8_t* base) {
  static_assert((N >= 14 && N <= 31) || (N >= 64 && N <= 127));
  constexpr unsigned kEnd = N <= 31 ? 32 : 128;
  for (unsigned k = N; k < kEnd; ++k) {
    ctx.r11.s64 = -16 * int64_t(kEnd - k);
    ppc_stvx(base, uint32_t(ctx.r12.u64 + ctx.r11.u64), ctx.v[k]);
  }
}
template <unsigned N>
inline void ppc_restore_vector_registers(PPCContext& ctx, uint8_t* base) {
  static_assert((N >= 14 && N <= 31) || (N >= 64 && N <= 127));
  constexpr unsigned kEnd = N <= 31 ? 32 : 128;
  for (unsigned k = N; k < kEnd; ++k) {
    ctx.r11.s64 = -16 * int64_t(kEnd - k);
    ppc_lvx(ctx.v[k], base, uint32_t(ctx.r12.u64 + ctx.r11.u64));
  }
}
