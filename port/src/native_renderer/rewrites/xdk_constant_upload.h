// The Direct3D library's uploads of changed constants into the command buffer, done natively: the float-constant
// upload (guest 0x821078C0), and the pieces the fetch-constant upload (0x82107760, native_constant_upload_b) and
// the single-register upload (0x82107520, native_constant_upload_c) share with it. Each writes exactly the PM4
// type-0 packets and register results of the game's function when the whole upload fits in the command buffer and
// touches only ordinary memory; otherwise it declines and runs the game's code, which has the slow path for a full
// buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native::constant_upload {

inline constexpr uint32_t kPositionOffset = 0x28;  // u32: guest address of the last command word written
inline constexpr uint32_t kLimitOffset = 0x2C;     // u32: where the fast path stops
inline constexpr uint32_t kNop = 0x80000000;       // PM4 type 2

struct Counters {
  RewriteCounters compare;
  std::atomic<uint64_t> fallbacks{0};
};

// The float-constant upload: r3 = device, r4 = dirty mask, r5 = first register, r6 = source. Declines run
// `fallback` (the game's code). Mode from KX_NATIVE_CONSTANT_UPLOAD.
void Run(PPCContext& ctx, uint8_t* base, PPCFunc* fallback);
Counters& UploadCounters();

// Bits set, without the POPCNT instruction the build does not assume (the builtin would be a library call).
constexpr unsigned PopCount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return unsigned((x * 0x0101010101010101ull) >> 56);
}

// What the pre-check needs of a non-zero dirty mask (unit 0 is bit 63; runs of ones are uploaded from the top),
// read off in constant time: an upload's room and ranges follow from these without walking the runs.
struct MaskShape {
  unsigned ones = 0;        // units set
  unsigned runs = 0;        // runs of ones
  unsigned first = 0;       // the first unit set
  unsigned units = 0;       // the units up to the end of the last run
  unsigned last_ones = 0;   // the last run's length
  unsigned last_zeros = 0;  // the zero units skipped just before the last run
};
constexpr MaskShape ShapeOf(uint64_t mask) {
  MaskShape s;
  const unsigned low = unsigned(__builtin_ctzll(mask));
  const uint64_t from_low = mask >> low;  // the last run now starts at bit 0
  s.ones = PopCount(mask);
  // Two edges per run, one for a run reaching bit 63.
  s.runs = (PopCount(mask ^ (mask << 1)) + 1) / 2;
  s.first = unsigned(__builtin_clzll(mask));
  s.units = 64 - low;
  s.last_ones = ~from_low == 0 ? 64 : unsigned(__builtin_ctzll(~from_low));
  const unsigned above = low + s.last_ones;
  const uint64_t higher = above >= 64 ? 0 : mask >> above;
  s.last_zeros = higher == 0 ? s.units - s.last_ones : unsigned(__builtin_ctzll(higher));
  return s;
}

// Calls f(first unit, ones) for each run of ones of a non-zero mask, in upload order. The runs are found from the
// mask's edges, lowest first, into a small table: the chain from one run to the next is then a single clear of the
// lowest bit, not a chain of count-leading-zeros and variable shifts.
template <typename F>
inline void ForEachRun(uint64_t mask, F&& f) {
  struct Run {
    uint8_t first, ones;
  } runs[32];
  uint64_t edges = mask ^ (mask << 1);  // bit i: bit i differs from bit i - 1 (bit -1 being 0)
  unsigned slot = 32;
  while (edges != 0) {
    const unsigned low = unsigned(__builtin_ctzll(edges));
    edges &= edges - 1;
    // A run up to bit 63 has no edge above it.
    const unsigned high = edges == 0 ? 63 : unsigned(__builtin_ctzll(edges)) - 1;
    edges &= edges - 1;
    runs[--slot] = Run{uint8_t(63 - high), uint8_t(high - low + 1)};
  }
  for (; slot < 32; ++slot) f(unsigned(runs[slot].first), unsigned(runs[slot].ones));
}

// count blocks of kBlock bytes, each one guest move; the ranges do not overlap. Short runs move inline, 16 bytes at
// a time with the last 16 ending at the end (bytes moved twice get the same value, as the ranges do not overlap),
// long ones through the library's wide copy.
template <size_t kBlock>
inline void CopyBlocks(uint8_t* to, const uint8_t* from, size_t count) {
  const size_t size = count * kBlock;
  if (size >= 128) return (void)std::memcpy(to, from, size);
  if (size < 16) {
    for (size_t i = 0; i < count; ++i) std::memcpy(to + kBlock * i, from + kBlock * i, kBlock);
    return;
  }
  for (size_t i = 0; i + 16 < size; i += 16) std::memcpy(to + i, from + i, 16);
  std::memcpy(to + size - 16, from + size - 16, 16);
}

