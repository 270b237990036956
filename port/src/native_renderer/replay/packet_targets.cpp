#include "native_renderer/replay/packet_targets.h"

#include <cstring>

#include "native_renderer/d3d12/d3d12_replay_target.h"

namespace aerolith::graphics {

void DescribePacketTargets(RenderPacket& packet) {
  if (auto* resolve = std::get_if<ResolvePacket>(&packet)) {
    // Fetch word 1 holds the texture's base, word 2 its size; a resolve without a destination texture has neither.
    if (resolve->destination_texture == 0) return;
    const uint32_t size = resolve->destination_fetch[2];
    resolve->destination_page = native::FrontbufferPhysicalAddress(resolve->destination_fetch[1]);
    resolve->destination_width = (size & 0x1FFF) + 1;
    resolve->destination_height = ((size >> 13) & 0x1FFF) + 1;
  } else if (auto* swap = std::get_if<SwapPacket>(&packet)) {
    // Byte 32 of the game's texture object holds the base of its data.
    if (swap->frontbuffer == 0 || swap->frontbuffer > 0xFFFFFFDCu) return;
    const std::span<const uint8_t> word = swap->memory.Find(uint32_t(swap->frontbuffer) + 32, 4);
    if (word.size() != 4) return;
    uint32_t value;
    std::memcpy(&value, word.data(), 4);
    swap->frontbuffer_page = native::FrontbufferPhysicalAddress(__builtin_bswap32(value));
  }
}

}  // namespace aerolith::graphics
