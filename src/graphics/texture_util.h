// Guest texture addressing: where a block of a tiled 2D or 3D surface lies in guest memory. One implementation,
// used by resolves, the texture caches and the native renderer's untiler alike.
#pragma once

#include <cstdint>

namespace ziv::graphics::texture_util {

// Byte offset of block (x, y) of a tiled 2D surface whose rows are pitch blocks apart (rounded up to 32 here),
// blocks of 1 << bytes_per_block_log2 bytes (0-4). Surfaces are laid out in 32 x 32-block tiles.
int32_t GetTiledOffset2D(int32_t x, int32_t y, uint32_t pitch, uint32_t bytes_per_block_log2);
// Block (x, y, z) of a tiled 3D surface with pitch blocks per row and height rows per slice.
int32_t GetTiledOffset3D(int32_t x, int32_t y, int32_t z, uint32_t pitch, uint32_t height,
                         uint32_t bytes_per_block_log2);

// An exclusive bound on the byte offsets of every block in [0, right) x [0, bottom) (x [0, back)) of such a
// surface: whole tiles of the last tile row up to the tile holding the rightmost column. 0 for an empty area.
uint32_t GetTiledAddressUpperBound2D(uint32_t right, uint32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2);
uint32_t GetTiledAddressUpperBound3D(uint32_t right, uint32_t bottom, uint32_t back, uint32_t pitch,
                                     uint32_t height, uint32_t bytes_per_block_log2);

}  // namespace ziv::graphics::texture_util
