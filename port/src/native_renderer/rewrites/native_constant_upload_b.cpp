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
using constant_upload::MaskRun;

RewriteSwitch g_switch{"KX_NATIVE_CONSTANT_UPLOAD_B", sub_82107760_original};

constexpr uint32_t kFirstRegister = 0x4800;
constexpr uint32_t kShadowCursor = 0x3FC;  // the fetch-constant shadow at 0x400, less one word
constexpr uint64_t kTailWord = 0x0002500000000000;

bool PlanUpload(const PPCContext& ctx, uint8_t* base, constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  if (ctx.r4.u64 == 0 || dev > 0x7EFFFFCFu) return false;
  const uint32_t p0 = ppc_load_u32(base, dev + kPositionOffset), limit = ppc_load_u32(base, dev + kLimitOffset);
  constant_upload::CollectRuns(ctx.r4.u64, plan.runs);
  uint64_t p = p0;
  for (const MaskRun& run : plan.runs) {
    if (run.ones == 0 || limit <= uint32_t(p + 24 * run.ones + 20)) return false;
    p += (p & 7) + 4 + 24 * run.ones;
  }
  if (p > 0xFFFFFFECu) return false;
  const uint64_t shadow = uint64_t(dev) + kShadowCursor + 4;
  const uint64_t source_begin = shadow + 24 * plan.runs.begin()->first, source_end = shadow + 24 * plan.runs.units();
  const constant_upload::WrittenRange& written = plan.written = {uint64_t(p0) + 4, p + 20};
  return constant_upload::ValidGuestRange(written.begin, written.end) &&
         constant_upload::ValidGuestRange(source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, source_begin, source_end) &&
         !constant_upload::Overlap(written.begin, written.end, dev + kPositionOffset, dev + 0x30);
}

void WriteUpload(PPCContext& ctx, uint8_t* base, const constant_upload::UploadPlan& plan) {
  const uint32_t dev = ctx.r3.u32;
  uint64_t p = ppc_load_u32(base, dev + kPositionOffset);
  for (const MaskRun& run : plan.runs) {
    // The NOP stays as padding only at 4 mod 8; at 0 mod 8 the header takes its place.
    ppc_store_u32(base, uint32_t(p + 4), constant_upload::kNop);
    p += p & 7;
    ppc_store_u32(base, uint32_t(p + 4), uint32_t((6 * run.ones - 1) << 16) | (kFirstRegister + 6 * run.first));
    const uint32_t from = uint32_t(ctx.r3.u64 + kShadowCursor + 4 + 24 * run.first);
    constant_upload::CopyBlocks<8>(base + uint32_t(p + 8), base + from, 3 * size_t(run.ones));
    p += 4 + 24 * run.ones;
  }
  const uint64_t s = ctx.r3.u64 + kShadowCursor + 24 * plan.runs.units();
  ppc_store_u64(base, uint32_t(p + 4), kTailWord);
  ppc_store_u64(base, uint32_t(p + 12), kTailWord);
  ppc_store_u32(base, dev + kPositionOffset, uint32_t(p + 16));

  ctx.r4.u64 = p;
  ctx.r7.u64 = plan.runs.last_zeros();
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
