// The game's layer walk (0x82783948) as translated, with the lockstep checker's hooks: each store is recorded
// before it is made and each call is checked before it is made and published after. Everything else is the
// translation as it is, so that the checked walk behaves exactly as the game's.
#include "native_renderer/rewrites/lockstep_shadow.h"
#include "native_renderer/rewrites/native_layer_walk.h"

PPC_EXTERN_FUNC(sub_825FC108);
PPC_EXTERN_FUNC(sub_825F6B90);
PPC_EXTERN_FUNC(sub_827838D0);

namespace aerolith::native {
namespace {

void Store8(uint8_t* base, uint32_t ea, uint8_t v) {
  lockstep::RecordWrite(ea, 1);
  ppc_store_u8(base, ea, v);
}
void Store32(uint8_t* base, uint32_t ea, uint32_t v) {
  lockstep::RecordWrite(ea, 4);
  ppc_store_u32(base, ea, v);
}
void Store64(uint8_t* base, uint32_t ea, uint64_t v) {
  lockstep::RecordWrite(ea, 8);
  ppc_store_u64(base, ea, v);
}
void StoreDouble(uint8_t* base, uint32_t ea, double v) {
  lockstep::RecordWrite(ea, 8);
  ppc_stfd(base, ea, v);
}
// LR and the argument registers must be set before this is entered, since the check is given ctx
// as it stands at the call; what the call returned is in ctx when it is published.
void CallIndirect(PPCContext& ctx, uint8_t* base, uint32_t target) {
  lockstep::CompareCall(ctx, target);
  ppc_call_indirect(ctx, base, target);
  lockstep::Publish(ctx);
}
// The host pointer makes the call, while target, the same function's guest address, is what the
// check is given.
void CallDirect(PPCContext& ctx, uint8_t* base, PPCFunc* function, uint32_t target) {
  lockstep::CompareCall(ctx, target);
  function(ctx, base);
  lockstep::Publish(ctx);
}

}  // namespace

// State that must outlive the calls sits in callee-saved registers: r31 the set, r30 the layer,
// r26 its record, r25 the list header, r24 the iterator, r27 the object and f31 the float
// argument. r29 holds the list index first and the entry's mask later, and r28 turns 1 after the
// first slot 2 call.
void GuestLayerWalk(PPCContext& ctx, uint8_t* base) {
  uint32_t ea;
  ctx.r12.u64 = ctx.lr;
  for (unsigned r = 24; r <= 31; ++r) Store64(base, ctx.r1.u32 - 72 + 8 * (r - 24), ctx.gpr(r).u64);
  Store32(base, ctx.r1.u32 - 8, ctx.r12.u32);
  StoreDouble(base, ctx.r1.u32 - 80, ctx.f[31]);
  // The old r1 is stored at the base of the new frame before r1 moves, so the frame links back to
  // the caller's.
  ea = uint32_t(ctx.r1.u64 + -176); Store32(base, ea, ctx.r1.u32); ppc_set_low_word(ctx.r1, ea);
  ctx.r31.u64 = ctx.r3.u32;
  ctx.r30.u64 = ctx.r4.u32;
  ctx.r29.u64 = ctx.r5.u32;
  ctx.f[31] = ctx.f[1];
  ctx.r11.u64 = ppc_load_u32(base, ctx.r31.u32 + 4);
  ctx.r11.u64 = ppc_load_u8(base, ctx.r11.u32 + ctx.r30.u32);
  ppc_compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0u, ctx.xer);
  // The early exit still goes through the register restore, since the frame is already open and
  // r29 to r31 and f31 are overwritten.
  if (ctx.cr6.eq) { goto loc_return; }
  ctx.r11.u64 = ppc_load_u32(base, ctx.r31.u32 + 12) + 1;
  Store32(base, ctx.r31.u32 + 12, ctx.r11.u32);
  ctx.r11.u64 = ppc_load_u32(base, ctx.r31.u32 + 36);
  ctx.r3.u64 = ppc_load_u32(base, ctx.r11.u32 + 4 * ctx.r30.u32);
  ppc_compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0u, ctx.xer);
  if (ctx.cr6.eq) { goto loc_record; }
  ctx.r4.u64 = 2;
  ctx.ctr = ppc_load_u32(base, ppc_load_u32(base, ctx.r3.u32) + 20);
  ctx.lr = 0x827839B0; CallIndirect(ctx, base, uint32_t(ctx.ctr));
