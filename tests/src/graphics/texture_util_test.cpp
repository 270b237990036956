#include "graphics/texture_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <random>
#include <vector>

namespace {

using namespace ziv::graphics::texture_util;
using ziv::graphics::TextureFormat;

// The tiled 2D block address as the native renderer's untiler writes it, kept literally to cross-check.
uint32_t UntilerOffset2D(uint32_t tx, uint32_t ty, uint32_t extent_pitch, uint32_t bpb) {
  uint32_t shift = bpb == 2 ? 1 : bpb == 4 ? 2 : bpb == 8 ? 3 : bpb == 16 ? 4 : 0;
  uint32_t p = (extent_pitch + 31) >> 5;
  uint32_t v = ((((ty >> 5) * p + (tx >> 5)) << 6) | ((tx & 7) + ((ty & 14) << 2))) << shift;
  return ((v << 4) & 0x7FFFF000) | ((v & 0xE0) << 3) | ((ty & 16) << 7) |
         ((((tx >> 3) & 3) ^ ((ty >> 2) & 2)) << 6) | ((v & 16) << 1) | ((ty & 1) << 4) | (v & 15);
}

TEST(TiledOffset2D, EqualsTheUntilerFormula) {
  std::mt19937 random(20);
  for (int trial = 0; trial < 200; ++trial) {
    uint32_t log2 = random() % 5;
    uint32_t pitch = 1 + random() % 2048;
    uint32_t height = 1 + random() % 512;
    for (int sample = 0; sample < 200; ++sample) {
      uint32_t x = random() % pitch, y = random() % height;
      ASSERT_EQ(uint32_t(GetTiledOffset2D(int32_t(x), int32_t(y), pitch, log2)),
                UntilerOffset2D(x, y, pitch, 1u << log2))
          << "x " << x << " y " << y << " pitch " << pitch << " log2 " << log2;
    }
  }
}

// Every block of the area maps to its own block-aligned address below the bound.
template <typename Offset>
void ExpectInjectiveBelow(uint32_t count, uint32_t bound, uint32_t log2, Offset offset) {
  std::vector<bool> used(bound >> log2);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t address = uint32_t(offset(i));
    ASSERT_EQ(address & ((1u << log2) - 1), 0u);
    ASSERT_LT(address, bound) << "block " << i;
    ASSERT_FALSE(used[address >> log2]) << "block " << i << " shares address " << address;
    used[address >> log2] = true;
  }
}

TEST(TiledOffset2D, BijectiveWithinTheUpperBound) {
  std::mt19937 random(2021);
  for (int trial = 0; trial < 120; ++trial) {
    uint32_t log2 = trial % 5;
    uint32_t width = 1 + random() % 300, height = 1 + random() % 300;
    uint32_t pitch = (width + 31) & ~31u;
    uint32_t bound = GetTiledAddressUpperBound2D(width, height, pitch, log2);
    ExpectInjectiveBelow(width * height, bound, log2, [&](uint32_t i) {
      return GetTiledOffset2D(int32_t(i % width), int32_t(i / width), pitch, log2);
    });
    // Whole tiles fill their bound exactly: the layout wastes nothing.
    uint32_t tiled_rows = (height + 31) & ~31u;
    uint32_t full = GetTiledAddressUpperBound2D(pitch, tiled_rows, pitch, log2);
    if (((pitch * tiled_rows << log2) & 4095) == 0) EXPECT_EQ(full, pitch * tiled_rows << log2);
    ExpectInjectiveBelow(pitch * tiled_rows, full, log2, [&](uint32_t i) {
      return GetTiledOffset2D(int32_t(i % pitch), int32_t(i / pitch), pitch, log2);
    });
  }
  EXPECT_EQ(GetTiledAddressUpperBound2D(0, 10, 32, 2), 0u);
}

TEST(TiledOffset3D, BijectiveWithinTheUpperBound) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 40; ++trial) {
    uint32_t log2 = trial % 5;
    uint32_t width = 1 + random() % 80, height = 1 + random() % 80, depth = 1 + random() % 9;
    uint32_t pitch = (width + 31) & ~31u, rows = (height + 31) & ~31u;
    uint32_t bound = GetTiledAddressUpperBound3D(width, height, depth, pitch, rows, log2);
    ExpectInjectiveBelow(width * height * depth, bound, log2, [&](uint32_t i) {
      return GetTiledOffset3D(int32_t(i % width), int32_t(i / width % height), int32_t(i / (width * height)),
                              pitch, rows, log2);
    });
  }
}

// Every block of every level and layer, placed one by one: level 0 from the base, the others from the mip address,
// tail levels at their packed position. Each block must lie inside its part's size and own its bytes.
struct Placement {
  DataDimension dimension;
  uint32_t width, height, depth;
  bool tiled;
  TextureFormat format;
  bool packed;
  bool has_base;
  uint32_t max_level;
};

