/*
 * Shrinks render sizes in guest memory by kx_render_scale when the renderer is not "native". One
 * hook rewrites the record filled by a wrapped guest function, the other rewrites two size pairs
 * inside an object. Both use ScaledSize, so equal inputs give equal sizes.
 */
#include "render_scale.h"

#include <algorithm>
#include <string>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "kernel/kernel_state.h"
#include "port_options.h"

// The kept translation comes with the title's generated code; a build without it does not link.
PPC_EXTERN_FUNC(sub_82611A20_original);

namespace aerolith::render_scale {
namespace {

// These hooks form host addresses as base + address in 32 bits, with no adjustment from 0xE0000000 on.
uint32_t LoadWord(uint8_t* base, uint32_t address) {
  // Guest words are big-endian: bytes 00 00 05 00 load as 1280.
  uint32_t v;
  std::memcpy(&v, base + address, 4);
  return __builtin_bswap32(v);
}
void StoreWord(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(base + address, &value, 4);
}

bool NativeRenderer() { return ziv::cvar::Query<std::string>("kx_renderer") == "native"; }

// Scales the stored values in place, so a second run on the same pair shrinks it again: 1280 at
// 50% becomes 640, then 320.
void ScalePair(uint8_t* base, uint32_t object, uint32_t offset, uint32_t percent) {
  uint32_t width = ScaledSize(LoadWord(base, object + offset), percent);
  uint32_t height = ScaledSize(LoadWord(base, object + offset + 4), percent);
  StoreWord(base, object + offset, width);
  StoreWord(base, object + offset + 4, height);
  ZIV_INFO(ziv::log::core(), "render scale {}%: device +{} size {}x{}", percent, offset, width, height);
}

}  // namespace

// Rounds up to a multiple of 8, at least 64: 720 at 75% gives 540, then 544. The product is
// 32-bit, so at 100% it wraps for x above 42949672.
uint32_t ScaledSize(uint32_t x, uint32_t percent) {
  uint32_t scaled = x * percent / 100;
  scaled = (scaled + 7) & ~7u;
  return std::max(scaled, 64u);
}

uint32_t ScalePercent(int32_t raw) { return uint32_t(std::clamp(raw, 25, 100)); }

void RunBackBufferSizeQuery(PPCContext& ctx, uint8_t* base, PPCFunc* original) {
  // Both arguments are saved first because the original may overwrite these registers.
  const uint32_t record = ctx.r3.u32;
  const uint32_t r4 = ctx.r4.u32;
  original(ctx, base);
  if (NativeRenderer()) return;
  int32_t raw = FLAGS_kx_render_scale_storage_();
  uint32_t percent = ScalePercent(raw);
  if (raw > 99 || r4 != 4) return;
  uint32_t width = ScaledSize(LoadWord(base, record), percent);
  uint32_t height = ScaledSize(LoadWord(base, record + 4), percent);
  StoreWord(base, record, width);
  // The size is stored twice, at +0/+4 and +12/+16; the second copy is overwritten unread, and the
  // word at +8 stays as it was.
  StoreWord(base, record + 12, width);
  StoreWord(base, record + 4, height);
  StoreWord(base, record + 16, height);
  ZIV_INFO(ziv::log::core(), "render scale {}%: back buffer {}x{}", percent, width, height);
}

}  // namespace aerolith::render_scale

void KxScaleEngineRenderSize(ziv::ppc::Register& r31) {
  using namespace aerolith::render_scale;
  if (NativeRenderer()) return;
  int32_t raw = FLAGS_kx_render_scale_storage_();
  uint32_t percent = ScalePercent(raw);
  if (raw > 99) return;
  auto* kernel = ziv::system::kernel_state();
  if (!kernel || !kernel->memory()) return;
  uint8_t* base = kernel->memory()->virtual_membase();
  const uint32_t object = r31.u32;
  ScalePair(base, object, 60, percent);
  ScalePair(base, object, 68, percent);
}

// Takes the guest function's name; calling that name instead of the kept original would recurse.
PPC_FUNC(sub_82611A20) { aerolith::render_scale::RunBackBufferSizeQuery(ctx, base, sub_82611A20_original); }
