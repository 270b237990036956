// Guest texture addressing: where a block of a tiled 2D or 3D surface lies in guest memory. One implementation,
// used by resolves, the texture caches and the native renderer's untiler alike.
#pragma once

#include <cstdint>

#include "graphics/format_info.h"

namespace ziv::graphics::texture_util {

// Fetch constant dword 5 bits 9-10.
enum class DataDimension : uint32_t { k1D = 0, k2DOrStacked = 1, k3D = 2, kCube = 3 };
// Fetch constant dword 0 bits 10-12, 13-15, 16-18.
enum class ClampMode : uint32_t {
  kRepeat = 0,
  kMirroredRepeat = 1,
  kClampToEdge = 2,
  kMirrorClampToEdge = 3,
  kClampToHalfway = 4,
  kMirrorClampToHalfway = 5,
  kClampToBorder = 6,
  kMirrorClampToBorder = 7,
};
// Per-component sign modes, fetch constant dword 0 bits 2-9.
enum class TextureSign : uint32_t { kUnsigned = 0, kSigned = 1, kUnsignedBiased = 2, kGamma = 3 };
inline constexpr uint8_t kSwizzledSignsAllSigned = 0x55;

// Levels 0-13: a 2D texture is at most 8192 texels along an axis.
inline constexpr uint32_t kMaxLevel = 13;

// Where the levels of a guest texture lie. Level 0 is relative to the base address, levels from 1 on to the mip
// address. A level of a packed tail is the tail's 32 x 32-block tile; the level sits in it at GetPackedMipOffset.
struct TextureGuestLayout {
  struct Level {
    // Byte offset of the level's first slice from its address.
    uint32_t offset_bytes;
    // Padded storage: blocks per row (the row pitch), block rows per slice, slices (3D) or array layers.
    uint32_t x_extent_blocks;
    uint32_t y_extent_blocks;
    uint32_t z_extent;
    uint32_t row_pitch_bytes;
    // Between array layers (stacked 2D, cube) and between the depth slices of linear 3D data; the whole level for
    // tiled 3D data, whose tiling spans the slices.
    uint32_t array_slice_stride_bytes;
    // Bytes of all layers, a multiple of 4096.
    uint32_t level_data_extent_bytes;
  };
  // Levels 0 to max_level; the base's entry is zero when the texture has no base.
  Level levels[kMaxLevel + 1];
  // Highest level stored (the requested highest level bounded by the size).
  uint32_t max_level;
  // First level of the packed tail; above max_level when nothing is packed.
  uint32_t packed_level;
  uint32_t array_size;
  // Byte extent from the base address (0 without a base) and from the mip address (0 without mips).
  uint32_t base_size;
  uint32_t mips_size;
};

// dimension, pitch in units of 32 texels (the base level's row pitch), sizes in texels (depth: slices of a 3D
// texture, layers otherwise). Without has_base the base level is left empty.
TextureGuestLayout GetGuestTextureLayout(DataDimension dimension, uint32_t pitch_32_texels, uint32_t width,
                                         uint32_t height, uint32_t depth_or_array_size, bool is_tiled,
                                         TextureFormat format, bool has_packed_levels, bool has_base,
                                         uint32_t max_level);

// The block position of level `level` inside the packed tail that holds it, for a texture whose base is width x
// height x depth texels. Levels stored in the tail are laid out along one axis by their size: levels of 4 texels
// or more at their size along it, the smaller ones at 8 and 16 texels along the other axis, so no two overlap and
// all stay within the first 32 texels of each axis.
void GetPackedMipOffset(uint32_t width, uint32_t height, uint32_t depth, TextureFormat format, uint32_t level,
                        uint32_t& x_blocks, uint32_t& y_blocks, uint32_t& z_blocks);
// The first level that goes into the packed tail: the first whose width and height are both 16 texels or less.
uint32_t GetPackedTailLevel(uint32_t width, uint32_t height);

// The texture-level numbers of a fetch constant (six words in host order). Pages are guest physical addresses / 4096;
// a page of 0 means that part is not used. Sizes are minus 1; depth_or_faces_minus_1 is 5 for a cube.
void GetSubresourcesFromFetchConstant(const uint32_t fetch[6], uint32_t* width_minus_1, uint32_t* height_minus_1,
                                      uint32_t* depth_or_faces_minus_1, uint32_t* base_page, uint32_t* mip_page,
                                      uint32_t* mip_min_level, uint32_t* mip_max_level);

// Clamp modes of the axes the dimension samples; the others read as kClampToEdge, so that samplers differing only
// in unused axes are the same.
void GetClampModesForDimension(const uint32_t fetch[6], ClampMode& x, ClampMode& y, ClampMode& z);

// The sign modes of the four result components after the fetch swizzle, two bits each (x lowest). A constant
// component reads as signed when every component taken from the texture is, else as unsigned, so that constants
// never ask for a second host texture.
uint8_t SwizzleSigns(const uint32_t fetch[6]);

// Byte offset of block (x, y) of a tiled 2D surface whose rows are pitch blocks apart (rounded up to 32 here),
// blocks of 1 << bytes_per_block_log2 bytes (0-4). Surfaces are laid out in 32 x 32-block tiles. Block (x, y, z) of a
// tiled 3D surface with pitch blocks per row and height rows per slice. Inline: the untilers call them per block.
inline int32_t GetTiledOffset2D(int32_t x, int32_t y, uint32_t pitch, uint32_t bytes_per_block_log2) {
  // Tiles of 32 x 32 blocks in rows; inside a tile, 8 x 2-block micro tiles, with the bank and pipe bits (6-7, 11)
  // interleaved from the row and column so that neighbouring tiles spread over the memory channels.
  int32_t pitch_tiles = int32_t((pitch + 31) >> 5);
  int32_t macro = (((y >> 5) * pitch_tiles + (x >> 5)) << (bytes_per_block_log2 + 7));
  int32_t micro = (((x & 7) + ((y & 14) << 2)) << bytes_per_block_log2);
  int32_t offset = macro + ((micro & ~15) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~0x1FF) << 3) + ((offset & 0x1C0) << 2) + (offset & 0x3F) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

inline int32_t GetTiledOffset3D(int32_t x, int32_t y, int32_t z, uint32_t pitch, uint32_t height,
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

// An exclusive bound on the byte offsets of every block in [0, right) x [0, bottom) (x [0, back)) of such a
// surface: whole tiles of the last tile row up to the tile holding the rightmost column. 0 for an empty area.
uint32_t GetTiledAddressUpperBound2D(uint32_t right, uint32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2);
uint32_t GetTiledAddressUpperBound3D(uint32_t right, uint32_t bottom, uint32_t back, uint32_t pitch,
                                     uint32_t height, uint32_t bytes_per_block_log2);

}  // namespace ziv::graphics::texture_util
