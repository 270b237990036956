// Textures decoded for upload: untiled from live guest memory or from a capture, through the texture mods, with
// their host format; and the DDS file the texture dumps write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "native_renderer/capture/decoded_texture.h"

namespace aerolith::graphics {
struct LinearTexture;
}

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

struct TextureCapture;

// The untiled texture as the texture mods see it, before they had it.
DecodedTexture ToDecodedTexture(graphics::LinearTexture linear);

// The DXGI format a guest texture format is uploaded as (0: none).
uint32_t DxgiFormatOfGuestFormat(uint32_t guest_format);

// From guest physical memory. On failure out is unchanged and, when error is given, it receives the reason.
bool DecodeTexture(const ziv::memory::Memory& memory, const uint32_t fetch[6], DecodedTexture& out,
                   std::string* error);
// From the capture's bytes alone.
bool DecodeTexture(const TextureCapture& capture, DecodedTexture& out, std::string* error);

// A DX10 DDS file of the texture: every layer's levels, layer by layer (a volume's slices and a cube's faces as
// layers). False only when the file cannot be written.
bool WriteDdsFile(const DecodedTexture& texture, const std::filesystem::path& path);

}  // namespace aerolith::native
