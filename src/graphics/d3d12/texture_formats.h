// How each guest texture format lives on the Direct3D 12 host: resource and view formats, load shaders, whether
// signed data needs its own texture, block-compressed sizes and their decompression, and the host swizzle.
#pragma once

#include <cstdint>

#include "d3d12/prelude.h"
#include "graphics/format_info.h"

namespace ziv::graphics::d3d12 {

struct HostTextureFormat {
  DXGI_FORMAT resource;  // typeless where signed and unsigned views share it; UNKNOWN: no host format
  DXGI_FORMAT unsigned_view;
  uint32_t unsigned_load;  // load shader, 37 for none
  DXGI_FORMAT signed_view;
  uint32_t signed_load;
  // The host format is block-compressed and its textures must be whole blocks; otherwise decompressed into:
  bool block_aligned;
  DXGI_FORMAT decompressed;
  uint32_t decompressed_load;
  // Four 3-bit selectors, red lowest: 0-3 host components x-w, 4 constant 0, 5 constant 1.
  uint32_t swizzle;
};

const HostTextureFormat& GetHostTextureFormat(uint32_t guest_format);

// True only when signed data goes through a second texture with its own load shader.
bool IsSignedVersionSeparateForFormat(uint32_t guest_format);
// Whether a texture of this size must be decompressed for the host.
bool IsDecompressionNeeded(uint32_t guest_format, uint32_t width, uint32_t height,
                           bool unaligned_block_compressed_supported);
// The load shader of a key: signed for the signed version, the decompression one when decompressed, else unsigned.
uint32_t GetTextureLoadShaderForKey(uint32_t guest_format, bool signed_version, bool decompress);

}  // namespace ziv::graphics::d3d12
