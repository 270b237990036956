// The single-register upload (guest 0x82107520) done natively: one register (4 bytes) per mask bit from r5, out of
// the shadow array at r6, with no padding: the game's render-state groups and its boolean and loop constants.
#include "base/logging.h"
#include "native_renderer/rewrites/xdk_constant_upload.h"

PPC_EXTERN_FUNC(sub_82107520_original);

namespace aerolith::native::constants_c {
namespace {

using constant_upload::kLimitOffset;
using constant_upload::kPositionOffset;

RewriteSwitch g_switch{"KX_NATIVE_CONSTANT_UPLOAD_C", sub_82107520_original};

bool PlanUpload(const PPCContext& ctx, uint8_t* base, constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  if (ctx.r4.u64 == 0 || dev > 0x7EFFFFCFu) return false;
  const uint32_t p0 = ppc_load_u32(base, dev + kPositionOffset), limit = ppc_load_u32(base, dev + kLimitOffset);
  const constant_upload::MaskShape& shape = plan.shape = constant_upload::ShapeOf(ctx.r4.u64);
  const uint64_t p = uint64_t(p0) + 4 * shape.runs + 4 * shape.ones;
  // The room is checked before each packet; the position only grows, so the last packet's check stands for all
  // of them unless the sums pass 2^32, which the range check below refuses.
  const uint64_t last_at = p - 4 - 4 * shape.last_ones;
  if (limit <= uint32_t(last_at + 4 * shape.last_ones)) return false;
  const uint64_t source = ctx.r6.u32;
  const uint64_t source_begin = source + 4 * shape.first, source_end = source + 4 * shape.units;
  const constant_upload::WrittenRange& written = plan.written = {uint64_t(p0) + 4, p + 4};
  return constant_upload::ValidGuestRange(written.begin, written.end) &&
         constant_upload::ValidGuestRange(source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, dev + kPositionOffset, dev + 0x30);
}

void WriteUpload(PPCContext& ctx, uint8_t* base, const constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  uint64_t p = ppc_load_u32(base, dev + kPositionOffset);
  constant_upload::ForEachRun(ctx.r4.u64, [&](unsigned first, unsigned ones) {
    ppc_store_u32(base, uint32_t(p + 4), uint32_t((ones - 1) << 16) | uint32_t(ctx.r5.u64 + first));
    constant_upload::CopyBlocks<4>(base + uint32_t(p + 8), base + uint32_t(ctx.r6.u64 + 4 * first), ones);
    p += 4 + 4 * ones;
  });
  ppc_store_u32(base, dev + kPositionOffset, uint32_t(p));
  const uint64_t units = plan.shape.units;

  ctx.r4.u64 = p;
  ctx.r5.u64 += units;
  ctx.r8.u64 = plan.shape.last_zeros;
  ctx.r9.u64 = ppc_load_u32(base, dev + kLimitOffset);
  ctx.r10.u64 = ppc_load_u32(base, uint32_t(ctx.r6.u64 + 4 * units - 4));  // the last word copied
  ctx.r11.u64 = 0;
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
      "[native constants c]", PlanUpload, WriteUpload,
      [&](uint64_t number, const PPCContext& native, const constant_upload::ComparedPositions& ptr) {
        ZIV_WARN(
            ziv::log::core(),
            "[native constants c] MISMATCH #{} dev={:08X} ptr {:08X}/{:08X} r4 {:X}/{:X} r5 {:X}/{:X} r8 {:X}/{:X} "
            "r9 {:X}/{:X} r10 {:X}/{:X}",
            number, dev, ptr.game, ptr.native, ctx.r4.u64, native.r4.u64, ctx.r5.u64, native.r5.u64, ctx.r8.u64,
            native.r8.u64, ctx.r9.u64, native.r9.u64, ctx.r10.u64, native.r10.u64);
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

}  // namespace aerolith::native::constants_c

PPC_FUNC(sub_82107520) { aerolith::native::constants_c::Run(ctx, base); }
