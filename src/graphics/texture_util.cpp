/*
 * Computes how guest textures are laid out in memory and decodes the fetch constant fields that
 * describe them. GetSubresourcesFromFetchConstant yields sizes, pages and the usable level range;
 * GetGuestTextureLayout turns such values into padded extents, strides and offsets for each stored
 * level, using the tiled upper bounds for its byte sizes. Levels small enough for the packed tail
 * share one tile, and GetPackedMipOffset places each inside it. The functions keep no state, so
 * results depend on the arguments and the format table alone.
 */
#include "graphics/texture_util.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace ziv::graphics::texture_util {

// Counts the full tile rows above the last one, then the tiles used in the last row; a tile has
// 1024 blocks, hence the shift by 10. With right 20, bottom 33, pitch 64 and 4-byte blocks that is
// 2 + 1 = 3 tiles, or 12288 bytes.
uint32_t GetTiledAddressUpperBound2D(uint32_t right, uint32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2) {
  // An empty area must leave here, since the subtractions of 1 below would wrap around.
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
  // Height is counted in units of 16 rows, rounded to an even number so that it covers whole
  // 32-row tiles: 40 rows give 4 units, or 64 rows.
  uint32_t height_tiles = ((height + 31) >> 4) & ~1u;
  uint32_t groups = (back + 3) >> 2;
  // Each unit is 32 x 16 x 4 = 2048 blocks, hence the shift by 11. The bound covers the full pitch
  // and height; right and bottom matter only for the empty check.
  uint32_t tiles = groups * height_tiles * pitch_tiles;
  return tiles << (bytes_per_block_log2 + 11);
}

}  // namespace ziv::graphics::texture_util

namespace ziv::graphics::texture_util {
namespace {

// Rounds up, so 5 gives 8 and 8 stays 8. The test for 0 and 1 keeps the shift below 32, and v must
// not exceed 2^31 for the same reason.
uint32_t NextPow2(uint32_t v) { return v <= 1 ? 1 : uint32_t(1) << (32 - std::countl_zero(v - 1)); }
uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
uint32_t Log2Floor(uint32_t v) { return v ? 31 - uint32_t(std::countl_zero(v)) : 0; }
// Nothing in guest memory is larger than the guest space: sizes of nonsensical fetch constants stop there instead
// of wrapping around.
uint32_t ClampToGuestSpace(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0x20000000)); }

// Texels of level `level` along an axis whose base is `base` texels: mips are stored at power-of-two sizes.
uint32_t LevelSize(uint32_t base, uint32_t level) { return level ? std::max(NextPow2(base) >> level, 1u) : base; }

}  // namespace

// For 100 x 40 the levels measure 64 x 32, 32 x 16 and 16 x 8 from level 1 on, so the result is 3.
// A result of 0 means that the base itself lies in the tail.
uint32_t GetPackedTailLevel(uint32_t width, uint32_t height) {
  for (uint32_t level = 0; level <= kMaxLevel; ++level) {
    if (LevelSize(width, level) <= 16 && LevelSize(height, level) <= 16) return level;
  }
  // Reached when an axis still exceeds 16 texels at level 13, as a 1D texture of 2^24 texels does
  // with 2048.
  return kMaxLevel;
}

void GetPackedMipOffset(uint32_t width, uint32_t height, uint32_t depth, TextureFormat format, uint32_t level,
                        uint32_t& x_blocks, uint32_t& y_blocks, uint32_t& z_blocks) {
  (void)depth;  // every level of the tail starts at its first slice
  // The larger axis decides the position. Sizes 16, 8 and 4 then occupy texels 16-31, 8-15 and 4-7
  // along the chosen axis, each starting where the next smaller one ends.
  uint32_t size = NextPow2(std::max(LevelSize(width, level), LevelSize(height, level)));
  uint32_t along = 0, across = 0;
  if (size >= 4) {
    along = size;
  } else {
    across = 16 / size;  // 2 texels at 8, 1 texel at 16
  }
  uint32_t x = along, y = across;
  // The long axis of the base carries the larger levels; a square texture uses x. For a 64 x 32
  // base, level 2 lands at (16, 0) and level 5, 2 texels wide, at (0, 8).
  if (width < height) std::swap(x, y);
  const FormatInfo* info = FormatInfo::Get(format);
  x_blocks = x / info->block_width;
  y_blocks = y / info->block_height;
  z_blocks = 0;
}

