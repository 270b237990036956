/*
 * Walks one list of one layer: if the layer's byte is set, it calls a listener, makes a call on
 * the layer's record, calls the objects listed there, then ends with a second record call, the
 * listener again and a call on the set. RunLayerWalk chooses between the game's code, this walk on
 * live memory and a lockstep comparison. The walk is a template over an access type, so the
 * comparison runs the same body as native mode. During the loop the iterator lies in the guest
 * stack frame and a guest global points at it, which lets the called code reach it.
 */
#include "native_renderer/rewrites/native_layer_walk.h"

#include <bit>
#include <cstdlib>

#include "native_renderer/rewrites/lockstep_shadow.h"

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

// The object two entries and more ahead of the cursor: the entry is inside the list, which the walk reads anyway.
// Only the object's own lines are hinted; the pointer chains inside objects further ahead are not followed, since the
// game reads them only when it reaches those objects (a read ahead of that could touch unmapped memory).
void PrefetchAhead(uint8_t* base, uint32_t cursor, uint32_t end) {
  // Entries are 8 bytes, so 64 looks eight entries ahead. In a list from 0x1000 to 0x1050, cursor
  // 0x1008 reads the entry at 0x1048, while 0x1010 gives 0x1050 and stops. The sum is 64-bit so
  // that a cursor near the top of the address space cannot wrap below end.
  if (uint64_t(cursor) + 64 >= end) return;
  const uint32_t object = ppc_load_u32(base, cursor + 64);
  if (object == 0) return;
  for (uint32_t offset = 0; offset <= 0x100; offset += 0x40) __builtin_prefetch(base + uint64_t(object + offset));
}

// Guest memory and calls as the walk sees them: the live memory and real calls, or the lockstep checker's native
// side, whose stores go to its write record and whose calls the guest side makes.
struct LiveAccess {
  uint8_t* base;
  uint8_t Load8(uint32_t a) { return ppc_load_u8(base, a); }
  uint32_t Load32(uint32_t a) { return ppc_load_u32(base, a); }
  void Store8(uint32_t a, uint8_t v) { ppc_store_u8(base, a, v); }
  void Store32(uint32_t a, uint32_t v) { ppc_store_u32(base, a, v); }
  void StoreDouble(uint32_t a, double v) { ppc_stfd(base, a, v); }
  void SaveRegisters(PPCContext& ctx, uint32_t r1) {
    for (unsigned r = 24; r <= 31; ++r) ppc_store_u64(base, r1 - 72 + 8 * (r - 24), ctx.gpr(r).u64);
    ppc_store_u32(base, r1 - 8, uint32_t(ctx.lr));
  }
  // slot_offset counts bytes in the table, four to a slot: 20 is slot 5, 28 is slot 7 and 8 is
  // slot 2. LR is set first because the called code may save it as its return address.
  void CallVirtual(PPCContext& ctx, uint32_t object, uint32_t slot_offset, uint32_t link, uint32_t) {
    const uint32_t table = ppc_load_u32(base, object);
    ctx.lr = link;
    ppc_call_indirect(ctx, base, ppc_load_u32(base, table + slot_offset));
  }
  void Call(PPCContext& ctx, PPCFunc* function, uint32_t, uint32_t link, uint32_t) {
    ctx.lr = link;
    function(ctx, base);
  }
  void Prefetch(uint32_t cursor, uint32_t end) {
    if (Prefetching()) PrefetchAhead(base, cursor, end);
  }
};

struct ShadowAccess {
  lockstep::ShadowState& state;
  uint8_t Load8(uint32_t a) { return lockstep::ShadowLoadByte(state, a); }
  uint32_t Load32(uint32_t a) { return lockstep::ShadowLoad32(state, a); }
  void Store8(uint32_t a, uint8_t v) { lockstep::ShadowStoreByte(state, a, v); }
  void Store32(uint32_t a, uint32_t v) { lockstep::ShadowStore32(state, a, v); }
  void StoreDouble(uint32_t a, double v) { lockstep::ShadowStore64(state, a, std::bit_cast<uint64_t>(v)); }
  void SaveRegisters(PPCContext& ctx, uint32_t r1) { lockstep::ShadowSaveRegisters(state, ctx, r1, 24); }
  void CallVirtual(PPCContext& ctx, uint32_t object, uint32_t slot_offset, uint32_t link, uint32_t flags) {
    ctx.lr = link;
    lockstep::ShadowCall(state, ctx, object, slot_offset, link, flags);
  }
  void Call(PPCContext& ctx, PPCFunc*, uint32_t target, uint32_t link, uint32_t flags) {
    ctx.lr = link;
    lockstep::ShadowCallTo(state, ctx, target, link, flags);
  }
  void Prefetch(uint32_t, uint32_t) {}
};

constexpr uint32_t kR3R4 = lockstep::kCompareR3 | lockstep::kCompareR4;

