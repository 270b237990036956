#include "graphics/texture_util.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace ziv::graphics::texture_util;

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

}  // namespace
