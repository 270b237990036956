#include "graphics/pipeline/texture/cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>

#include "cvar/cvar.h"
#include "graphics/format_info.h"
#include "graphics/gpu_log.h"

ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_render_to_texture, 24, "GPU",
                      "Texture cache memory limit for render-to-texture (MB)")
    .range(1, 256)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_soft, 384, "GPU", "Soft texture cache memory limit (MB)")
    .range(64, 4096)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_hard, 768, "GPU", "Hard texture cache memory limit (MB)")
    .range(128, 8192)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_soft_lifetime, 30, "GPU",
                      "Soft texture cache memory limit lifetime (seconds)")
    .range(1, 3600);
ZIV_DEFINE_FLAG_BOOL(gpu_3d_to_2d_texture, true, "GPU",
                     "Sample problematic 3D textures through 2D-compatible wrappers")
    .lifecycle(ziv::cvar::Lifecycle::kNormal);
ZIV_DEFINE_FLAG_INT32(anisotropic_override, 3, "GPU",
                      "Forces anisotropic filtering for eligible textures.\n"
                      "Higher values keep textures sharper at oblique angles, but increase texture sampling cost.\n"
                      " -1 = No override\n"
                      "  0 = Disable anisotropic filtering\n"
                      "  1 = Force 1x anisotropic filtering\n"
                      "  2 = Force 2x anisotropic filtering\n"
                      "  3 = Force 4x anisotropic filtering\n"
                      "  4 = Force 8x anisotropic filtering\n"
                      "  5 = Force 16x anisotropic filtering")
    .range(-1, 5)
    .lifecycle(ziv::cvar::Lifecycle::kNormal);
ZIV_DEFINE_FLAG_INT32(draw_resolution_scale_x, 1, "GPU", "Draw resolution scale X (1 = no scaling)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(draw_resolution_scale_y, 1, "GPU", "Draw resolution scale Y (1 = no scaling)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(resolution_scale, 1, "GPU",
                      "Draw resolution scale for both X and Y axes (same as setting draw_resolution_scale_x and "
                      "draw_resolution_scale_y)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(pre_mask_resolve_l2_block, true, "GPU",
                     "Pre-mask scaled resolve L2 blocks to the write range before iterating");

namespace ziv::graphics {

namespace {

// The pages of word w that lie in [first_page, last_page].
uint32_t PageMask(uint32_t w, uint32_t first_page, uint32_t last_page) {
  uint32_t mask = ~uint32_t(0);
  if (w == first_page >> 5) mask &= ~uint32_t(0) << (first_page & 31);
  if (w == last_page >> 5) mask &= ~uint32_t(0) >> (31 - (last_page & 31));
  return mask;
}

// The page words of second-level word v that lie in [first_word, last_word].
uint64_t BlockMask(uint32_t v, uint32_t first_word, uint32_t last_word) {
  uint64_t mask = ~uint64_t(0);
  if (v == first_word >> 6) mask &= ~uint64_t(0) << (first_word & 63);
  if (v == last_word >> 6) mask &= ~uint64_t(0) >> (63 - (last_word & 63));
  return mask;
}

}  // namespace

void ScaledResolveMarks::Clear() {
  pages_.fill(0);
  blocks_.fill(0);
}

void ScaledResolveMarks::Mark(uint32_t start, uint32_t length) {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  for (uint32_t w = first_page >> 5; w <= last_page >> 5; ++w) {
    pages_[w] |= PageMask(w, first_page, last_page);
    blocks_[w >> 6] |= uint64_t(1) << (w & 63);
  }
}

bool ScaledResolveMarks::IsAnyMarked(uint32_t start, uint32_t length) const {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    uint64_t bits = blocks_[v] & BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      if (pages_[w] & PageMask(w, first_page, last_page)) return true;
    }
  }
  return false;
}

void ScaledResolveMarks::Unmark(uint32_t address_first, uint32_t address_last, bool pre_mask) {
  address_last = std::min(address_last, kGuestSize - 1);
  if (address_first > address_last) return;
  uint32_t first_page = address_first >> 12, last_page = address_last >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    uint64_t bits = blocks_[v];
    if (pre_mask) bits &= BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      if (w < first_word || w > last_word) continue;
      pages_[w] &= ~PageMask(w, first_page, last_page);
      if (!pages_[w]) blocks_[v] &= ~(uint64_t(1) << (w & 63));
    }
  }
}

size_t TextureCache::TextureKeyHasher::operator()(const TextureKey& key) const {
  return size_t(XXH3_64bits(key.words, sizeof(key.words)));
}

void TextureCache::TextureKey::LogAction(std::string_view action) const {
  static const char* const kDimensionNames[] = {"1D", "2D", "3D", "cube"};
  const FormatInfo* format_info = FormatInfo::Get(format());
  ZIV_TRACE(GpuLog(),
            "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} (pitch {}), mips at "
            "0x{:08X}",
            action, tiled() ? "tiled" : "linear", scaled_resolve() ? "scaled " : "", GetWidth(), GetHeight(),
            GetDepthOrArraySize(), dimension() <= 3 ? kDimensionNames[dimension()] : "unknown",
            format_info ? format_info->name : "", GetMipCount(), packed_mips() ? "" : "un",
            mip_max_level() ? "s" : "", GetBaseAddress(), GetPitchTexels(), GetMipAddress());
}

bool TextureCache::GetConfigResolutionScale(uint32_t& x_out, uint32_t& y_out) {
  int32_t x = FLAGS_draw_resolution_scale_x, y = FLAGS_draw_resolution_scale_y;
  if (cvar::HasNonDefaultValue("resolution_scale")) {
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_x")) x = FLAGS_resolution_scale;
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_y")) y = FLAGS_resolution_scale;
  }
  x = std::max(x, 1);
  y = std::max(y, 1);
  x_out = uint32_t(std::min(x, 7));
  y_out = uint32_t(std::min(y, 7));
  return x <= 7 && y <= 7;
}

}  // namespace ziv::graphics