void ExpectBlocksPlacedApart(const Placement& p) {
  SCOPED_TRACE(::testing::Message() << "dimension " << uint32_t(p.dimension) << " " << p.width << "x" << p.height << "x"
                                    << p.depth << " tiled " << p.tiled << " format " << uint32_t(p.format) << " packed "
                                    << p.packed << " base " << p.has_base << " max " << p.max_level);
  const ziv::graphics::FormatInfo* info = ziv::graphics::FormatInfo::Get(p.format);
  uint32_t bpb = info->bytes_per_block(), log2 = 31 - uint32_t(std::countl_zero(bpb));
  uint32_t pitch = (p.width + 31) / 32;
  TextureGuestLayout layout = GetGuestTextureLayout(p.dimension, pitch, p.width, p.height, p.depth, p.tiled, p.format,
                                                    p.packed, p.has_base, p.max_level);
  ASSERT_LE(layout.max_level, p.max_level);
  ASSERT_EQ(layout.base_size % 4096, 0u);
  ASSERT_EQ(layout.mips_size % 4096, 0u);
  std::vector<int> owner_base(layout.base_size, -1), owner_mips(layout.mips_size, -1);
  uint32_t layers = p.dimension == DataDimension::kCube ? 6 : p.dimension == DataDimension::k2DOrStacked ? p.depth : 1;
  auto np2 = [](uint32_t v) { return std::bit_ceil(v); };
  for (uint32_t level = p.has_base ? 0 : 1; level <= layout.max_level; ++level) {
    const TextureGuestLayout::Level& l = layout.levels[level];
    uint32_t w = level ? std::max(np2(p.width) >> level, 1u) : p.width;
    uint32_t h = level ? std::max(np2(p.height) >> level, 1u) : p.height;
    uint32_t d = p.dimension != DataDimension::k3D ? 1 : level ? std::max(np2(p.depth) >> level, 1u) : p.depth;
    uint32_t bw = (w + info->block_width - 1) / info->block_width,
             bh = (h + info->block_height - 1) / info->block_height;
    uint32_t ox = 0, oy = 0, oz = 0;
    if (level >= layout.packed_level) GetPackedMipOffset(p.width, p.height, p.depth, p.format, level, ox, oy, oz);
    std::vector<int>& owner = level ? owner_mips : owner_base;
    for (uint32_t layer = 0; layer < layers; ++layer) {
      for (uint32_t z = 0; z < d; ++z) {
        for (uint32_t y = 0; y < bh; ++y) {
          for (uint32_t x = 0; x < bw; ++x) {
            uint32_t tx = x + ox, ty = y + oy, tz = z + oz;
            ASSERT_LT(tx, l.x_extent_blocks);
            ASSERT_LT(ty, l.y_extent_blocks);
            uint64_t address = l.offset_bytes + uint64_t(layer) * l.array_slice_stride_bytes;
            if (p.tiled && p.dimension == DataDimension::k3D) {
              address += uint32_t(
                  GetTiledOffset3D(int32_t(tx), int32_t(ty), int32_t(tz), l.x_extent_blocks, l.y_extent_blocks, log2));
            } else if (p.tiled) {
              address += uint32_t(GetTiledOffset2D(int32_t(tx), int32_t(ty), l.x_extent_blocks, log2));
            } else {
              address += uint64_t(tz) * l.array_slice_stride_bytes + uint64_t(ty) * l.row_pitch_bytes + tx * bpb;
            }
            ASSERT_LE(address + bpb, owner.size()) << "level " << level << " block " << x << "," << y << "," << z;
            for (uint32_t b = 0; b < bpb; ++b) {
              ASSERT_EQ(owner[address + b], -1) << "level " << level << " layer " << layer << " block " << x << "," << y
                                                << "," << z << " overlaps level " << owner[address + b];
              owner[address + b] = int(level);
            }
          }
        }
      }
    }
  }
}

