// The guest texture formats: one table of names, block sizes and bits per pixel that the emulation path, the
// native renderer and the tools all read.
#pragma once

#include <cstdint>

namespace ziv::graphics {

// Xenos texture format numbers (fetch constant dword 1 bits 0-5, resolve destination formats).
enum class TextureFormat : uint32_t {
  k_1_REVERSE = 0, k_1 = 1, k_8 = 2, k_1_5_5_5 = 3, k_5_6_5 = 4, k_6_5_5 = 5, k_8_8_8_8 = 6,
  k_2_10_10_10 = 7, k_8_A = 8, k_8_B = 9, k_8_8 = 10, k_Cr_Y1_Cb_Y0_REP = 11, k_Y1_Cr_Y0_Cb_REP = 12,
  k_16_16_EDRAM = 13, k_8_8_8_8_A = 14, k_4_4_4_4 = 15, k_10_11_11 = 16, k_11_11_10 = 17, k_DXT1 = 18,
  k_DXT2_3 = 19, k_DXT4_5 = 20, k_16_16_16_16_EDRAM = 21, k_24_8 = 22, k_24_8_FLOAT = 23, k_16 = 24,
  k_16_16 = 25, k_16_16_16_16 = 26, k_16_EXPAND = 27, k_16_16_EXPAND = 28, k_16_16_16_16_EXPAND = 29,
  k_16_FLOAT = 30, k_16_16_FLOAT = 31, k_16_16_16_16_FLOAT = 32, k_32 = 33, k_32_32 = 34, k_32_32_32_32 = 35,
  k_32_FLOAT = 36, k_32_32_FLOAT = 37, k_32_32_32_32_FLOAT = 38, k_32_AS_8 = 39, k_32_AS_8_8 = 40,
  k_16_MPEG = 41, k_16_16_MPEG = 42, k_8_INTERLACED = 43, k_32_AS_8_INTERLACED = 44,
  k_32_AS_8_8_INTERLACED = 45, k_16_INTERLACED = 46, k_16_MPEG_INTERLACED = 47, k_16_16_MPEG_INTERLACED = 48,
  k_DXN = 49, k_8_8_8_8_AS_16_16_16_16 = 50, k_DXT1_AS_16_16_16_16 = 51, k_DXT2_3_AS_16_16_16_16 = 52,
  k_DXT4_5_AS_16_16_16_16 = 53, k_2_10_10_10_AS_16_16_16_16 = 54, k_10_11_11_AS_16_16_16_16 = 55,
  k_11_11_10_AS_16_16_16_16 = 56, k_32_32_32_FLOAT = 57, k_DXT3A = 58, k_DXT5A = 59, k_CTX1 = 60,
  k_DXT3A_AS_1_1_1_1 = 61, k_8_8_8_8_GAMMA_EDRAM = 62, k_2_10_10_10_FLOAT_EDRAM = 63,
};

// RB_COLOR_INFO bits 16-19.
enum class ColorRenderTargetFormat : uint32_t {
  k_8_8_8_8 = 0, k_8_8_8_8_GAMMA = 1, k_2_10_10_10 = 2, k_2_10_10_10_FLOAT = 3, k_16_16 = 4,
  k_16_16_16_16 = 5, k_16_16_FLOAT = 6, k_16_16_16_16_FLOAT = 7, k_2_10_10_10_AS_10_10_10_10 = 10,
  k_2_10_10_10_FLOAT_AS_16_16_16_16 = 12, k_32_FLOAT = 14, k_32_32_FLOAT = 15,
};
// RB_DEPTH_INFO bit 16.
enum class DepthRenderTargetFormat : uint32_t { kD24S8 = 0, kD24FS8 = 1 };

struct FormatInfo {
  TextureFormat format;
  const char* name;
  uint32_t block_width;
  uint32_t block_height;
  uint32_t bits_per_pixel;

  uint32_t bytes_per_block() const { return block_width * block_height * bits_per_pixel / 8; }

  // Any number: only the low 6 bits count.
  static const FormatInfo* Get(uint32_t format);
  static const FormatInfo* Get(TextureFormat format) { return Get(uint32_t(format)); }
};

// "" for numbers that name no format.
const char* GetColorRenderTargetFormatName(ColorRenderTargetFormat format);
const char* GetDepthRenderTargetFormatName(DepthRenderTargetFormat format);
// True for the formats whose pixels take 64 bits in EDRAM.
constexpr bool IsColorRenderTargetFormat64bpp(ColorRenderTargetFormat format) {
  return format == ColorRenderTargetFormat::k_16_16_16_16 || format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
         format == ColorRenderTargetFormat::k_32_32_FLOAT;
}

}  // namespace ziv::graphics
