/*
 * Holds one constant table of texture formats, indexed directly by the guest's format number, and
 * turns render target format numbers into names. Lookups do no searching, so they depend on the
 * table's order, which is checked during compilation.
 */
#include "graphics/format_info.h"

namespace ziv::graphics {
namespace {

// One token supplies both the enumerator and its text, so a printed name cannot drift from the
// enum. The numbers are block width, block height and bits per pixel.
#define ZIV_FORMAT(name, bw, bh, bpp) {TextureFormat::name, #name, bw, bh, bpp}
// The size is given per pixel, not per block: k_DXT1 is 4 x 4 x 4 / 8 = 8 bytes a block, k_DXN 16,
// and k_32_AS_8 packs four pixels into 4 bytes. For the two one-bit formats the integer division
// in bytes_per_block() gives 0.
constexpr FormatInfo kFormats[64] = {
    ZIV_FORMAT(k_1_REVERSE, 1, 1, 1), ZIV_FORMAT(k_1, 1, 1, 1), ZIV_FORMAT(k_8, 1, 1, 8),
    ZIV_FORMAT(k_1_5_5_5, 1, 1, 16), ZIV_FORMAT(k_5_6_5, 1, 1, 16), ZIV_FORMAT(k_6_5_5, 1, 1, 16),
    ZIV_FORMAT(k_8_8_8_8, 1, 1, 32), ZIV_FORMAT(k_2_10_10_10, 1, 1, 32), ZIV_FORMAT(k_8_A, 1, 1, 8),
    ZIV_FORMAT(k_8_B, 1, 1, 8), ZIV_FORMAT(k_8_8, 1, 1, 16), ZIV_FORMAT(k_Cr_Y1_Cb_Y0_REP, 2, 1, 16),
    ZIV_FORMAT(k_Y1_Cr_Y0_Cb_REP, 2, 1, 16), ZIV_FORMAT(k_16_16_EDRAM, 1, 1, 32),
    ZIV_FORMAT(k_8_8_8_8_A, 1, 1, 32), ZIV_FORMAT(k_4_4_4_4, 1, 1, 16), ZIV_FORMAT(k_10_11_11, 1, 1, 32),
    ZIV_FORMAT(k_11_11_10, 1, 1, 32), ZIV_FORMAT(k_DXT1, 4, 4, 4), ZIV_FORMAT(k_DXT2_3, 4, 4, 8),
    ZIV_FORMAT(k_DXT4_5, 4, 4, 8), ZIV_FORMAT(k_16_16_16_16_EDRAM, 1, 1, 64), ZIV_FORMAT(k_24_8, 1, 1, 32),
    ZIV_FORMAT(k_24_8_FLOAT, 1, 1, 32), ZIV_FORMAT(k_16, 1, 1, 16), ZIV_FORMAT(k_16_16, 1, 1, 32),
    ZIV_FORMAT(k_16_16_16_16, 1, 1, 64), ZIV_FORMAT(k_16_EXPAND, 1, 1, 16), ZIV_FORMAT(k_16_16_EXPAND, 1, 1, 32),
    ZIV_FORMAT(k_16_16_16_16_EXPAND, 1, 1, 64), ZIV_FORMAT(k_16_FLOAT, 1, 1, 16),
    ZIV_FORMAT(k_16_16_FLOAT, 1, 1, 32), ZIV_FORMAT(k_16_16_16_16_FLOAT, 1, 1, 64), ZIV_FORMAT(k_32, 1, 1, 32),
    ZIV_FORMAT(k_32_32, 1, 1, 64), ZIV_FORMAT(k_32_32_32_32, 1, 1, 128), ZIV_FORMAT(k_32_FLOAT, 1, 1, 32),
    ZIV_FORMAT(k_32_32_FLOAT, 1, 1, 64), ZIV_FORMAT(k_32_32_32_32_FLOAT, 1, 1, 128),
    ZIV_FORMAT(k_32_AS_8, 4, 1, 8), ZIV_FORMAT(k_32_AS_8_8, 2, 1, 16), ZIV_FORMAT(k_16_MPEG, 1, 1, 16),
    ZIV_FORMAT(k_16_16_MPEG, 1, 1, 32), ZIV_FORMAT(k_8_INTERLACED, 1, 1, 8),
    ZIV_FORMAT(k_32_AS_8_INTERLACED, 4, 1, 8), ZIV_FORMAT(k_32_AS_8_8_INTERLACED, 2, 1, 16),
    ZIV_FORMAT(k_16_INTERLACED, 1, 1, 16), ZIV_FORMAT(k_16_MPEG_INTERLACED, 1, 1, 16),
    ZIV_FORMAT(k_16_16_MPEG_INTERLACED, 1, 1, 32), ZIV_FORMAT(k_DXN, 4, 4, 8),
    ZIV_FORMAT(k_8_8_8_8_AS_16_16_16_16, 1, 1, 32), ZIV_FORMAT(k_DXT1_AS_16_16_16_16, 4, 4, 4),
    ZIV_FORMAT(k_DXT2_3_AS_16_16_16_16, 4, 4, 8), ZIV_FORMAT(k_DXT4_5_AS_16_16_16_16, 4, 4, 8),
    ZIV_FORMAT(k_2_10_10_10_AS_16_16_16_16, 1, 1, 32), ZIV_FORMAT(k_10_11_11_AS_16_16_16_16, 1, 1, 32),
    ZIV_FORMAT(k_11_11_10_AS_16_16_16_16, 1, 1, 32), ZIV_FORMAT(k_32_32_32_FLOAT, 1, 1, 96),
    ZIV_FORMAT(k_DXT3A, 4, 4, 4), ZIV_FORMAT(k_DXT5A, 4, 4, 4), ZIV_FORMAT(k_CTX1, 4, 4, 4),
    ZIV_FORMAT(k_DXT3A_AS_1_1_1_1, 4, 4, 4), ZIV_FORMAT(k_8_8_8_8_GAMMA_EDRAM, 1, 1, 32),
    ZIV_FORMAT(k_2_10_10_10_FLOAT_EDRAM, 1, 1, 32),
};
#undef ZIV_FORMAT

// Compares each entry's own format number with its position. An entry left out at the end would be
// zero-filled, so its format 0 would not match its index either.
constexpr bool TableInOrder() {
  for (uint32_t i = 0; i < 64; ++i) {
    if (uint32_t(kFormats[i].format) != i) return false;
  }
  return true;
}
// Stops the build on a misplaced entry, which would otherwise make Get return another format's
// sizes without any sign of it.
static_assert(TableInOrder());

}  // namespace

// The mask keeps the index inside the table, so the result is never null: 64 wraps to entry 0. The
// pointer refers to static storage and must not be freed.
const FormatInfo* FormatInfo::Get(uint32_t format) { return &kFormats[format & 63]; }

const char* GetColorRenderTargetFormatName(ColorRenderTargetFormat format) {
  // The numbering has gaps at 8, 9, 11 and 13. A raw register field cast to the enum can hold
  // those, and they fall through to the empty name. With no default case, compilers that check
  // switches can report an enumerator that was added but not named.
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8: return "k_8_8_8_8";
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA: return "k_8_8_8_8_GAMMA";
    case ColorRenderTargetFormat::k_2_10_10_10: return "k_2_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT: return "k_2_10_10_10_FLOAT";
    case ColorRenderTargetFormat::k_16_16: return "k_16_16";
    case ColorRenderTargetFormat::k_16_16_16_16: return "k_16_16_16_16";
    case ColorRenderTargetFormat::k_16_16_FLOAT: return "k_16_16_FLOAT";
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: return "k_16_16_16_16_FLOAT";
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10: return "k_2_10_10_10_AS_10_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16: return "k_2_10_10_10_FLOAT_AS_16_16_16_16";
    case ColorRenderTargetFormat::k_32_FLOAT: return "k_32_FLOAT";
    case ColorRenderTargetFormat::k_32_32_FLOAT: return "k_32_32_FLOAT";
  }
  return "";
}

const char* GetDepthRenderTargetFormatName(DepthRenderTargetFormat format) {
  // The register field is a single bit, so the empty name is reached only by a value cast from
  // something wider.
  switch (format) {
    case DepthRenderTargetFormat::kD24S8: return "kD24S8";
    case DepthRenderTargetFormat::kD24FS8: return "kD24FS8";
  }
  return "";
}

}  // namespace ziv::graphics
