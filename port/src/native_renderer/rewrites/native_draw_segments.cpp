/*
 * Walks a mesh's passes and segments and calls the segment-draw function for each pair, either for
 * real or into a log. Walk holds the one copy of the traversal; EmitDrawSegments gives it a
 * callback that sets up guest registers and stack, RecordDrawSegments one that only appends to a
 * log. RunDrawSegments picks the route by mode, and in compare mode points t_log at a local log
 * that the replacement of sub_8261CED0 fills while the game's code runs. The shadow log has to be
 * taken before that run, because the run changes the first-draw flag that both read.
 */
#include "native_renderer/rewrites/native_draw_segments.h"

#include <atomic>

#include "base/logging.h"

PPC_EXTERN_FUNC(sub_822F5290_original);
PPC_EXTERN_FUNC(sub_8261CED0_original);
PPC_EXTERN_FUNC(sub_8261CED0);

namespace aerolith::native {
namespace {

RewriteSwitch g_switch{"KX_NATIVE_DRAW_SEGMENTS", sub_822F5290_original};

RewriteMode Mode() { return g_switch.mode(); }
PPCFunc* GameCode() { return g_switch.game_code(); }

// Compare runs in progress anywhere, and the log of this thread's (null when the thread does not record).
std::atomic<int32_t> g_compare_runs{0};
// Points at a local of RunDrawSegments, so it is valid only while that call is running the game's
// code.
thread_local DrawSegmentLog* t_log = nullptr;

// The signed comparison limits this to 0x7F000000 to 0x7FFFFFFF: addresses from 0x80000000 up turn
// negative and fail.
bool InGpuWindow(uint32_t address) { return int32_t(address) >= 0x7F000000; }

// The arguments of one call, as the walk computes them.
struct CallArguments {
  // There is no r7 because both users of the walk supply the constant 1 for it.
  uint32_t r3, r4, r5, r6, r8, r9, r10;
  uint8_t stack_57;
  uint32_t stack_5C, stack_64;
  uint32_t link;
};

// The walk, shared by the native emitter and the shadow recorder: call(arguments) makes or records one call.
template <typename Call>
void Walk(uint8_t* base, uint32_t obj, uint32_t selector, uint32_t list, uint32_t tbl, bool clear_first_draw,
          Call&& call) {
  // If the byte at list + 0x6C is zero, the list path has no segments; the table path then reads
  // its r3 words from address 4 * l.
  uint32_t b = 0, w = 0;
  if (ppc_load_u8(base, list + 0x6C) != 0) {
    b = ppc_load_u32(base, list + 8);
    w = ppc_load_u32(base, list + 0xC);
  }
  uint32_t n = ppc_load_u32(base, obj + 0xD4);
  if (n == 0) return;
  uint32_t d = ppc_load_u8(base, kFirstDrawFlag);
  const uint32_t e = obj + 0xA8 + 12 * selector;
  // Inline (the compiler kept it out of line): its seven arguments and the callee's would go through the stack.
  auto emit = [&](uint32_t i, uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t link)
                  __attribute__((always_inline)) {
    // With the flag at 1, pass 1 gets r9 = 0, r10 = 1 and stack_57 = 1; once the flag is 0 the
    // same pass gets 1, 0 and 0.
    CallArguments a{r3, r4, r5, r6, ppc_load_u32(base, obj + 0xE8), (d == 0 && i != 0) ? 1u : 0u, d,
                    uint8_t((i == 0 || d == 1) ? 1 : 0), ppc_load_u32(base, obj + 0xA0 + 12 * i), e, link};
    call(a);
    // Skipped by the shadow recorder, which must leave guest memory as the game's code expects to
    // find it.
    if (clear_first_draw) ppc_store_u8(base, kFirstDrawFlag, 0);
  };
  const bool table_path = tbl != 0;
  if (!table_path && b == 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    // Selector 3 takes every pass, another value only the pass of that number; a pass whose word
    // at obj + 0xD8 + 4 * i is zero is skipped.
    if (!(selector == 3 || selector == i) || ppc_load_u32(base, obj + 0xD8 + 4 * i) == 0) continue;
    bool made_calls = false;
    if (table_path) {
      for (uint32_t j = 0; j < uint32_t(ppc_load_u16(base, tbl + 0xA)); ++j) {
        // Reloaded on each turn, since the callee runs between turns and may change guest memory.
        const uint32_t count = ppc_load_u16(base, tbl + 0xA);
        const uint32_t o = ppc_load_u32(base, tbl + 0xC);
        // The table is read in two steps: a 16-bit offset from row i, then the 16-bit index at
        // that offset from tbl. With count 4, i = 1 and j = 2, the offset is entry 6 of the array
        // at o.
        const uint32_t l = ppc_load_u16(base, tbl + ppc_load_u16(base, o + 2 * (j + i * count)));
        // Pass 1 takes its r4 index from row 0 (entry 2 in that example), while r3 still uses its
        // own row.
        const uint32_t m = i == 1 ? ppc_load_u16(base, tbl + ppc_load_u16(base, o + 2 * j)) : l;
        emit(i, ppc_load_u32(base, w + 4 * l), ppc_load_u32(base, ppc_load_u32(base, obj + 0xF8) + 4 * m),
             obj + 0xD8 + 4 * i, obj + 0xEC + 4 * i, kTableCallSite);
        made_calls = true;
      }
    } else {
      for (uint32_t j = 0; j < b; ++j) {
        emit(i, ppc_load_u32(base, w + 4 * j), ppc_load_u32(base, ppc_load_u32(base, obj + 0xF8) + 4 * j), obj + 0xD8,
             obj + 0xEC, kListCallSite);
        made_calls = true;
      }
    }
    if (made_calls) {
      // The flag counts as consumed only after a pass that made calls, so all segments of the
      // first drawn pass see the same value.
      d = 0;
      n = ppc_load_u32(base, obj + 0xD4);
    }
  }
}

DrawSegmentCall RecordOf(const PPCContext& ctx, uint8_t* base) {
  const uint32_t sp = ctx.r1.u32;
  return {ctx.r3.u64,
          ctx.r4.u64,
          ctx.r5.u64,
          ctx.r6.u64,
          ctx.r7.u64,
          ctx.r8.u64,
          ctx.r9.u64,
          ctx.r10.u64,
          ppc_load_u8(base, sp + 0x57),
          ppc_load_u32(base, sp + 0x5C),
          ppc_load_u32(base, sp + 0x64),
          ppc_load_u8(base, sp + 0x6F),
          uint32_t(ctx.lr)};
}

}  // namespace

void EmitDrawSegments(PPCContext& ctx, uint8_t* base) {
  const uint32_t obj = ctx.r3.u32, selector = ctx.r4.u32, list = ctx.r5.u32, tbl = ctx.r6.u32;
  const uint32_t frame = ctx.r1.u32 - 0x110;
  ppc_store_u32(base, frame, ctx.r1.u32);
  ppc_set_low_word(ctx.r1, frame);
  Walk(base, obj, selector, list, tbl, true, [&](const CallArguments& a) {
    // The registers are set anew for each call because the callee is free to overwrite them.
    ctx.r3.u64 = a.r3;
    ctx.r4.u64 = a.r4;
    ctx.r5.u64 = a.r5;
    ctx.r6.u64 = a.r6;
    ctx.r7.u64 = 1;
    ctx.r8.u64 = a.r8;
    ctx.r9.u64 = a.r9;
    ctx.r10.u64 = a.r10;
    ppc_store_u8(base, frame + 0x57, a.stack_57);
    ppc_store_u32(base, frame + 0x5C, a.stack_5C);
    ppc_store_u32(base, frame + 0x64, a.stack_64);
    ppc_store_u8(base, frame + 0x6F, 0);
    ctx.lr = a.link;
    sub_8261CED0(ctx, base);  // the table's entry: the callee runs as the game's call would reach it
  });
  ppc_set_low_word(ctx.r1, frame + 0x110);
}

void RecordDrawSegments(PPCContext ctx, uint8_t* base, DrawSegmentLog& log) {
  Walk(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, false, [&](const CallArguments& a) {
    log.push_back({a.r3, a.r4, a.r5, a.r6, 1, a.r8, a.r9, a.r10, a.stack_57, a.stack_5C, a.stack_64, 0, a.link});
  });
}

bool SameCallLog(const DrawSegmentLog& a, const DrawSegmentLog& b) { return a == b; }

RewriteCounters& DrawSegmentsCounters() {
  static RewriteCounters counters;
  return counters;
}

void RunDrawSegments(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = Mode();
  // A stack pointer below 0x1000 is left to the game's code, so the 0x110-byte frame cannot wrap
  // below address 0.
  if (mode == RewriteMode::kOriginal || ctx.r1.u32 < 0x1000 || InGpuWindow(ctx.r3.u32) || InGpuWindow(ctx.r5.u32) ||
      InGpuWindow(ctx.r6.u32)) {
    return GameCode()(ctx, base);
  }
  if (mode == RewriteMode::kNative) {
    // The emitter leaves its call sites in the link register, so the caller's value is put back
    // here.
    const uint64_t link = ctx.lr;
    EmitDrawSegments(ctx, base);
    ctx.lr = link;
    ctx.r12.u64 = uint32_t(link);
    return;
  }
  DrawSegmentLog rewrite, game;
  RecordDrawSegments(ctx, base, rewrite);
  // Saved so that a nested comparison on this thread gives the outer one its log back.
  DrawSegmentLog* previous = t_log;
  t_log = &game;
  g_compare_runs.fetch_add(1);
  GameCode()(ctx, base);
  g_compare_runs.fetch_sub(1);
  t_log = previous;
  const bool equal = SameCallLog(game, rewrite);
  const CompareOutcome outcome = CountComparedCall(DrawSegmentsCounters(), equal, 65536);
  if (outcome.log_mismatch) {
    // If one log is a prefix of the other, this ends at the shorter length.
    size_t first_diff = 0;
    while (first_diff < game.size() && first_diff < rewrite.size() && game[first_diff] == rewrite[first_diff]) {
      ++first_diff;
    }
    ZIV_WARN(ziv::log::core(), "[native draw segments] MISMATCH #{} calls {}/{} first_diff={}", outcome.mismatch,
             game.size(), rewrite.size(), first_diff);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(), "[native draw segments] shadow calls={} mismatches={}", outcome.call,
             DrawSegmentsCounters().mismatches.load());
  }
}

namespace draw_segments_testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
void SetGameCode(PPCFunc* game_code) { g_switch.ForceGameCodeForTesting(game_code); }
}  // namespace draw_segments_testing

}  // namespace aerolith::native

// The segment-draw function: records the calls of the two call sites inside 0x822F5290 while this thread compares,
// then always runs the game's code.
PPC_FUNC(sub_8261CED0) {
  using namespace aerolith::native;
  // The count is a cheap first filter. Relaxed order is enough: a thread with a log raised the
  // count itself, and t_log belongs to the thread.
  if (g_compare_runs.load(std::memory_order_relaxed) != 0 && t_log) {
    const uint32_t link = uint32_t(ctx.lr);
    if (link == kTableCallSite || link == kListCallSite) t_log->push_back(RecordOf(ctx, base));
  }
  sub_8261CED0_original(ctx, base);
}
