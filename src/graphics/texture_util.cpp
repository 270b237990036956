#include "graphics/texture_util.h"

namespace ziv::graphics::texture_util {

int32_t GetTiledOffset2D(int32_t x, int32_t y, uint32_t pitch, uint32_t bytes_per_block_log2) {
  // Tiles of 32 x 32 blocks in rows; inside a tile, 8 x 2-block micro tiles, with the bank and pipe bits (6-7, 11)
  // interleaved from the row and column so that neighbouring tiles spread over the memory channels.
  int32_t pitch_tiles = int32_t((pitch + 31) >> 5);
  int32_t macro = (((y >> 5) * pitch_tiles + (x >> 5)) << (bytes_per_block_log2 + 7));
  int32_t micro = (((x & 7) + ((y & 14) << 2)) << bytes_per_block_log2);
  int32_t offset = macro + ((micro & ~15) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~0x1FF) << 3) + ((offset & 0x1C0) << 2) + (offset & 0x3F) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

int32_t GetTiledOffset3D(int32_t x, int32_t y, int32_t z, uint32_t pitch, uint32_t height,
                         uint32_t bytes_per_block_log2) {
  // Tiles of 32 x 32 x 4 blocks; the slice pair and the row select the bank.
  int32_t pitch_tiles = int32_t((pitch + 31) >> 5);
  int32_t height_tiles = int32_t(((height + 31) >> 4) & ~1u);
  uint32_t shift = bytes_per_block_log2 + 6;
  int32_t macro = int32_t(uint32_t(((x >> 5) + ((y >> 4) + (z >> 2) * height_tiles) * pitch_tiles)) << shift) &
                  0x0FFFFFFE;
  int32_t micro = int32_t(uint32_t((x & 7) + ((y * 4) & 0x18)) << shift) >> 6;
  int32_t offset = ((micro & 0x3FF0) + 2 * macro) * 2 + (micro & 15) + ((y & 1) << 4) +
                   int32_t(uint32_t(z & 3) << shift);
  int32_t bank = ((y >> 3) + (z >> 2)) & 1;
  int32_t swizzle = ((offset >> 3) & 0x38) | (bank << 6) | (((x >> 2) + 4 * bank) & 6);
  return (int32_t(uint32_t(offset & int32_t(0xFFFFFE00u)) << 3) + (swizzle << 5)) | (offset & 0x3F);
}

uint32_t GetTiledAddressUpperBound2D(uint32_t right, uint32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2) {
  if (!right || !bottom) return 0;
  uint32_t pitch_tiles = (pitch + 31) >> 5;
  // Tiles smaller than 4 KiB (1- and 2-byte blocks) interleave in groups that fill 4 KiB, so the bound is whole
  // groups.
  uint32_t tiles = ((bottom - 1) >> 5) * pitch_tiles + (((right - 1) >> 5) + 1);
  return ((tiles << (bytes_per_block_log2 + 10)) + 4095) & ~4095u;
}

uint32_t GetTiledAddressUpperBound3D(uint32_t right, uint32_t bottom, uint32_t back, uint32_t pitch,
                                     uint32_t height, uint32_t bytes_per_block_log2) {
  if (!right || !bottom || !back) return 0;
  // A slice group of 4 is one tile deep; its bank bits can reach the whole of the 32 x 32 x 4-block tile pair.
  uint32_t pitch_tiles = (pitch + 31) >> 5;
  uint32_t height_tiles = ((height + 31) >> 4) & ~1u;
  uint32_t groups = (back + 3) >> 2;
  uint32_t tiles = groups * height_tiles * pitch_tiles;
  return tiles << (bytes_per_block_log2 + 11);
}

}  // namespace ziv::graphics::texture_util