loc_record:;
  ctx.r3.u64 = ppc_load_u32(base, ctx.r31.u32) + 92 * ctx.r30.u32;
  // Builds 0x82098FB8 from two signed halves: -32246 * 65536 has the low word 0x820A0000, and
  // adding -28744 brings it down to 0x82098FB8, with the upper 32 bits all ones.
  ctx.r4.u64 = 0 + uint64_t(int64_t(-32246) * 65536);
  ctx.r4.u64 = ctx.r4.u64 + uint64_t(-28744);
  ctx.lr = 0x827839D0; CallDirect(ctx, base, sub_825FC108, 0x825FC108);
  ctx.r26.u64 = ppc_load_u32(base, ctx.r31.u32) + 92 * ctx.r30.u32;
  ctx.r25.u64 = ctx.r26.u32 + 44 + 16 * ctx.r29.u32;
  ctx.r11.u64 = ppc_load_u32(base, ctx.r25.u32 + 4) - ppc_load_u32(base, ctx.r25.u32);
  ppc_compare<uint32_t>(ctx.cr6, ctx.r11.u32, 8u, ctx.xer);
  if (ctx.cr6.lt) { goto loc_after_list; }
  // This is the caller's r1 - 96, so the nine bytes the iterator uses end below the f31 save at
  // the caller's r1 - 80.
  ctx.r24.u64 = ctx.r1.u32 + 80;
  Store32(base, ctx.r24.u32, ctx.r25.u32);
  Store32(base, ctx.r24.u32 + 4, ppc_load_u32(base, ctx.r25.u32));
  Store8(base, ctx.r24.u32 + 8, 0);
  Store32(base, kRunningWalkIterator, ctx.r24.u32);
  ctx.r28.u64 = 0;
loc_entry:;
  ctx.r11.u64 = ppc_load_u32(base, ctx.r24.u32 + 4);
  ctx.r10.u64 = ppc_load_u32(base, ppc_load_u32(base, ctx.r24.u32) + 4);
  ppc_compare<uint32_t>(ctx.cr6, ctx.r11.u32, ctx.r10.u32, ctx.xer);
  if (!ctx.cr6.lt) { goto loc_list_done; }
  Store8(base, ctx.r24.u32 + 8, 0);
  ctx.r27.u64 = ppc_load_u32(base, ctx.r11.u32);
  ctx.r29.u64 = ppc_load_u32(base, ctx.r11.u32 + 4);
  if ((ppc_load_u32(base, ctx.r27.u32 + 16) & 1) != 0) { goto loc_mask; }
  ctx.r3.u64 = ctx.r27.u32;
  ctx.ctr = ppc_load_u32(base, ppc_load_u32(base, ctx.r27.u32) + 28);
  ctx.lr = 0x82783A68; CallIndirect(ctx, base, uint32_t(ctx.ctr));
loc_mask:;
  if ((ctx.r29.u32 & ppc_load_u32(base, ctx.r31.u32 + 16)) == 0) { goto loc_clear; }
  if (ctx.r28.u32 == 0) Store32(base, ctx.r27.u32 + 16, ppc_load_u32(base, ctx.r27.u32 + 16) | 0x40);
  ctx.f[1] = ctx.f[31];
  ctx.r3.u64 = ctx.r27.u32;
  ctx.ctr = ppc_load_u32(base, ppc_load_u32(base, ctx.r27.u32) + 8);
  ctx.lr = 0x82783AA8; CallIndirect(ctx, base, uint32_t(ctx.ctr));
  ctx.r28.u64 = 1;
loc_clear:;
  Store32(base, ctx.r27.u32 + 16, ppc_load_u32(base, ctx.r27.u32 + 16) & ~0x40u);
  ctx.r11.u64 = ppc_load_u32(base, ctx.r24.u32 + 4);
  // The byte was cleared at the top of the pass, so a nonzero value here comes from a call; the
  // cursor then stays as that call left it.
  if (ppc_load_u8(base, ctx.r24.u32 + 8) == 0) Store32(base, ctx.r24.u32 + 4, ctx.r11.u32 + 8);
  goto loc_entry;
loc_list_done:;
  // Cleared so that the global does not go on pointing into a stack frame that is soon released.
  Store32(base, kRunningWalkIterator, 0);
loc_after_list:;
  ctx.r3.u64 = ctx.r26.u32;
  ctx.lr = 0x82783B0C; CallDirect(ctx, base, sub_825F6B90, 0x825F6B90);
  ctx.r11.u64 = ppc_load_u32(base, ctx.r31.u32 + 36);
  ctx.r3.u64 = ppc_load_u32(base, ctx.r11.u32 + 4 * ctx.r30.u32);
  if (ctx.r3.u32 != 0) {
    ctx.r4.u64 = 3;
    ctx.ctr = ppc_load_u32(base, ppc_load_u32(base, ctx.r3.u32) + 20);
    ctx.lr = 0x82783B34; CallIndirect(ctx, base, uint32_t(ctx.ctr));
  }
  ctx.r3.u64 = ctx.r31.u32;
  ctx.lr = 0x82783B3C; CallDirect(ctx, base, sub_827838D0, 0x827838D0);
loc_return:;
  // r1 goes back first because the loads below use offsets from the caller's value, the same
  // offsets the entry stores used.
  ppc_set_low_word(ctx.r1, ctx.r1.u32 + 176);
  ctx.r12.u64 = ppc_load_u32(base, ctx.r1.u32 - 8);
  ctx.lr = ctx.r12.u64;
  ctx.f[31] = ppc_lfd(base, ctx.r1.u32 - 80);
  for (unsigned r = 24; r <= 31; ++r) ctx.gpr(r).u64 = ppc_load_u64(base, ctx.r1.u32 - 72 + 8 * (r - 24));
}

}  // namespace aerolith::native
