/*
 * Runs a guest list walk as host code or hands the call to the game's own version. RunLayerWalk
 * picks the path from the switch and two argument checks; NativeWalk then builds a guest stack
 * frame, tells a listener, walks the 8-byte entries of one list, calls into their objects and
 * tells the listener again. The cursor lives in that guest frame, so guest code called on the way
 * can change it.
 */
#include "native_renderer/native_layer_walk.h"

#include <cstdlib>

#include "base/logging.h"

PPC_EXTERN_FUNC(sub_82783948_original);
PPC_EXTERN_FUNC(sub_825FC108);
PPC_EXTERN_FUNC(sub_825F6B90);
PPC_EXTERN_FUNC(sub_827838D0);

namespace aerolith::native {
namespace {

RewriteSwitch g_switch{"KX_NATIVE_LAYER_WALK", sub_82783948_original};

bool Prefetching() {
  static const bool on = ReadEnvInt("KX_NATIVE_LAYER_WALK_PREFETCH", 1) != 0;
  return on;
}

// The table is read from the object at each call; link is the guest return address the callee sees
// in LR.
void CallVirtual(PPCContext& ctx, uint8_t* base, uint32_t object, uint32_t slot_offset, uint32_t link) {
  const uint32_t table = ppc_load_u32(base, object);
  ctx.lr = link;
  ppc_call_indirect(ctx, base, ppc_load_u32(base, table + slot_offset));
}

// The object two entries and more ahead of the cursor: the entry is inside the list, which the walk reads anyway.
// Only the object's own lines are hinted; the pointer chains inside objects further ahead are not followed, since the
// game reads them only when it reaches those objects (a read ahead of that could touch unmapped memory).
void PrefetchAhead(uint8_t* base, uint32_t cursor, uint32_t end) {
  // 64 bytes are eight entries: with the cursor at 0x1000, an end of 0x1048 allows the read at
  // 0x1040 and an end of 0x1040 does not. The 64-bit sum cannot wrap past the end.
  if (uint64_t(cursor) + 64 >= end) return;
  const uint32_t object = ppc_load_u32(base, cursor + 64);
  if (object == 0) return;
  for (uint32_t offset = 0; offset <= 0x100; offset += 0x40) __builtin_prefetch(base + uint64_t(object + offset));
}

void NativeWalk(PPCContext& ctx, uint8_t* base) {
  const uint32_t set = ctx.r3.u32, v = ctx.r4.u32, w = ctx.r5.u32;
  const double f1 = ctx.f[1];
  const uint32_t old_r1 = ctx.r1.u32;
  const uint64_t link = ctx.lr;
  // The frame: back chain, saved r24..r31 and f31, LR.
  for (unsigned r = 24; r <= 31; ++r) ppc_store_u64(base, old_r1 - 72 + 8 * (r - 24), ctx.gpr(r).u64);
  ppc_store_u32(base, old_r1 - 8, uint32_t(link));
  ppc_stfd(base, old_r1 - 80, ctx.f[31]);
  ppc_store_u32(base, old_r1 - 176, old_r1);
  // Must precede the calls: their frames go below r1, which now lies under the saved registers and
  // the iterator.
  ppc_set_low_word(ctx.r1, old_r1 - 176);

  if (ppc_load_u8(base, ppc_load_u32(base, set + 4) + v) != 0) {
    ppc_store_u32(base, set + 12, ppc_load_u32(base, set + 12) + 1);
    if (const uint32_t listener = ppc_load_u32(base, ppc_load_u32(base, set + 36) + 4 * v)) {
      ctx.r3.u64 = listener;
      ctx.r4.u64 = 2;
      CallVirtual(ctx, base, listener, 20, 0x827839B0);
    }
    uint32_t record = ppc_load_u32(base, set) + 92 * v;
    ctx.r3.u64 = record;
    ctx.r4.u64 = uint64_t(int64_t(int32_t(kFirstRecordCallArgument)));
    ctx.lr = 0x827839D0;
    sub_825FC108(ctx, base);
    // Read again because the call may have changed the array's base. For v = 2 and w = 1 the list
    // header is 184 + 60 = 244 bytes in.
    record = ppc_load_u32(base, set) + 92 * v;
    const uint32_t first_field = record + 44 + 16 * w;
    const uint32_t iterator = old_r1 - 96;
    if (ppc_load_u32(base, first_field + 4) - ppc_load_u32(base, first_field) >= 8) {
      ppc_store_u32(base, iterator, first_field);
      ppc_store_u32(base, iterator + 4, ppc_load_u32(base, first_field));
      ppc_store_u8(base, iterator + 8, 0);
      // Publishes the iterator's guest address while the walk runs; it is cleared after the loop,
      // before the frame is given up.
      ppc_store_u32(base, kRunningWalkIterator, iterator);
      const uint32_t set_mask = ppc_load_u32(base, set + 16);
      bool called = false, first_entry = true;
      for (;;) {
        const uint32_t cursor = ppc_load_u32(base, iterator + 4);
        // Cursor and end are reloaded on each pass, since the previous object's calls may have
        // changed the list.
        const uint32_t end = ppc_load_u32(base, ppc_load_u32(base, iterator) + 4);
        if (cursor >= end) break;
        if (!first_entry) ppc_store_u8(base, iterator + 8, 0);
        first_entry = false;
        if (Prefetching()) PrefetchAhead(base, cursor, end);
        const uint32_t object = ppc_load_u32(base, cursor), mask = ppc_load_u32(base, cursor + 4);
        // Happens before the mask test, so objects the mask rejects get this call too.
        if ((ppc_load_u32(base, object + 16) & 1) == 0) {
          ctx.r3.u64 = object;
          CallVirtual(ctx, base, object, 28, 0x82783A68);
        }
        if (mask & set_mask) {
          // Bit 0x40 marks just the first object to get the slot 8 call; it is cleared below for
          // every object.
          if (!called) ppc_store_u32(base, object + 16, ppc_load_u32(base, object + 16) | 0x40);
          // f1 is a volatile register, so earlier calls may have overwritten the argument.
          ctx.f[1] = f1;
          ctx.r3.u64 = object;
          CallVirtual(ctx, base, object, 8, 0x82783AA8);
          called = true;
        }
        ppc_store_u32(base, object + 16, ppc_load_u32(base, object + 16) & ~0x40u);
        const uint32_t now = ppc_load_u32(base, iterator + 4);
        // A nonzero flag means a callee took over the cursor, which then stays where it is.
        if (ppc_load_u8(base, iterator + 8) == 0) ppc_store_u32(base, iterator + 4, now + 8);
      }
      ppc_store_u32(base, kRunningWalkIterator, 0);
    }
    ctx.r3.u64 = record;
    ctx.lr = 0x82783B0C;
    sub_825F6B90(ctx, base);
    if (const uint32_t listener = ppc_load_u32(base, ppc_load_u32(base, set + 36) + 4 * v)) {
      ctx.r3.u64 = listener;
      ctx.r4.u64 = 3;
      CallVirtual(ctx, base, listener, 20, 0x82783B34);
    }
    ctx.r3.u64 = set;
    ctx.lr = 0x82783B3C;
    sub_827838D0(ctx, base);
  }
  ppc_set_low_word(ctx.r1, old_r1);
  ctx.r12.u64 = uint32_t(link);
  ctx.lr = link;
}

}  // namespace

// Text without a number gives 0, not the default.
int ReadEnvInt(const char* name, int default_value) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : default_value;
}

void RunLayerWalk(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = g_switch.mode();
  // The signed compare catches only 0x7F000000 to 0x7FFFFFFF; addresses from 0x80000000 up are
  // negative and pass. The r1 limit keeps the 176-byte frame from wrapping below zero.
  if (mode == RewriteMode::kOriginal || ctx.r1.u32 < 1024 || int32_t(ctx.r3.u32) >= 0x7F000000) {
    return g_switch.game_code()(ctx, base);
  }
  if (mode == RewriteMode::kCompare) {
    // The lockstep checker that compares the two walks is not built: compare mode runs the game's code.
    static const bool said = [] {
      ZIV_WARN(ziv::log::core(),
               "[native layer walk] compare mode needs the lockstep checker; running the game's code");
      return true;
    }();
    (void)said;
    return g_switch.game_code()(ctx, base);
  }
  NativeWalk(ctx, base);
}

namespace layer_walk_testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
void SetGameCode(PPCFunc* game_code) { g_switch.ForceGameCodeForTesting(game_code); }
}

}  // namespace aerolith::native
