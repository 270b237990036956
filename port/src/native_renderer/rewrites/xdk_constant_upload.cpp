/*
 * Sends runs of changed shader constants to the guest command buffer in host code and leaves the
 * registers as the guest function would. Run hands PlanUpload and WriteUpload to RunUpload: the
 * plan only reads memory and decides whether the whole upload can go ahead, and the writer then
 * stores without checking room or ranges again. Both start from the position word in the device
 * record, so nothing may move it between them. SameResults and the counters serve the compare
 * mode.
 */
#include "native_renderer/rewrites/xdk_constant_upload.h"

#include "base/logging.h"

namespace aerolith::native::constant_upload {
namespace {

RewriteSwitch g_switch{"KX_NATIVE_CONSTANT_UPLOAD", nullptr};

// -1 for an address inside the GPU register window.
int StartRegion(uint64_t a) {
  if (a < kGpuWindowBegin) return 0;
  if (a < kGpuWindowEnd) return -1;
  return a < 0xA0000000u ? 1 : a < 0xC0000000u ? 2 : a < 0xE0000000u ? 3 : 4;
}
// The end is exclusive, so the bounds use <= where StartRegion uses <: an end of 0x7F000000 still
// belongs to region 0, while a start there is already in the window.
int EndRegion(uint64_t b) {
  if (b <= kGpuWindowBegin) return 0;
  if (b <= kGpuWindowEnd) return -1;
  return b <= 0xA0000000u ? 1 : b <= 0xC0000000u ? 2 : b <= 0xE0000000u ? 3 : 4;
}

// The NOPs before a header that put the packet's data on a 16-byte boundary, by position mod 16.
uint32_t Padding(uint64_t p) {
  // The position is that of the last word written, so the header lands at p + pad + 4 and the data
  // at p + pad + 8: from p = 0x1000 a pad of 8 puts the data at 0x1010.
  switch (p & 15) {
    case 0:
      return 8;
    case 4:
      return 4;
    case 12:
      return 12;
    default:
      return 0;
  }
}

bool PlanUpload(const PPCContext& ctx, uint8_t* base, UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  // A zero mask has to stop here, because ShapeOf counts its trailing zeros and that is undefined
  // for 0.
  if (ctx.r4.u64 == 0 || dev > 0x7EFFFFFFu) return false;
  const uint32_t p0 = ppc_load_u32(base, dev + kPositionOffset), limit = ppc_load_u32(base, dev + kLimitOffset);
  const MaskShape& shape = plan.shape = ShapeOf(ctx.r4.u64);
  // After the first packet a word-aligned position sits at 12 mod 16, so every later packet pads by 12; any other
  // position never pads.
  const uint64_t first_pad = Padding(p0), later_pad = (p0 & 3) == 0 ? 12 : 0;
  const uint64_t last_pad = shape.runs == 1 ? first_pad : later_pad;
  // The position after the last packet. Two runs of one unit from p0 = 0x1000 give 8 + 12 bytes of
  // padding, 8 of headers and 128 of data, so p = 0x109C; the last packet then starts from 0x104C
  // and the limit must be above 0x1098.
  const uint64_t p = p0 + first_pad + later_pad * (shape.runs - 1) + 4 * shape.runs + 64 * shape.ones;
  // The game checks the room before each packet; the position only grows, so the last packet's check (before its
  // padding) stands for all of them unless the sums pass 2^32, which the range check below refuses.
  const uint64_t last_at = p - 64 * shape.last_ones - 4 - last_pad;
  if (limit <= uint32_t(last_at + 64 * shape.last_ones + 12)) return false;
  const uint64_t source = ctx.r6.u32;
  const uint64_t source_begin = (source + 64 * shape.first) & ~uint64_t(15);
  const uint64_t source_end = ((source + 64 * shape.units - 16) & ~uint64_t(15)) + 16;
  plan.written = {p0, ((p - 12) & ~uint64_t(15)) + 16};
  // The writer moves whole runs with memcpy, so a source that overlaps the destination is
  // declined.
  return PlainGuestRange(plan.written.begin, plan.written.end) && PlainGuestRange(source_begin, source_end) &&
         !Overlap(plan.written.begin, plan.written.end, source_begin, source_end);
}

void WriteUpload(PPCContext& ctx, uint8_t* base, const UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  uint64_t p = ppc_load_u32(base, dev + kPositionOffset);
  ForEachRun(ctx.r4.u64, [&](unsigned first, unsigned ones) {
    for (uint32_t pad = Padding(p); pad != 0; pad -= 4) {
      p += 4;
      ppc_store_u32(base, uint32_t(p), kNop);
    }
    // A unit is 16 registers of 4 bytes, and the packet's count field holds the word count less
    // one: a run of 2 units stores 31 there and is followed by 128 bytes.
    ppc_store_u32(base, uint32_t(p + 4), uint32_t((16 * ones - 1) << 16) | uint32_t(ctx.r5.u64 + 16 * first));
    // The guest's vector moves round each address down to 16; blocks 16 apart stay contiguous.
    const uint32_t from = uint32_t(ctx.r6.u64 + 64 * first) & ~15u, to = uint32_t(p + 8) & ~15u;
    CopyBlocks<16>(base + to, base + from, 4 * size_t(ones));
    p += 4 + 64 * ones;
  });
  const uint64_t units = plan.shape.units;
  ppc_store_u32(base, dev + kPositionOffset, uint32_t(p));

  const uint32_t last_group = uint32_t(ctx.r6.u64 + 64 * (units - 1));
  ppc_lvx(ctx.v[0], base, last_group);
  ppc_lvx(ctx.v[13], base, last_group + 16);
  ppc_lvx(ctx.v[12], base, last_group + 32);
  ppc_lvx(ctx.v[11], base, last_group + 48);
  // r4 and r5 are replaced only now because the packet loop reads the mask and the first register
  // from them.
  ctx.r4.u64 = p;
  ctx.r5.u64 += 16 * units;
  // With r11, r10 and r9 this gives the addresses of the last unit's four 16-byte blocks, since p
  // is the last word of the fourth.
  ctx.r7.u64 = p - 60;
  ctx.r8.u64 = ctx.r6.u64 - 16 + 64 * units;
  ctx.r9.u64 = p - 12;
  ctx.r10.u64 = p - 28;
  ctx.r11.u64 = p - 44;
  ctx.lr = uint32_t(ctx.lr);
  ctx.r12.u64 = ctx.lr;
  ctx.xer.ca = 1;
  ctx.cr0 = {0, 0, 1, ctx.xer.so};
  ctx.cr6 = {0, 0, 1, ctx.xer.so};
}

}  // namespace

bool ValidGuestRange(uint64_t a, uint64_t b) {
  if (b > kTop || a >= b) return false;
  const int region = StartRegion(a);
  // A start inside the window gives -1 and is refused first, so two -1 results cannot pass as
  // equal.
  return region >= 0 && region == EndRegion(b);
}

bool SameResults(PPCContext& game, PPCContext& native, bool vectors) {
  for (unsigned r = 3; r <= 12; ++r) {
    if (game.gpr(r).u64 != native.gpr(r).u64) return false;
  }
  auto same_bits = [](const ziv::ppc::CRField& a, const ziv::ppc::CRField& b) {
    // The summary overflow bit is left out of the comparison.
    return a.lt == b.lt && a.gt == b.gt && a.eq == b.eq;
  };
  if (game.lr != native.lr || game.xer.ca != native.xer.ca || !same_bits(game.cr0, native.cr0) ||
      !same_bits(game.cr6, native.cr6)) {
    return false;
  }
  if (!vectors) return true;
  for (unsigned v : {0u, 11u, 12u, 13u}) {
    if (std::memcmp(&game.v[v], &native.v[v], 16) != 0) return false;
  }
  return true;
}

Counters& UploadCounters() {
  static Counters counters;
  return counters;
}

void LogTotals(const char* tag, uint64_t call, const Counters& counters) {
  ZIV_INFO(ziv::log::core(), "{} shadow calls={} mismatches={} fallbacks={}", tag, call,
           counters.compare.mismatches.load(), counters.fallbacks.load());
}

void Run(PPCContext& ctx, uint8_t* base, PPCFunc* fallback) {
  // Kept before the call, as the game's code may change r3 by the time a mismatch is logged; ctx
  // then holds the game's results.
  const uint32_t dev = ctx.r3.u32;
  RunUpload(g_switch.mode(), UploadCounters(), ctx, base, fallback, true, uint64_t(1) << 18, "[native constant upload]",
            PlanUpload, WriteUpload, [&](uint64_t number, const PPCContext& native, const ComparedPositions& ptr) {
              ZIV_WARN(ziv::log::core(),
                       "[native constant upload] MISMATCH #{} dev={:08X} ptr {:08X}/{:08X} r4 {:X}/{:X} r5 {:X}/{:X} "
                       "r8 {:X}/{:X} r11 {:X}/{:X}",
                       number, dev, ptr.game, ptr.native, ctx.r4.u64, native.r4.u64, ctx.r5.u64, native.r5.u64,
                       ctx.r8.u64, native.r8.u64, ctx.r11.u64, native.r11.u64);
            });
}

namespace testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
}  // namespace testing

}  // namespace aerolith::native::constant_upload