template <typename Access>
void NativeWalk(PPCContext& ctx, Access m) {
  const uint32_t set = ctx.r3.u32, v = ctx.r4.u32, w = ctx.r5.u32;
  const double f1 = ctx.f[1];
  const uint32_t old_r1 = ctx.r1.u32;
  const uint64_t link = ctx.lr;
  // The frame: back chain, saved r24..r31 and f31, LR.
  m.SaveRegisters(ctx, old_r1);
  m.StoreDouble(old_r1 - 80, ctx.f[31]);
  m.Store32(old_r1 - 176, old_r1);
  ppc_set_low_word(ctx.r1, old_r1 - 176);

  // A zero byte for layer v skips the whole body, the listener and closing calls included; only
  // the frame stores have been made by then.
  if (m.Load8(m.Load32(set + 4) + v) != 0) {
    m.Store32(set + 12, m.Load32(set + 12) + 1);
    if (const uint32_t listener = m.Load32(m.Load32(set + 36) + 4 * v)) {
      ctx.r3.u64 = listener;
      ctx.r4.u64 = 2;
      m.CallVirtual(ctx, listener, 20, 0x827839B0, kR3R4);
    }
    uint32_t record = m.Load32(set) + 92 * v;
    ctx.r3.u64 = record;
    ctx.r4.u64 = uint64_t(int64_t(int32_t(kFirstRecordCallArgument)));
    m.Call(ctx, sub_825FC108, 0x825FC108, 0x827839D0, kR3R4);
    // Worked out again because the call may have changed the array pointer in the set. Records are
    // 92 bytes, with 16-byte list headers from offset 44: v = 2, w = 1 gives base + 184 + 60, and
    // w up to 2 stays inside the record.
    record = m.Load32(set) + 92 * v;
    const uint32_t first_field = record + 44 + 16 * w;
    const uint32_t iterator = old_r1 - 96;
    // The difference is unsigned: an empty list gives 0 and leaves the global untouched, while an
    // end below the start wraps to a large value, enters the block and leaves the loop at its
    // first test.
    if (m.Load32(first_field + 4) - m.Load32(first_field) >= 8) {
      m.Store32(iterator, first_field);
      m.Store32(iterator + 4, m.Load32(first_field));
      m.Store8(iterator + 8, 0);
      m.Store32(kRunningWalkIterator, iterator);
      const uint32_t set_mask = m.Load32(set + 16);
      bool called = false, first_entry = true;
      for (;;) {
        // Cursor and end are read back on each pass, since a called object can reach the iterator
        // through the global or change the list.
        const uint32_t cursor = m.Load32(iterator + 4);
        const uint32_t end = m.Load32(m.Load32(iterator) + 4);
        if (cursor >= end) break;
        if (!first_entry) m.Store8(iterator + 8, 0);
        first_entry = false;
        m.Prefetch(cursor, end);
        const uint32_t object = m.Load32(cursor), mask = m.Load32(cursor + 4);
        if ((m.Load32(object + 16) & 1) == 0) {
          ctx.r3.u64 = object;
          m.CallVirtual(ctx, object, 28, 0x82783A68, lockstep::kCompareR3);
        }
        if (mask & set_mask) {
          // Bit 0x40 marks the first object whose mask matches, for the length of its slot 2 call;
          // the clearing below runs for each entry, matched or not.
          if (!called) m.Store32(object + 16, m.Load32(object + 16) | 0x40);
          ctx.f[1] = f1;
          ctx.r3.u64 = object;
          m.CallVirtual(ctx, object, 8, 0x82783AA8, lockstep::kCompareR3 | lockstep::kCompareF1);
          called = true;
        }
        m.Store32(object + 16, m.Load32(object + 16) & ~0x40u);
        // If a call has set the byte at iterator + 8, the cursor stays as that call left it and
        // the next pass reads from there; otherwise the walk steps over one 8-byte entry.
        const uint32_t now = m.Load32(iterator + 4);
        if (m.Load8(iterator + 8) == 0) m.Store32(iterator + 4, now + 8);
      }
      m.Store32(kRunningWalkIterator, 0);
    }
    ctx.r3.u64 = record;
    m.Call(ctx, sub_825F6B90, 0x825F6B90, 0x82783B0C, lockstep::kCompareR3);
    if (const uint32_t listener = m.Load32(m.Load32(set + 36) + 4 * v)) {
      ctx.r3.u64 = listener;
      ctx.r4.u64 = 3;
      m.CallVirtual(ctx, listener, 20, 0x82783B34, kR3R4);
    }
    ctx.r3.u64 = set;
    m.Call(ctx, sub_827838D0, 0x827838D0, 0x82783B3C, lockstep::kCompareR3);
  }
  ppc_set_low_word(ctx.r1, old_r1);
  ctx.r12.u64 = uint32_t(link);
  ctx.lr = link;
}

void ShadowNativeWalk(lockstep::ShadowState& state, PPCContext& ctx) { NativeWalk(ctx, ShadowAccess{state}); }

}  // namespace

int ReadEnvInt(const char* name, int default_value) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : default_value;
}

lockstep::Counters& LayerWalkShadowCounters() {
  static lockstep::Counters counters{"layer walk 82783948"};
  return counters;
}

void RunLayerWalk(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = g_switch.mode();
  // The signed test sends set addresses from 0x7F000000 to 0x7FFFFFFF to the game's code, while
  // 0x82000000 and the like are negative and stay here. A very low stack pointer goes there too,
  // as the frame alone reaches 176 bytes below it.
  if (mode == RewriteMode::kOriginal || ctx.r1.u32 < 1024 || int32_t(ctx.r3.u32) >= 0x7F000000) {
    return g_switch.game_code()(ctx, base);
  }
  if (mode == RewriteMode::kCompare) {
    return lockstep::Shadow(ctx, base, ShadowNativeWalk, GuestLayerWalk, g_switch.game_code(),
                            LayerWalkShadowCounters(), 0, nullptr);
  }
  NativeWalk(ctx, LiveAccess{base});
}

namespace layer_walk_testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
void SetGameCode(PPCFunc* game_code) { g_switch.ForceGameCodeForTesting(game_code); }
}

}  // namespace aerolith::native
