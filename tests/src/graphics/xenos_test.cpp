/*
 * Checks the number formats and format tables of the GPU against exact values. The small float
 * formats are tested by decoding every code, requiring strictly rising values and encoding each
 * one back; separate cases cover rounding, saturation and NaN. The gamma curve, endian swaps and
 * texture block sizes are compared with fixed tables. The tests share no state and can run in any
 * order.
 */
#include "graphics/xenos.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "graphics/format_info.h"

namespace {

using namespace ziv::graphics;

// Decoded values fit the format exactly, so truncation (false) and rounding to nearest (true) must
// both return the original code. ASSERT stops at the first bad code instead of reporting up to 16
// million of them.
TEST(Float20e4, EveryCodeRoundTripsAndIsMonotone) {
  float previous = -1.0f;
  for (uint32_t code = 0; code < (1u << 24); ++code) {
    float value = xenos::Float20e4To32(code);
    ASSERT_GT(value, previous) << code;
    previous = value;
    ASSERT_EQ(xenos::Float32To20e4(value, false), code) << code;
    ASSERT_EQ(xenos::Float32To20e4(value, true), code) << code;
  }
  // The exponent is the top 4 bits with a bias of 15: field 1 gives 2^-14 and field 15 gives 1.0.
  // The lowest mantissa bit is worth 2^-20 of the smallest normal, hence 2^-34.
  EXPECT_EQ(xenos::Float20e4To32(0x100000), std::ldexp(1.0f, -14));  // smallest normal
  EXPECT_EQ(xenos::Float20e4To32(1), std::ldexp(1.0f, -34));         // smallest denormal
  EXPECT_EQ(xenos::Float20e4To32(0xF00000), 1.0f);
}

TEST(Float20e4, OutOfRangeAndRounding) {
  // Negative input and NaN become 0. The largest code stands for a value just below 2, so 2.0 and
  // infinity saturate to it.
  EXPECT_EQ(xenos::Float32To20e4(-1.0f, true), 0u);
  EXPECT_EQ(xenos::Float32To20e4(std::nanf(""), true), 0u);
  EXPECT_EQ(xenos::Float32To20e4(2.0f, true), 0xFFFFFFu);
  EXPECT_EQ(xenos::Float32To20e4(INFINITY, false), 0xFFFFFFu);
  // Halfway between codes 0xF00000 and 0xF00001 (float bits ...100 in the dropped bits): ties go to even.
  float tie = std::bit_cast<float>(0x3F800004u);
  EXPECT_EQ(xenos::Float32To20e4(tie, true), 0xF00000u);
  EXPECT_EQ(xenos::Float32To20e4(std::bit_cast<float>(0x3F800005u), true), 0xF00001u);
  // A 32-bit float has three more mantissa bits than the format. Here they are 111, nearly a whole
  // step, yet truncation still drops them.
  EXPECT_EQ(xenos::Float32To20e4(std::bit_cast<float>(0x3F800007u), false), 0xF00000u);
  EXPECT_EQ(xenos::Float32To20e4(std::bit_cast<float>(0x3F80000Cu), true), 0xF00002u);  // odd tie up
}

TEST(Float7e3, EveryCodeRoundTripsAndIsMonotone) {
  float previous = -1.0f;
  for (uint32_t code = 0; code < 1024; ++code) {
    float value = xenos::Float7e3To32(code);
    ASSERT_GT(value, previous) << code;
    previous = value;
    ASSERT_EQ(xenos::Float32To7e3(value), code) << code;
    // Every value between two codes goes to the nearer one.
    if (code) {
      // The probes lie at a quarter and three quarters of the gap, away from the midpoint, so no
      // tie rule affects the result.
      float below = xenos::Float7e3To32(code - 1);
      EXPECT_EQ(xenos::Float32To7e3(below + (value - below) * 0.25f), code - 1);
      EXPECT_EQ(xenos::Float32To7e3(below + (value - below) * 0.75f), code);
    }
  }
  // Exponent 7 with mantissa 127 is 2^4 * (1 + 127/128) = 31.875; exponent 1 with mantissa 0 is
  // 2^-2.
  EXPECT_EQ(xenos::Float7e3To32(0x3FF), 31.875f);
  EXPECT_EQ(xenos::Float7e3To32(0x080), 0.25f);
  EXPECT_EQ(xenos::Float32To7e3(100.0f), 0x3FFu);
  EXPECT_EQ(xenos::Float32To7e3(-3.0f), 0u);
  EXPECT_EQ(xenos::Float32To7e3(std::nanf("")), 0u);
}

TEST(PWLGamma, BreakpointsEndsAndInverse) {
  // Straight segments join these points. Counted in 255ths in and 1023rds out, the slopes are 1,
  // 2, 4 and about 8.1, so 144/255 lies halfway along the third segment and gives 320/1023.
  const float table[][2] = {{0.0f, 0.0f},
                            {64.0f / 255, 64.0f / 1023},
                            {96.0f / 255, 128.0f / 1023},
                            {192.0f / 255, 512.0f / 1023},
                            {1.0f, 1.0f}};
  for (auto& row : table) EXPECT_NEAR(xenos::PWLGammaToLinear(row[0]), row[1], 1e-6f);
  float previous = -1.0f;
  for (int i = 0; i <= 255; ++i) {
    float linear = xenos::PWLGammaToLinear(i / 255.0f);
    EXPECT_GT(linear, previous);
    previous = linear;
    EXPECT_NEAR(xenos::LinearToPWLGamma(linear), i / 255.0f, 1e-5f);
  }
  // Input outside 0 to 1 is clamped before or at the ends of the curve.
  EXPECT_EQ(xenos::PWLGammaToLinear(-1.0f), 0.0f);
  EXPECT_EQ(xenos::PWLGammaToLinear(2.0f), 1.0f);
}

TEST(GpuSwap, EndianModes) {
  EXPECT_EQ(xenos::GpuSwap32(0x11223344, xenos::Endian::kNone), 0x11223344u);
  EXPECT_EQ(xenos::GpuSwap32(0x11223344, xenos::Endian::k8in16), 0x22114433u);
  EXPECT_EQ(xenos::GpuSwap32(0x11223344, xenos::Endian::k8in32), 0x44332211u);
  EXPECT_EQ(xenos::GpuSwap32(0x11223344, xenos::Endian::k16in32), 0x33441122u);
}

// Bits are per pixel but bytes are per block: k_DXT1 has 4 * 4 * 4 / 8 = 8 bytes, and
// k_Cr_Y1_Cb_Y0_REP has 2 * 1 * 16 / 8 = 4.
TEST(FormatInfo, BlockSizesOfRepresentativeFormats) {
  struct Row {
    TextureFormat format;
    uint32_t width, height, bits, bytes;
  } rows[] = {
      {TextureFormat::k_8, 1, 1, 8, 1},           {TextureFormat::k_8_8_8_8, 1, 1, 32, 4},
      {TextureFormat::k_DXT1, 4, 4, 4, 8},        {TextureFormat::k_DXN, 4, 4, 8, 16},
      {TextureFormat::k_32_32_32_32_FLOAT, 1, 1, 128, 16}, {TextureFormat::k_32_32_32_FLOAT, 1, 1, 96, 12},
      {TextureFormat::k_Cr_Y1_Cb_Y0_REP, 2, 1, 16, 4},     {TextureFormat::k_32_AS_8, 4, 1, 8, 4},
  };
  for (const Row& row : rows) {
    const FormatInfo* info = FormatInfo::Get(row.format);
    // Catches a table entry stored under the wrong format number.
    EXPECT_EQ(info->format, row.format);
    EXPECT_EQ(info->block_width, row.width) << info->name;
    EXPECT_EQ(info->block_height, row.height) << info->name;
    EXPECT_EQ(info->bits_per_pixel, row.bits) << info->name;
    EXPECT_EQ(info->bytes_per_block(), row.bytes) << info->name;
  }
  EXPECT_STREQ(FormatInfo::Get(18)->name, "k_DXT1");
  EXPECT_STREQ(GetColorRenderTargetFormatName(ColorRenderTargetFormat::k_32_32_FLOAT), "k_32_32_FLOAT");
  EXPECT_STREQ(GetColorRenderTargetFormatName(ColorRenderTargetFormat(9)), "");
  EXPECT_STREQ(GetDepthRenderTargetFormatName(DepthRenderTargetFormat::kD24FS8), "kD24FS8");
}

}  // namespace