TEST(GuestTextureLayout, EveryBlockOfEveryLevelHasItsOwnBytes) {
  using F = TextureFormat;
  const F formats[] = {F::k_8,    F::k_5_6_5,  F::k_8_8_8_8,        F::k_16_16_16_16, F::k_32_32_32_32_FLOAT,
                       F::k_DXT1, F::k_DXT4_5, F::k_Cr_Y1_Cb_Y0_REP};
  std::mt19937 random(121);
  for (int trial = 0; trial < 160; ++trial) {
    Placement p;
    p.dimension = DataDimension(1 + random() % 3);
    p.format = formats[random() % std::size(formats)];
    p.tiled = random() % 4 != 0;
    p.packed = random() % 2;
    p.has_base = random() % 5 != 0;
    p.max_level = random() % 10;
    uint32_t limit = p.dimension == DataDimension::k3D ? 40 : 200;
    p.width = 1 + random() % limit;
    p.height = 1 + random() % limit;
    p.depth = p.dimension == DataDimension::k3D     ? 1 + random() % 9
              : p.dimension == DataDimension::kCube ? 6
                                                    : 1 + random() % 3;
    ExpectBlocksPlacedApart(p);
    if (HasFatalFailure()) return;
  }
  // Textures whose whole chain sits in the tail, and tails of wide and of tall textures.
  ExpectBlocksPlacedApart({DataDimension::k2DOrStacked, 16, 16, 1, true, F::k_8_8_8_8, true, true, 4});
  ExpectBlocksPlacedApart({DataDimension::k2DOrStacked, 12, 5, 1, true, F::k_DXT1, true, true, 3});
  ExpectBlocksPlacedApart({DataDimension::k2DOrStacked, 256, 4, 2, true, F::k_8, true, true, 8});
  ExpectBlocksPlacedApart({DataDimension::k2DOrStacked, 2, 128, 1, false, F::k_16_16_16_16, true, true, 7});
  ExpectBlocksPlacedApart({DataDimension::k3D, 16, 16, 16, true, F::k_8_8_8_8, true, true, 4});
}

TEST(GuestTextureLayout, SizesAndOffsetsOfKnownTextures) {
  using F = TextureFormat;
  struct Case {
    DataDimension dimension;
    uint32_t pitch_32, width, height, depth;
    bool tiled;
    F format;
    bool packed;
    uint32_t max_level;
    uint32_t base_size, mips_size, level2_offset, packed_level;
  } cases[] = {
      // 256 x 256 x 4 bytes: levels of 64 KB, 16 KB, 4 KB, then 4 KB tiles for every smaller level.
      {DataDimension::k2DOrStacked, 8, 256, 256, 1, true, F::k_8_8_8_8, false, 8, 0x40000, 0x1A000, 0x10000, 14},
      // The same packed: levels from 16 x 16 (level 4) share one 32 x 32 tile.
      {DataDimension::k2DOrStacked, 8, 256, 256, 1, true, F::k_8_8_8_8, true, 8, 0x40000, 0x16000, 0x10000, 4},
      // Base-only, linear, rows of 100 bytes padded to 256 and 32 rows.
      {DataDimension::k2DOrStacked, 1, 25, 20, 1, false, F::k_8_8_8_8, false, 0, 0x2000, 0, 0, 14},
      // A pitch wider than the texture sets the base's rows.
      {DataDimension::k2DOrStacked, 4, 32, 32, 1, true, F::k_8_8_8_8, false, 0, 0x4000, 0, 0, 14},
      // Cube faces one 4 KB-aligned slice apart; a 3D texture of 4-slice tiles.
      {DataDimension::kCube, 1, 32, 32, 6, true, F::k_8, false, 0, 6 * 0x1000, 0, 0, 14},
      {DataDimension::k3D, 1, 32, 32, 5, true, F::k_8_8_8_8, false, 0, 0x8000, 0, 0, 14},
      // The highest level is bounded by the size: 5 x 3 has levels 0-2.
      {DataDimension::k2DOrStacked, 1, 5, 3, 1, true, F::k_8, false, 9, 0x1000, 0x2000, 0x1000, 14},
  };
  for (const Case& c : cases) {
    TextureGuestLayout layout = GetGuestTextureLayout(c.dimension, c.pitch_32, c.width, c.height, c.depth, c.tiled,
                                                      c.format, c.packed, true, c.max_level);
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.depth << " packed " << c.packed);
    EXPECT_EQ(layout.base_size, c.base_size);
    EXPECT_EQ(layout.mips_size, c.mips_size);
    if (layout.max_level >= 2) {
      EXPECT_EQ(layout.levels[2].offset_bytes, c.level2_offset);
    }
    EXPECT_EQ(std::min(layout.packed_level, 14u), c.packed_level);
  }
  TextureGuestLayout layout =
      GetGuestTextureLayout(DataDimension::k2DOrStacked, 1, 5, 3, 1, true, F::k_8, false, true, 9);
  EXPECT_EQ(layout.max_level, 2u);
  // Sizes of the largest fetch constants stop at the guest space instead of wrapping.
  layout = GetGuestTextureLayout(DataDimension::k2DOrStacked, 256, 8192, 8192, 64, false, F::k_32_32_32_32_FLOAT, false,
                                 true, 13);
  EXPECT_EQ(layout.base_size, 0x20000000u);
  EXPECT_EQ(layout.mips_size, 0x20000000u);
  layout =
      GetGuestTextureLayout(DataDimension::k3D, 64, 2048, 2048, 1024, true, F::k_32_32_32_32_FLOAT, false, true, 0);
  EXPECT_EQ(layout.base_size, 0x20000000u);
  // No base: only the mips are counted.
  layout = GetGuestTextureLayout(DataDimension::k2DOrStacked, 8, 256, 256, 1, true, F::k_8_8_8_8, false, false, 8);
  EXPECT_EQ(layout.base_size, 0u);
  EXPECT_EQ(layout.mips_size, 0x1A000u);
}

