// The runtime's texture description: level addresses, padded extents and packed-tail positions worked out by hand
// from the guest's layout rules (tiles of 32 x 32 blocks, linear rows of 256 bytes, 32-row slices, 4 KiB aligned
// levels, a tail from the first level of 16 x 16 texels or less), and the byte-order copies.
#include "graphics/texture_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ziv::graphics::TextureExtent;
using ziv::graphics::TextureInfo;
using ziv::graphics::xenos::Endian;
using ziv::graphics::xenos::ziv_gpu_texture_fetch_t;

constexpr uint32_t kBase = 0x00100000, kMips = 0x00400000;

// dimension 0 1D, 1 2D, 2 3D, 3 cube; depth: layers (2D) or slices (3D).
ziv_gpu_texture_fetch_t Fetch(uint32_t dimension, uint32_t width, uint32_t height, uint32_t depth, uint32_t format,
                              bool tiled, uint32_t pitch_32, uint32_t min_level = 0, uint32_t max_level = 0,
                              bool packed = false, uint32_t endian = 0) {
  ziv_gpu_texture_fetch_t f{};
  f.dword[0] = 2 | (pitch_32 << 22) | (tiled ? 0x80000000u : 0);
  f.dword[1] = format | (endian << 6) | kBase;
  if (dimension == 0) {
    f.dword[2] = width - 1;
  } else if (dimension == 2) {
    f.dword[2] = (width - 1) | ((height - 1) << 11) | ((depth - 1) << 22);
  } else {
    f.dword[2] = (width - 1) | ((height - 1) << 13) | ((dimension == 3 ? 5 : depth - 1) << 26);
  }
  f.dword[4] = (min_level << 2) | (max_level << 6);
  f.dword[5] = (dimension << 9) | (max_level ? kMips : 0) | (packed ? 1u << 11 : 0);
  return f;
}

