/*
 * Turns a decoded texture into the store's upload form and sends it there. The mods edit the
 * texture in place first, so the conversion already sees a replacement's size, format and levels.
 * ToLinearTexture takes its argument by value, so the bytes it moves out are those of a copy and
 * the caller's texture keeps its data.
 */
#include "graphics/vulkan/decoded_texture_upload.h"

#include <algorithm>
#include <utility>

#include "graphics/texture_mods/texture_mods_runtime.h"

namespace aerolith::graphics::vulkan {

LinearTexture ToLinearTexture(native::DecodedTexture texture) {
  LinearTexture linear;
  linear.width = texture.width;
  linear.height = texture.height;
  linear.dimension = texture.dimension;
  // A stacked 2D texture's layers are its depth, as a volume's slices are.
  linear.slices = texture.dimension == 3 ? 6 : std::max(1u, texture.depth);
  linear.mips = uint32_t(texture.levels.size());
  linear.format = texture.format;
  linear.swizzle = texture.swizzle;
  linear.guestFormat = texture.guest_format;
  linear.baseAddress = texture.guest_base;
  linear.baseSize = texture.base_level_bytes;
  linear.costumeDependent = texture.costume_dependent;
  linear.modsKey = texture.mods_key;
  linear.modsKeyKnown = texture.mods_key_known;
  for (const native::DecodedLevel& level : texture.levels) {
    // A level's slices lie one after another, each of row pitch x row count bytes.
    const uint64_t slice_bytes = uint64_t(level.row_pitch) * level.row_count;
    for (uint32_t slice = 0; slice < linear.slices; ++slice) {
      // Entries run level by level with the slice index fastest: with 6 slices, level 1 of slice 2
      // is entry 8. At a pitch of 256 and 64 rows, slice 2 starts 32768 bytes past its level's
      // offset.
      linear.subresources.push_back(
          {level.width, level.height, level.row_pitch, level.row_count, level.offset + slice * slice_bytes});
    }
  }
  linear.data = std::move(texture.data);
  return linear;
}

bool UploadDecodedTexture(ResourceStore& store, uint64_t resourceId, native::DecodedTexture& texture,
                          uint64_t version, Error& error) {
  texture_mods::ApplyTextureMods(texture);
  return store.UploadTexture(resourceId, ToLinearTexture(texture), version, error);
}

}  // namespace aerolith::graphics::vulkan