// [a, b) is non-empty, ends by 2^32, lies in one region of guest memory (below the GPU register window, then from
// 0x80000000, 0xA0000000, 0xC0000000 and 0xE0000000) and touches no byte of the window 0x7F000000..0x7FFFFFFF.
bool ValidGuestRange(uint64_t a, uint64_t b);
// [a, b) is non-empty, ends by 2^32, does not cross 0xE0000000 and touches no byte of the GPU register window.
inline bool Overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }
inline constexpr uint64_t kTop = uint64_t(1) << 32;
inline constexpr uint64_t kGpuWindowBegin = 0x7F000000, kGpuWindowEnd = 0x80000000;
inline bool PlainGuestRange(uint64_t a, uint64_t b) {
  if (b > kTop || a >= b) return false;
  if (a < 0xE0000000u && b > 0xE0000000u) return false;
  return !Overlap(a, b, kGpuWindowBegin, kGpuWindowEnd);
}

// What the pre-check found: the runs, and the bytes a compare run checks.
struct WrittenRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};
struct UploadPlan {
  MaskShape shape;
  WrittenRange written;
};
struct ComparedPositions {
  uint32_t game = 0;
  uint32_t native = 0;
};
// r3 to r12, LR, XER carry, cr0 and cr6 (lt, gt, eq); with `vectors` also v0, v11, v12 and v13.
bool SameResults(PPCContext& game, PPCContext& native, bool vectors);
// "<tag> shadow calls=... mismatches=... fallbacks=...".
void LogTotals(const char* tag, uint64_t call, const Counters& counters);

// One call of an upload rewrite in its mode. `plan(ctx, base, plan)` is the pre-check (false: decline and run
// `game`); `write(ctx, base, plan)` the native writer. The compare run: the native writer on a copy of the record, its
// bytes and position word kept aside, the position put back, then the game's code on the live record (whose
// results stand), then `log_mismatch(number, native_record, positions)` for the first 20 mismatches.
template <typename Plan, typename Write, typename LogMismatch>
void RunUpload(RewriteMode mode, Counters& counters, PPCContext& ctx, uint8_t* base, PPCFunc* game, bool vectors,
               uint64_t totals_interval, const char* tag, Plan&& plan, Write&& write, LogMismatch&& log_mismatch) {
  if (mode == RewriteMode::kOriginal) return game(ctx, base);
  UploadPlan found;
  if (!plan(ctx, base, found)) {
    if (mode == RewriteMode::kCompare) counters.fallbacks.fetch_add(1);
    return game(ctx, base);
  }
  if (mode == RewriteMode::kNative) return write(ctx, base, found);

  const uint32_t position_at = ctx.r3.u32 + kPositionOffset;
  const uint32_t position_before = ppc_load_u32(base, position_at);
  PPCContext native = ctx;
  write(native, base, found);
  const WrittenRange& range = found.written;
  const std::vector<uint8_t> written(base + range.begin, base + range.end);
  ComparedPositions positions;
  positions.native = ppc_load_u32(base, position_at);
  ppc_store_u32(base, position_at, position_before);
  game(ctx, base);
  positions.game = ppc_load_u32(base, position_at);
  const bool equal = std::memcmp(written.data(), base + range.begin, written.size()) == 0 &&
                     positions.game == positions.native && SameResults(ctx, native, vectors);
  const CompareOutcome outcome = CountComparedCall(counters.compare, equal, totals_interval);
  if (outcome.log_mismatch) log_mismatch(outcome.mismatch, native, positions);
  if (outcome.totals_due) LogTotals(tag, outcome.call, counters);
}

namespace testing {
void SetMode(RewriteMode mode);
}

}  // namespace aerolith::native::constant_upload

// The fetch-constant upload (0x82107760): r3 = device, r4 = dirty mask; mode from KX_NATIVE_CONSTANT_UPLOAD_B.
namespace aerolith::native::constant_upload_b {
constant_upload::Counters& UploadCounters();
namespace testing {
void SetMode(RewriteMode mode);
void SetGameCode(PPCFunc* game_code);  // null: the kept translation
}  // namespace testing
}  // namespace aerolith::native::constant_upload_b

// The single-register upload (0x82107520): r3 = device, r4 = dirty mask, r5 = first register, r6 = source; mode
// from KX_NATIVE_CONSTANT_UPLOAD_C.
namespace aerolith::native::constants_c {
constant_upload::Counters& UploadCounters();
namespace testing {
void SetMode(RewriteMode mode);
void SetGameCode(PPCFunc* game_code);  // null: the kept translation
}  // namespace testing
}  // namespace aerolith::native::constants_c

// The replacements of the fetch-constant and single-register uploads.
PPC_EXTERN_FUNC(sub_82107760);
PPC_EXTERN_FUNC(sub_82107520);