TEST(TextureInfo, LevelsLieWhereTheGuestLayoutPutsThem) {
  struct Level {
    uint32_t level, address, x, y;
    TextureExtent extent;
  };
  const struct Case {
    const char* name;
    ziv_gpu_texture_fetch_t fetch;
    uint32_t format, dimension, width_minus_1, height_minus_1, depth_minus_1, endian;
    bool tiled;
    std::vector<Level> levels;
  } cases[] = {
      // 64 x 40 texels: rows and columns padded to whole tiles.
      {"tiled 8:8:8:8", Fetch(1, 64, 40, 1, 6, true, 2, 0, 0, false, 2), 6, 1, 63, 39, 0, 2, true,
       {{0, kBase, 0, 0, {64, 64, 1}}, {1, 0, 0, 0, {}}}},
      // Rows of 256 bytes (64 blocks), 32 rows a level; every mip level 8 KiB, one after the other.
      {"linear 8:8:8:8 with mips", Fetch(1, 64, 32, 1, 6, false, 2, 0, 6), 6, 1, 63, 31, 0, 0, false,
       {{0, kBase, 0, 0, {64, 32, 1}},
        {1, kMips, 0, 0, {64, 32, 1}},
        {2, kMips + 8192, 0, 0, {64, 32, 1}},
        {6, kMips + 5 * 8192, 0, 0, {64, 32, 1}},
        {7, 0, 0, 0, {}}}},
      // 256 x 256 texels are 64 x 64 blocks; levels 1-3 take one tile each (8 KiB at 8 bytes a block); the 16 x 16
      // level starts the tail, whose levels sit along x at their size (16, 8, 4 texels) and then down y.
      {"tiled DXT1 with a packed tail", Fetch(1, 256, 256, 1, 18, true, 8, 0, 8, true), 18, 1, 255, 255, 0, 0, true,
       {{0, kBase, 0, 0, {64, 64, 1}},
        {1, kMips, 0, 0, {32, 32, 1}},
        {3, kMips + 2 * 8192, 0, 0, {32, 32, 1}},
        {4, kMips + 3 * 8192, 4, 0, {32, 32, 1}},
        {5, kMips + 3 * 8192, 2, 0, {32, 32, 1}},
        {6, kMips + 3 * 8192, 1, 0, {32, 32, 1}},
        {7, kMips + 3 * 8192, 0, 2, {32, 32, 1}},
        {8, kMips + 3 * 8192, 0, 4, {32, 32, 1}}}},
      {"tiled cube", Fetch(3, 32, 32, 6, 6, true, 1), 6, 3, 31, 31, 5, 0, true, {{0, kBase, 0, 0, {32, 32, 6}}}},
      {"stacked 2D, three layers", Fetch(1, 64, 64, 3, 6, true, 2), 6, 1, 63, 63, 2, 0, true,
       {{0, kBase, 0, 0, {64, 64, 3}}}},
      // Tiled volumes store whole groups of 4 slices.
      {"tiled 8:8:8:8 volume", Fetch(2, 64, 32, 6, 6, true, 2), 6, 2, 63, 31, 5, 0, true,
       {{0, kBase, 0, 0, {64, 32, 8}}}},
      {"tiled R8 volume", Fetch(2, 32, 32, 4, 2, true, 1), 2, 2, 31, 31, 3, 0, true, {{0, kBase, 0, 0, {32, 32, 4}}}},
      // 32 texels of 2 bytes fill a quarter of a 256-byte row: the row holds 128 blocks.
      {"linear 8:8 volume", Fetch(2, 32, 16, 3, 10, false, 1), 10, 2, 31, 15, 2, 0, false,
       {{0, kBase, 0, 0, {128, 32, 3}}}},
      // A 1D row is one row, not 32.
      {"linear 1D R8", Fetch(0, 100, 1, 1, 2, false, 4), 2, 0, 99, 0, 0, 0, false, {{0, kBase, 0, 0, {256, 1, 1}}}},
      // A 16 x 16 base is itself in the tail, at its size along x.
      {"tiled 16 x 16 R8G8 base in its own tail", Fetch(1, 16, 16, 1, 10, true, 1, 0, 0, true), 10, 1, 15, 15, 0, 0,
       true, {{0, kBase, 16, 0, {32, 32, 1}}}},
      // Mips from level 2 on: there is no base to read. Level 1 (32 x 32 texels) is one 4 KiB tile.
      {"lowest level 2", Fetch(1, 64, 64, 1, 6, true, 2, 2, 4), 6, 1, 63, 63, 0, 0, true,
       {{0, 0, 0, 0, {}}, {2, kMips + 4096, 0, 0, {32, 32, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureInfo info;
    ASSERT_TRUE(TextureInfo::Prepare(c.fetch, &info));
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(uint32_t(info.dimension), c.dimension);
    EXPECT_EQ(info.width, c.width_minus_1);
    EXPECT_EQ(info.height, c.height_minus_1);
    EXPECT_EQ(info.depth, c.depth_minus_1);
    EXPECT_EQ(uint32_t(info.endianness), c.endian);
    EXPECT_EQ(info.is_tiled, c.tiled);
    for (const Level& l : c.levels) {
      SCOPED_TRACE(l.level);
      uint32_t x = 99, y = 99;
      EXPECT_EQ(info.GetMipLocation(l.level, &x, &y, true), l.address);
      EXPECT_EQ(x, l.x);
      EXPECT_EQ(y, l.y);
      const TextureExtent e = info.GetMipExtent(l.level, true);
      EXPECT_EQ(e.pitch, l.extent.pitch);
      EXPECT_EQ(e.height, l.extent.height);
      EXPECT_EQ(e.depth, l.extent.depth);
    }
  }
}

TEST(TextureInfo, WhatCannotBeDescribedIsRefused) {
  ziv_gpu_texture_fetch_t vertex_fetch = Fetch(1, 64, 64, 1, 6, true, 2);
  vertex_fetch.dword[0] = (vertex_fetch.dword[0] & ~3u) | 3;
  TextureInfo info;
  EXPECT_FALSE(TextureInfo::Prepare(vertex_fetch, &info));
  EXPECT_FALSE(TextureInfo::Prepare(Fetch(1, 64, 64, 1, 1, true, 2), &info)) << "1 bit a texel";
  EXPECT_FALSE(TextureInfo::Prepare(Fetch(1, 64, 64, 1, 6, true, 2), nullptr));
}

TEST(TextureConversion, CopySwapBlockConvertsEachByteOrder) {
  const uint8_t source[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const struct Case {
    Endian endian;
    size_t bytes;
    uint8_t expected[8];
  } cases[] = {
      {Endian::kNone, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {Endian::k8in16, 8, {1, 0, 3, 2, 5, 4, 7, 6}},
      {Endian::k8in32, 8, {3, 2, 1, 0, 7, 6, 5, 4}},
      {Endian::k16in32, 8, {2, 3, 0, 1, 6, 7, 4, 5}},
      {Endian::k8in32, 6, {3, 2, 1, 0, 4, 5, 0xEE, 0xEE}},  // the piece of a word past the last whole one
      {Endian::k8in16, 2, {1, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << uint32_t(c.endian) << " " << c.bytes);
    uint8_t out[9];
    std::memset(out, 0xEE, sizeof(out));
    ziv::graphics::texture_conversion::CopySwapBlock(c.endian, out + 1, source, c.bytes);  // unaligned destination
    EXPECT_EQ(0, std::memcmp(out + 1, c.expected, 8));
  }
}

}  // namespace
