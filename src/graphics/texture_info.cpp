/*
 * Decodes a texture fetch constant into a description of the texture's guest memory and answers
 * questions about single levels from it. Prepare extracts the fields and has texture_util compute
 * the layout; GetMipLocation and GetMipExtent only read that stored result, so Prepare must have
 * succeeded first. A zero page found while decoding travels on as a zero address, meaning that no
 * memory backs that part. CopySwapBlock is independent of this and converts byte order while
 * copying.
 */
#include "graphics/texture_info.h"

#include <cstring>

#include "memory/copy_and_swap.h"

namespace ziv::graphics {

// Works on a local copy, so *out stays untouched when the result is false.
bool TextureInfo::Prepare(const xenos::ziv_gpu_texture_fetch_t& fetch, TextureInfo* out) {
  if (out == nullptr) return false;
  const uint32_t* dword = fetch.dword;
  if ((dword[0] & 3) != 2) return false;
  TextureInfo info;
  info.format = dword[1] & 0x3F;
  const uint32_t bpb = info.format_info()->bytes_per_block();
  // GetMipExtent later divides by this size, so zero has to be refused here.
  if (bpb == 0) return false;  // the 1-bit formats
  info.endianness = xenos::Endian((dword[1] >> 6) & 3);
  info.dimension = texture_util::DataDimension((dword[5] >> 9) & 3);
  uint32_t base_page = 0, mip_page = 0;
  texture_util::GetSubresourcesFromFetchConstant(dword, &info.width, &info.height, &info.depth, &base_page, &mip_page,
                                                 &info.mip_min_level, &info.mip_max_level);
  info.is_tiled = dword[0] >> 31;
  info.has_packed_mips = (dword[5] >> 11) & 1;
  info.pitch = (dword[0] >> 22) & 0x1FF;
  info.memory_address = base_page << 12;
  info.mip_address = mip_page << 12;
  // The decoded sizes are minus 1, while the layout takes texel counts. Base page 0 leaves level 0
  // zeroed.
  info.layout = texture_util::GetGuestTextureLayout(info.dimension, info.pitch, info.width + 1, info.height + 1,
                                                    info.depth + 1, info.is_tiled, TextureFormat(info.format),
                                                    info.has_packed_mips, base_page != 0, info.mip_max_level);
  *out = info;
  return true;
}

uint32_t TextureInfo::GetMipLocation(uint32_t level, uint32_t* offset_x, uint32_t* offset_y, bool is_guest) const {
  (void)is_guest;
  uint32_t x = 0, y = 0;
  uint32_t address = 0;
  if (level <= layout.max_level) {
    const uint32_t start = level == 0 ? memory_address : mip_address;
    if (start != 0) {
      address = start + (level == 0 ? 0 : layout.levels[level].offset_bytes);
      // Levels of the tail share one layout entry and therefore one address; their block positions
      // tell them apart.
      if (has_packed_mips && level >= layout.packed_level) {
        uint32_t z = 0;
        texture_util::GetPackedMipOffset(width + 1, height + 1, depth + 1, TextureFormat(format), level, x, y, z);
      }
    }
  }
  if (offset_x) *offset_x = x;
  if (offset_y) *offset_y = y;
  return address;
}

TextureExtent TextureInfo::GetMipExtent(uint32_t level, bool is_guest) const {
  (void)is_guest;
  TextureExtent extent;
  if (level > layout.max_level) return extent;
  const texture_util::TextureGuestLayout::Level& l = layout.levels[level];
  // Linear rows are padded in bytes (to 256), which is a whole number of blocks for every format with whole bytes.
  extent.pitch = l.row_pitch_bytes / format_info()->bytes_per_block();
  extent.height = l.y_extent_blocks;
  extent.depth = l.z_extent;
  return extent;
}

namespace texture_conversion {

void CopySwapBlock(xenos::Endian endian, void* destination, const void* source, size_t byte_count) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  size_t whole = byte_count;
  switch (endian) {
    case xenos::Endian::k8in16:
      whole = byte_count & ~size_t(1);
      memory::copy_and_swap_16_unaligned(to, from, whole / 2);
      break;
    case xenos::Endian::k8in32:
      whole = byte_count & ~size_t(3);
      memory::copy_and_swap_32_unaligned(to, from, whole / 4);
      break;
    case xenos::Endian::k16in32:
      whole = byte_count & ~size_t(3);
      memory::copy_and_swap_16_in_32_unaligned(to, from, whole / 4);
      break;
    default:
      whole = 0;
      break;
  }
  // With k8in32 and 10 bytes, whole is 8: two units are swapped and the last 2 bytes copied here.
  // The default case leaves whole at 0, so the entire block comes this way.
  if (whole < byte_count) std::memcpy(to + whole, from + whole, byte_count - whole);
}

}  // namespace texture_conversion

}  // namespace ziv::graphics