TEST(FetchConstantDecoding, SubresourcesClampModesAndSigns) {
  struct Case {
    uint32_t fetch[6];
    uint32_t width_minus_1, height_minus_1, depth_minus_1, base_page, mip_page, lowest, highest;
  } cases[] = {
      // 2D 256 x 128, 3 stacked layers, levels 0-5 requested of 0-7 possible.
      {{2, 0x00012006, (255u) | (127u << 13) | (2u << 26), 0, 5u << 6, (1u << 9) | 0x00034000},
       255,
       127,
       2,
       0x12,
       0x34,
       0,
       5},
      // The highest level is bounded by the size (64 x 64: 6) and the lowest by the highest.
      {{2, 0x00012006, 63u | (63u << 13), 0, (15u << 6) | (9u << 2), (1u << 9) | 0x00034000}, 63, 63, 0, 0, 0x34, 6, 6},
      // Without a mip address only the base is read.
      {{2, 0x00012006, 63u | (63u << 13), 0, (4u << 6) | (1u << 2), 1u << 9}, 63, 63, 0, 0x12, 0, 0, 0},
      // 3D 2048 x 8 x 1024: 11-bit sizes and a 10-bit depth.
      {{2, 0x00012006, 2047u | (7u << 11) | (1023u << 22), 0, 0, 2u << 9}, 2047, 7, 1023, 0x12, 0, 0, 0},
      // Cube: six faces whatever the depth field says; 1D: 24-bit width.
      {{2, 0x00012006, 31u | (31u << 13), 0, 0, 3u << 9}, 31, 31, 5, 0x12, 0, 0, 0},
      {{2, 0x00012006, 0x123456, 0, 0, 0}, 0x123456, 0, 0, 0x12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t v[7];
    GetSubresourcesFromFetchConstant(c.fetch, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    uint32_t expected[7] = {c.width_minus_1, c.height_minus_1, c.depth_minus_1, c.base_page,
                            c.mip_page,      c.lowest,         c.highest};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], expected[i]) << "value " << i << " of size word " << c.fetch[2];
  }

  // Clamp x 1, y 6, z 4: axes the dimension does not sample read as clamp to edge.
  uint32_t fetch[6] = {(1u << 10) | (6u << 13) | (4u << 16), 0, 0, 0, 0, 0};
  const ClampMode kEdge = ClampMode::kClampToEdge;
  struct ClampCase {
    uint32_t dimension;
    ClampMode x, y, z;
  } clamp_cases[] = {{0, ClampMode::kMirroredRepeat, kEdge, kEdge},
                     {1, ClampMode::kMirroredRepeat, ClampMode::kClampToBorder, kEdge},
                     {2, ClampMode::kMirroredRepeat, ClampMode::kClampToBorder, ClampMode::kClampToHalfway},
                     {3, ClampMode::kMirroredRepeat, ClampMode::kClampToBorder, kEdge}};
  for (const ClampCase& c : clamp_cases) {
    fetch[5] = c.dimension << 9;
    ClampMode x, y, z;
    GetClampModesForDimension(fetch, x, y, z);
    EXPECT_EQ(x, c.x) << c.dimension;
    EXPECT_EQ(y, c.y) << c.dimension;
    EXPECT_EQ(z, c.z) << c.dimension;
  }

  // Signs x..w in dword 0 bits 2-9, selectors in dword 3 bits 1-12.
  auto selectors = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return (x | y << 3 | z << 6 | w << 9) << 1; };
  auto signs = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return (x | y << 2 | z << 4 | w << 6) << 2; };
  struct SignCase {
    uint32_t word0, word3;
    uint8_t expected;
  } sign_cases[] = {
      {signs(1, 1, 1, 1), selectors(0, 1, 2, 3), 0x55},
      // The swizzle moves the signs: w's gamma into x, x's signed into w.
      {signs(1, 0, 2, 3), selectors(3, 2, 1, 0), 0x4B},
      // Constants follow the fetched components: signed when all of them are, else unsigned.
      {signs(1, 1, 1, 1), selectors(0, 1, 4, 5), 0x55},
      {signs(1, 0, 1, 1), selectors(0, 1, 4, 5), 0x01},
      {signs(1, 1, 1, 1), selectors(4, 5, 6, 7), 0x00},
  };
  for (const SignCase& c : sign_cases) {
    uint32_t f[6] = {c.word0, 0, 0, c.word3, 0, 0};
    EXPECT_EQ(SwizzleSigns(f), c.expected) << std::hex << c.word0 << " " << c.word3;
  }
}

}  // namespace
