// Texture layout decoding: which guest memory a texture fetch constant covers and the texture untiled from it into
// a tightly packed host-order image. The layout and the tiled addressing are the GPU emulation's (texture_util), so
// the native path and the emulation read the same bytes for the same fetch constant.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace aerolith::graphics {
struct LinearTexture;  // graphics/guest_draw_data.h
}
namespace ziv::graphics {
struct TextureInfo;  // graphics/texture_info.h
}

namespace aerolith::native {

struct MemoryRange {
  uint32_t start;  // physical
  uint32_t length;
  bool operator==(const MemoryRange&) const = default;
};

// Guest bytes by guest address; a span shorter than asked means they are not (all) readable. May throw.
using TextureReader = std::function<std::span<const uint8_t>(uint32_t guest_address, uint32_t size)>;

// The guest bytes of a level as the runtime describes it: its padded pitch x rows x bytes per block, whole 4 KiB
// pages when tiled, per layer; then all layers, which for tiled 3D data are whole groups of 4 slices (every slice's
// blocks are spread over its group).
struct GuestLevelBytes {
  uint64_t layer = 0;
  uint64_t total = 0;
};
GuestLevelBytes GetGuestLevelBytes(const ziv::graphics::TextureInfo& info, uint32_t level);

// Linear format codes of LinearTexture::format by guest format (0: not accepted), and the colour components of a
// code that the swizzle is clamped to.
uint32_t LinearFormatCode(uint32_t guest_format);
uint32_t LinearFormatComponents(uint32_t code);

// The physical memory of every level of the texture a fetch constant (six host-order words) describes: one range per
// level in level order. False with the reason when the constant is not a texture fetch of an accepted layout or a
// level has no memory or does not lie in physical memory.
bool GetTextureLevelRanges(const uint32_t fetch[6], std::vector<MemoryRange>& ranges, std::string& error);
// The same sorted by address and merged (touching or overlapping ranges joined, empty ones dropped).
bool GetTextureMemoryRanges(const uint32_t fetch[6], std::vector<MemoryRange>& ranges, std::string& error);

// Untiles every level and layer (3D: the base level's slices) into out, in host byte order and the guest's channel
// order; the reader is called once per level with the level's guest physical address (0xA0000000 window) and size.
// On failure out is unchanged and error says why; an exception of the reader becomes its text.
bool UntileTexture(const uint32_t fetch[6], const TextureReader& reader, graphics::LinearTexture& out,
                   std::string& error);

}  // namespace aerolith::native
