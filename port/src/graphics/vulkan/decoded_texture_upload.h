// The tail of the game renderer's texture decode: the texture mods may replace the decoded texture, and the
// upload then takes the format code the texture has (8-bit RGBA after a replacement).
#pragma once

#include <cstdint>

#include "graphics/guest_draw_data.h"
#include "graphics/vulkan/resource_store.h"
#include "native_renderer/capture/decoded_texture.h"

namespace aerolith::graphics::vulkan {

// The decoded texture as the store uploads it: one subresource per level and slice, slices of a level together.
LinearTexture ToLinearTexture(native::DecodedTexture texture);

// ApplyTextureMods, then the upload of what it left. Its result is not needed: the format code says it all.
bool UploadDecodedTexture(ResourceStore& store, uint64_t resourceId, native::DecodedTexture& texture,
                          uint64_t version, Error& error);

}  // namespace aerolith::graphics::vulkan