TextureGuestLayout GetGuestTextureLayout(DataDimension dimension, uint32_t pitch_32_texels, uint32_t width,
                                         uint32_t height, uint32_t depth_or_array_size, bool is_tiled,
                                         TextureFormat format, bool has_packed_levels, bool has_base,
                                         uint32_t max_level) {
  TextureGuestLayout layout = {};
  width = std::max(width, 1u);
  height = dimension == DataDimension::k1D ? 1 : std::max(height, 1u);
  uint32_t depth = dimension == DataDimension::k3D ? std::max(depth_or_array_size, 1u) : 1;
  layout.array_size = dimension == DataDimension::kCube          ? 6
                      : dimension == DataDimension::k2DOrStacked ? std::max(depth_or_array_size, 1u)
                                                                 : 1;
  uint32_t largest = std::max(width, height);
  if (dimension == DataDimension::k3D) largest = std::max(largest, depth);
  layout.max_level = std::min({max_level, Log2Floor(largest), kMaxLevel});
  // Without packing the value is 14, above any level, so the tail tests below fail for every
  // level.
  layout.packed_level = has_packed_levels ? GetPackedTailLevel(width, height) : kMaxLevel + 1;

  const FormatInfo* info = FormatInfo::Get(format);
  uint32_t bpb = info->bytes_per_block();
  // The tiled bounds take the block size as a log2, which is exact just for powers of two. Other
  // sizes fall back to row pitch times rows.
  bool pow2_block = (bpb & (bpb - 1)) == 0;
  uint32_t bpb_log2 = Log2Floor(bpb);

  // Pads one level to its storage size. The offset stays 0 here because it depends on the levels
  // before it, which the loop below tracks.
  auto compute_level = [&](uint32_t level, bool tail) {
    TextureGuestLayout::Level out = {};
    uint32_t level_width = LevelSize(width, level), level_height = LevelSize(height, level);
    uint32_t level_depth = dimension == DataDimension::k3D ? LevelSize(depth, level) : 1;
    uint32_t x = (level_width + info->block_width - 1) / info->block_width;
    uint32_t y = (level_height + info->block_height - 1) / info->block_height;
    // The fetch pitch applies to the base alone; mips derive their row length from their own size.
    // A pitch of 3 is 96 texels, or 24 blocks of 4 texels.
    if (level == 0) x = std::max(x, (pitch_32_texels * 32 + info->block_width - 1) / info->block_width);
    if (tail) {
      x = std::max(x, 32u);
      y = std::max(y, 32u);
    }
    if (is_tiled) {
      x = Align(x, 32);
      y = Align(y, 32);
      out.row_pitch_bytes = x * bpb;
    } else {
      // Only the byte pitch is padded: x keeps its block count, so row_pitch_bytes can exceed x *
      // bpb and is the value to step rows by.
      out.row_pitch_bytes = Align(x * bpb, 256);
      if (dimension != DataDimension::k1D || tail) y = Align(y, 32);
    }
    out.x_extent_blocks = x;
    out.y_extent_blocks = y;
    if (dimension == DataDimension::k3D) {
      out.z_extent = is_tiled ? Align(level_depth, 4) : level_depth;
      if (is_tiled && pow2_block) {
        // Whole groups of 4 slices, each the same size.
        uint64_t group = Align(GetTiledAddressUpperBound3D(x, y, 4, x, y, bpb_log2), 4096);
        // The product is formed in 64 bits and then clamped, so it cannot wrap. For 32 x 32 x 8
        // blocks of 4 bytes, two groups of 16384 bytes make 32768.
        out.level_data_extent_bytes = ClampToGuestSpace(group * (out.z_extent / 4));
        out.array_slice_stride_bytes = out.level_data_extent_bytes;
      } else {
        out.array_slice_stride_bytes = ClampToGuestSpace((uint64_t(out.row_pitch_bytes) * y + 4095) & ~uint64_t(4095));
        out.level_data_extent_bytes = ClampToGuestSpace(uint64_t(out.array_slice_stride_bytes) * out.z_extent);
      }
    } else {
      out.z_extent = layout.array_size;
      uint64_t slice =
          is_tiled && pow2_block ? GetTiledAddressUpperBound2D(x, y, x, bpb_log2) : uint64_t(out.row_pitch_bytes) * y;
      // Each layer starts on a 4096-byte boundary, so the level's size is simply the stride times
      // the layer count.
      out.array_slice_stride_bytes = ClampToGuestSpace((slice + 4095) & ~uint64_t(4095));
      out.level_data_extent_bytes = ClampToGuestSpace(uint64_t(out.array_slice_stride_bytes) * layout.array_size);
    }
    return out;
  };

  if (has_base) {
    layout.levels[0] = compute_level(0, layout.packed_level == 0);
    layout.base_size = layout.levels[0].level_data_extent_bytes;
  }
  // For a tiled, packed 64 x 64 texture with 4-byte blocks, level 1 takes 4096 bytes at offset 0,
  // level 2 opens the tail at 4096, later levels reuse that entry, and mips_size ends at 8192.
  uint64_t offset = 0;
  for (uint32_t level = 1; level <= layout.max_level; ++level) {
    if (level > layout.packed_level && layout.packed_level >= 1) {
      layout.levels[level] = layout.levels[level - 1];  // the same tail
      continue;
    }
    bool tail = level >= layout.packed_level;
    TextureGuestLayout::Level& out = layout.levels[level];
    out = compute_level(level, tail);
    // This branch fills all remaining levels at once from the base's dimensions and pitch, so the
    // mip data counts as a single tail.
    if (tail && layout.packed_level == 0) {
      // The base's tail holds these levels too; they are read through the mip address.
      out = compute_level(0, true);
      out.offset_bytes = 0;
      offset = out.level_data_extent_bytes;
      for (uint32_t rest = level + 1; rest <= layout.max_level; ++rest) layout.levels[rest] = out;
      break;
    }
    out.offset_bytes = ClampToGuestSpace(offset);
    offset += out.level_data_extent_bytes;
  }
  layout.mips_size = ClampToGuestSpace(offset);
  return layout;
}

