#include "native_renderer/rewrites/native_record_bits.h"

#include <atomic>
#include <unordered_map>

#include "base/logging.h"

PPC_EXTERN_FUNC(sub_826092B8_original);

namespace aerolith::native {
namespace {

RewriteSwitch g_switch{"KX_NATIVE_RECORD_BITS", sub_826092B8_original};

RewriteMode Mode() { return g_switch.mode(); }
PPCFunc* GameCode() { return g_switch.game_code(); }

// A record pointer at or past this (as a signed word) lies in, or within 8 bytes of, the GPU register window.
bool InGpuWindow(uint32_t x) { return int32_t(x) >= 0x7EFFFFF8; }

// Guest memory as the walk sees it: the live memory, or (for the shadow) a word map over it that takes the writes.
struct LiveMemory {
  uint8_t* base;
  uint16_t Load16(uint32_t a) const { return ppc_load_u16(base, a); }
  uint32_t Load32(uint32_t a) const { return ppc_load_u32(base, a); }
  void Store32(uint32_t a, uint32_t value) { ppc_store_u32(base, a, value); }
  // The word at from stored at to, returning its value: its bytes go over as they are.
  uint32_t Copy32(uint32_t to, uint32_t from) {
    const uint32_t raw = ppc_load_u32_reversed(base, from);
    ppc_store_u32_reversed(base, to, raw);
    return __builtin_bswap32(raw);
  }
};
struct ShadowMemory {
  uint8_t* base;
  std::unordered_map<uint32_t, uint32_t>& words;  // word address -> value last written
  uint8_t Load8(uint32_t a) const {
    auto it = words.find(a & ~3u);
    if (it == words.end()) return ppc_load_u8(base, a);
    return uint8_t(it->second >> (24 - 8 * (a & 3)));
  }
  uint16_t Load16(uint32_t a) const { return uint16_t(Load8(a) << 8 | Load8(a + 1)); }
  uint32_t Load32(uint32_t a) const { return uint32_t(Load16(a)) << 16 | Load16(a + 2); }
  // The tables are word-aligned, the only places the walk writes.
  void Store32(uint32_t a, uint32_t value) { words[a] = value; }
  uint32_t Copy32(uint32_t to, uint32_t from) {
    const uint32_t value = Load32(from);
    Store32(to, value);
    return value;
  }
};

struct WalkResult {
  uint32_t r3, r5, r9, r11;
};

// The bitset word of the last record stays in a register: consecutive records mostly share one word, and reading it
// back each time would chain every record on a store-to-load round trip. Every store still goes to memory, so a
// record read from the tables sees what the game's code would. Only a record's own slot store comes between its
// bitset store and the next record's, and slot 4h lies 0x100 + 4h - 4(h >> 5) bytes past its own bitset word.
// Out of line and with the memory by value (its base then stays in a register across the stores): inlined into its
// caller beside the shadow's map, the loop's values went to the stack.
template <typename Memory>
[[gnu::noinline]] WalkResult WalkRecords(Memory memory, uint32_t first, uint32_t r5, uint32_t r9) {
  uint32_t x = first;
  if (!InGpuWindow(x)) {
    uint32_t held_word = 0;  // no bitset word is at address 0
    uint32_t held = 0;
    for (;;) {
      const uint32_t h = memory.Load16(x);
      const uint32_t bit_word = kRecordBitset + 4 * (h >> 5);
      r5 = bit_word == held_word ? held : memory.Load32(bit_word);
      held_word = bit_word;
      held = r5 | (1u << (h & 31));
      memory.Store32(bit_word, held);
      const uint32_t slot = kRecordSlots + 4 * h;
      uint32_t next;
      if (const uint32_t skip = memory.Load16(x + 2); skip != 0) {
        const uint32_t data = x + 8 + memory.Load16(x + 4);
        memory.Store32(slot, data);
        r9 = 4 * h;
        next = data + skip;
      } else {
        r9 = memory.Copy32(slot, x + 8);
        next = x + 12;
      }
      x = next;
      // The window is tested before the next record is read: a record there is never read.
      if (InGpuWindow(x)) break;
      if (memory.Load16(x) == 0) return {x + 8, r5, r9, x};
    }
  }
  ZIV_ERROR(ziv::log::core(), "[native record bits] record pointer {:08X} in the GPU window; walk stopped", x);
  return {x + 8, r5, r9, x};
}

void SetResults(PPCContext& ctx, const WalkResult& w) {
  ctx.r3.u64 = w.r3;
  ctx.r5.u64 = w.r5;
  ctx.r9.u64 = w.r9;
  ctx.r10.u64 = 0;
  ctx.r11.u64 = w.r11;
  ctx.r6.u64 = 1;
  ctx.r7.u64 = kRecordBitset;
  ctx.r8.u64 = kRecordSlots;
  ctx.cr6.lt = 0;
  ctx.cr6.gt = 0;
  ctx.cr6.eq = 1;
  ctx.cr6.so = ctx.xer.so;
}

}  // namespace

RewriteCounters& RecordBitsCounters() {
  static RewriteCounters counters;
  return counters;
}

void RunRecordBits(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = Mode();
  if (mode == RewriteMode::kOriginal || int32_t(ctx.r3.u32) >= 0x7F000000) return GameCode()(ctx, base);
  const uint32_t first = ctx.r3.u32;
  if (mode == RewriteMode::kNative) {
    SetResults(ctx, WalkRecords(LiveMemory{base}, first, ctx.r5.u32, ctx.r9.u32));
    return;
  }
  std::unordered_map<uint32_t, uint32_t> written;
  ShadowMemory shadow{base, written};
  const WalkResult expected = WalkRecords(shadow, first, ctx.r5.u32, ctx.r9.u32);
  GameCode()(ctx, base);
  bool equal = ctx.r3.u32 == expected.r3 && ctx.r5.u32 == expected.r5 && ctx.r9.u32 == expected.r9 &&
               ctx.r10.u32 == 0 && ctx.r11.u32 == expected.r11 && ctx.r6.u64 == 1 && ctx.r7.u32 == kRecordBitset &&
               ctx.r8.u32 == kRecordSlots && ctx.cr6.eq == 1;
  for (const auto& [address, value] : shadow.words) equal = equal && ppc_load_u32(base, address) == value;
  const CompareOutcome outcome = CountComparedCall(RecordBitsCounters(), equal, 1024);
  if (outcome.log_mismatch) {
    ZIV_WARN(
        ziv::log::core(),
        "[native record bits] MISMATCH #{} list={:08X} r3 {:08X}/{:08X} r9 {:08X}/{:08X} r11 {:08X}/{:08X} words={}",
        outcome.mismatch, first, ctx.r3.u32, expected.r3, ctx.r9.u32, expected.r9, ctx.r11.u32, expected.r11,
        shadow.words.size());
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(), "[native record bits] shadow calls={} mismatches={}", outcome.call,
             RecordBitsCounters().mismatches.load());
  }
}

namespace record_bits_testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
void SetGameCode(PPCFunc* game_code) { g_switch.ForceGameCodeForTesting(game_code); }
}  // namespace record_bits_testing

}  // namespace aerolith::native
