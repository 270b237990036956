// The fetch-constant upload (guest 0x82107760) done natively: 6 registers (24 bytes, three 8-byte words) per mask
// bit from register 0x4800, out of the fetch-constant shadow at device + 0x400, each packet's data on an 8-byte
// boundary, then the two 8-byte tail words.
#include "base/logging.h"
#include "native_renderer/rewrites/xdk_constant_upload.h"

PPC_EXTERN_FUNC(sub_82107760_original);

namespace aerolith::native::constant_upload_b {
namespace {

using constant_upload::kLimitOffset;
using constant_upload::kPositionOffset;

RewriteSwitch g_switch{"KX_NATIVE_CONSTANT_UPLOAD_B", sub_82107760_original};

constexpr uint32_t kFirstRegister = 0x4800;
constexpr uint32_t kShadowCursor = 0x3FC;  // the fetch-constant shadow at 0x400, less one word
constexpr uint64_t kTailWord = 0x0002500000000000;

// The padding of every packet of an upload from p0 in runs packets: each header lands on 4 mod 8 after it, so from
// the first 4 mod 8 position on every packet pads by 4; other positions reach it within three packets.
struct Paddings {
  uint64_t total = 0;
  uint64_t last = 0;
};
Paddings PaddingsOf(uint64_t p0, unsigned runs) {
  Paddings out;
  uint64_t q = p0 & 7;
  unsigned k = 0;
  for (; k < runs && q != 4; ++k) {
    out.total += q;
    out.last = q;
    q = (2 * q + 4) & 7;  // packets of 24-byte units leave the position mod 8 at q + q + 4
  }
  if (k < runs) {
    out.total += 4 * uint64_t(runs - k);
    out.last = 4;
  }
  return out;
}

bool PlanUpload(const PPCContext& ctx, uint8_t* base, constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  if (ctx.r4.u64 == 0 || dev > 0x7EFFFFCFu) return false;
  const uint32_t p0 = ppc_load_u32(base, dev + kPositionOffset), limit = ppc_load_u32(base, dev + kLimitOffset);
  const constant_upload::MaskShape& shape = plan.shape = constant_upload::ShapeOf(ctx.r4.u64);
  const Paddings pads = PaddingsOf(p0, shape.runs);
  const uint64_t p = uint64_t(p0) + pads.total + 4 * shape.runs + 24 * shape.ones;
  // The room is checked before each packet (before its padding); the position only grows, so the last packet's
  // check stands for all of them unless the sums pass 2^32, which the checks below refuse.
  const uint64_t last_at = p - 24 * shape.last_ones - 4 - pads.last;
  if (limit <= uint32_t(last_at + 24 * shape.last_ones + 20)) return false;
  if (p > 0xFFFFFFECu) return false;
  const uint64_t shadow = uint64_t(dev) + kShadowCursor + 4;
  const uint64_t source_begin = shadow + 24 * shape.first, source_end = shadow + 24 * shape.units;
  const constant_upload::WrittenRange& written = plan.written = {uint64_t(p0) + 4, p + 20};
  return constant_upload::ValidGuestRange(written.begin, written.end) &&
         constant_upload::ValidGuestRange(source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, dev + kPositionOffset, dev + 0x30);
}

void WriteUpload(PPCContext& ctx, uint8_t* base, const constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  uint64_t p = ppc_load_u32(base, dev + kPositionOffset);
  constant_upload::ForEachRun(ctx.r4.u64, [&](unsigned first, unsigned ones) {
    // The NOP stays as padding only at 4 mod 8; at 0 mod 8 the header takes its place.
    ppc_store_u32(base, uint32_t(p + 4), constant_upload::kNop);
    p += p & 7;
    ppc_store_u32(base, uint32_t(p + 4), uint32_t((6 * ones - 1) << 16) | (kFirstRegister + 6 * first));
    const uint32_t from = uint32_t(ctx.r3.u64 + kShadowCursor + 4 + 24 * first);
    constant_upload::CopyBlocks<8>(base + uint32_t(p + 8), base + from, 3 * size_t(ones));
    p += 4 + 24 * ones;
  });
  const uint64_t s = ctx.r3.u64 + kShadowCursor + 24 * plan.shape.units;
  ppc_store_u64(base, uint32_t(p + 4), kTailWord);
  ppc_store_u64(base, uint32_t(p + 12), kTailWord);
  ppc_store_u32(base, dev + kPositionOffset, uint32_t(p + 16));

  ctx.r4.u64 = p;
  ctx.r7.u64 = plan.shape.last_zeros;
  ctx.r8.u64 = ppc_load_u64(base, uint32_t(s - 4));   // the last slot's third word
  ctx.r9.u64 = ppc_load_u64(base, uint32_t(s - 12));  // and its second
  ctx.r10.u64 = p + 16;
  ctx.r11.u64 = kTailWord;
  ctx.lr = uint32_t(ctx.lr);
  ctx.r12.u64 = ctx.lr;
  ctx.xer.ca = 1;
  ctx.cr0 = {0, 0, 1, ctx.xer.so};
  ctx.cr6 = {0, 0, 1, ctx.xer.so};
}

void Run(PPCContext& ctx, uint8_t* base) {
  const uint32_t dev = ctx.r3.u32;
  constant_upload::RunUpload(
      g_switch.mode(), UploadCounters(), ctx, base, g_switch.game_code(), false, uint64_t(1) << 16,
      "[native constant upload b]", PlanUpload, WriteUpload,
      [&](uint64_t number, const PPCContext& native, const constant_upload::ComparedPositions& ptr) {
        ZIV_WARN(ziv::log::core(),
                 "[native constant upload b] MISMATCH #{} dev={:08X} ptr {:08X}/{:08X} r4 {:X}/{:X} r7 {:X}/{:X} r8 "
                 "{:X}/{:X} r10 {:X}/{:X}",
                 number, dev, ptr.game, ptr.native, ctx.r4.u64, native.r4.u64, ctx.r7.u64, native.r7.u64, ctx.r8.u64,
                 native.r8.u64, ctx.r10.u64, native.r10.u64);
      });
}

}  // namespace

constant_upload::Counters& UploadCounters() {
  static constant_upload::Counters counters;
  return counters;
}

namespace testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
void SetGameCode(PPCFunc* game_code) { g_switch.ForceGameCodeForTesting(game_code); }
}  // namespace testing

}  // namespace aerolith::native::constant_upload_b

PPC_FUNC(sub_82107760) { aerolith::native::constant_upload_b::Run(ctx, base); }