void GetSubresourcesFromFetchConstant(const uint32_t fetch[6], uint32_t* width_minus_1, uint32_t* height_minus_1,
                                      uint32_t* depth_or_faces_minus_1, uint32_t* base_page, uint32_t* mip_page,
                                      uint32_t* mip_min_level, uint32_t* mip_max_level) {
  auto dimension = DataDimension((fetch[5] >> 9) & 3);
  uint32_t size = fetch[2];
  uint32_t w = 0, h = 0, d = 0;
  switch (dimension) {
    case DataDimension::k1D:
      w = size & 0xFFFFFF;
      break;
    case DataDimension::k2DOrStacked:
      w = size & 0x1FFF;
      h = (size >> 13) & 0x1FFF;
      d = size >> 26;
      break;
    case DataDimension::k3D:
      w = size & 0x7FF;
      h = (size >> 11) & 0x7FF;
      d = size >> 22;
      break;
    case DataDimension::kCube:
      w = size & 0x1FFF;
      h = (size >> 13) & 0x1FFF;
      d = 5;
      break;
  }
  uint32_t largest = std::max(w, h) + 1;
  if (dimension == DataDimension::k3D) largest = std::max(largest, d + 1);
  uint32_t base = (fetch[1] >> 12) & 0x1FFFF, mips = (fetch[5] >> 12) & 0x1FFFF;
  uint32_t highest = std::min({(fetch[4] >> 6) & 15, Log2Floor(largest), kMaxLevel});
  // A minimum above the maximum is pulled down to it: 5 with a highest level of 3 becomes 3.
  uint32_t lowest = std::min((fetch[4] >> 2) & 15, highest);
  // This has to come before the base is dropped below. With a minimum level of 2 but no mip page,
  // lowest returns to 0 and the base page survives.
  if (!mips) lowest = highest = 0;  // no mip chain in memory: only the base can be read
  if (lowest) base = 0;
  if (!highest) mips = 0;
  if (width_minus_1) *width_minus_1 = w;
  if (height_minus_1) *height_minus_1 = h;
  if (depth_or_faces_minus_1) *depth_or_faces_minus_1 = d;
  if (base_page) *base_page = base;
  if (mip_page) *mip_page = mips;
  if (mip_min_level) *mip_min_level = lowest;
  if (mip_max_level) *mip_max_level = highest;
}

void GetClampModesForDimension(const uint32_t fetch[6], ClampMode& x, ClampMode& y, ClampMode& z) {
  auto dimension = DataDimension((fetch[5] >> 9) & 3);
  x = ClampMode((fetch[0] >> 10) & 7);
  y = dimension != DataDimension::k1D ? ClampMode((fetch[0] >> 13) & 7) : ClampMode::kClampToEdge;
  z = dimension == DataDimension::k3D ? ClampMode((fetch[0] >> 16) & 7) : ClampMode::kClampToEdge;
}

// Signs are stored per source component, so each result component looks up the sign of the one its
// selector picks. Selectors from 4 up are constants and leave their two bits at 0 in the first
// loop.
uint8_t SwizzleSigns(const uint32_t fetch[6]) {
  uint32_t swizzle = (fetch[3] >> 1) & 0xFFF;
  uint32_t signs = 0;
  bool any_fetched = false, all_fetched_signed = true;
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t selector = (swizzle >> (3 * c)) & 7;
    if (selector >= 4) continue;
    uint32_t sign = (fetch[0] >> (2 + 2 * selector)) & 3;
    signs |= sign << (2 * c);
    any_fetched = true;
    all_fetched_signed &= sign == uint32_t(TextureSign::kSigned);
  }
  // With x, y and z signed and a constant w, signs is 0x15 and becomes 0x55, equal to
  // kSwizzledSignsAllSigned. any_fetched keeps a swizzle made of constants alone unsigned, as
  // all_fetched_signed starts out true.
  if (any_fetched && all_fetched_signed) {
    for (uint32_t c = 0; c < 4; ++c) {
      if (((swizzle >> (3 * c)) & 7) >= 4) signs |= uint32_t(TextureSign::kSigned) << (2 * c);
    }
  }
  return uint8_t(signs);
}

}  // namespace ziv::graphics::texture_util
