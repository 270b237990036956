// The runtime's description of a guest texture for the native renderer's texture decoding: what a fetch constant
// says about the texture, where each level lies and how it is padded. It reads everything from texture_util, the
// layout the emulation's texture caches use, so the two paths cannot disagree about a texture's memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/format_info.h"
#include "graphics/texture_util.h"
#include "graphics/xenos.h"

namespace ziv::graphics {

namespace xenos {
// The six dwords of a texture fetch constant, in host order.
struct ziv_gpu_texture_fetch_t {
  uint32_t dword[6];
};
}  // namespace xenos

// The padded storage of one level, in blocks.
struct TextureExtent {
  uint32_t pitch = 0;   // blocks per padded row: rows are pitch x bytes per block apart
  uint32_t height = 0;  // padded block rows of one slice or layer
  uint32_t depth = 0;   // slices (3D, padded) or layers stored
};

struct TextureInfo {
  uint32_t format = 0;  // guest format number, 0-63
  xenos::Endian endianness = xenos::Endian::kNone;
  texture_util::DataDimension dimension = texture_util::DataDimension::k2DOrStacked;
  // Minus 1; depth is the slice count of a 3D texture, the layer count of an array and 6 faces of a cube.
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t mip_min_level = 0, mip_max_level = 0;
  bool is_tiled = false;
  bool has_packed_mips = false;
  uint32_t pitch = 0;           // base level row pitch, in units of 32 texels
  uint32_t memory_address = 0;  // guest physical address of the base level; 0: no base
  uint32_t mip_address = 0;     // of the mip chain; 0: no mip chain
  texture_util::TextureGuestLayout layout{};

  const FormatInfo* format_info() const { return FormatInfo::Get(format); }

  // False when the constant is not a texture fetch or its format has no whole bytes per block.
  static bool Prepare(const xenos::ziv_gpu_texture_fetch_t& fetch, TextureInfo* out);

  // The guest address of a level (0 when the level has no memory) and, for a level of a packed tail, its block
  // position inside the tail's tile; offsets of other levels are set to 0. is_guest: guest layout (the only one).
  uint32_t GetMipLocation(uint32_t level, uint32_t* offset_x, uint32_t* offset_y, bool is_guest) const;
  // The padded storage of a level (zero for a level the texture does not store).
  TextureExtent GetMipExtent(uint32_t level, bool is_guest) const;
};

namespace texture_conversion {
// Copies byte_count bytes converting them from the guest byte order to host order. byte_count is a whole number of
// the order's units (2 bytes for 8-in-16, 4 for 8-in-32 and 16-in-32); a piece of a unit at the end is copied as it
// is, since its partner bytes are not in the source.
void CopySwapBlock(xenos::Endian endian, void* destination, const void* source, size_t byte_count);
}  // namespace texture_conversion

}  // namespace ziv::graphics
