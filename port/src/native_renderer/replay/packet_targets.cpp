#include "native_renderer/replay/packet_targets.h"

#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/d3d12/surface_table.h"
#include "native_renderer/replay/replay_target.h"

namespace aerolith::graphics {
namespace {

constexpr uint32_t kColourSurfaceAddress = 0x2F88;  // the device's four bound colour surfaces

bool Word(uint8_t* guest_base, uint32_t address, uint32_t offset, uint32_t& value) {
  if (address == 0 || address > UINT32_MAX - offset) return false;
  return native::ReadReplayedGuestBe32(guest_base, address + offset, value);
}

// The guest surface object bound in colour slot `slot` of the device, as a render-target description.
bool ColourSurface(uint8_t* guest_base, uint32_t device, uint32_t slot, SurfaceDesc& out) {
  uint32_t address = 0, info = 0, colour = 0, extent = 0;
  // Surface info at +24, colour info at +28, extent at +36 of the guest surface object.
  if (!Word(guest_base, device, kColourSurfaceAddress + 4 * slot, address) || address == 0 ||
      !Word(guest_base, address, 24, info) || !Word(guest_base, address, 28, colour) ||
      !Word(guest_base, address, 36, extent)) {
    return false;
  }
  const native::GuestSurfaceLayout layout = native::DecodeSurfaceLayout(info, colour, extent);
  out = SurfaceDesc{};
  out.identity = native::ColourSurfaceKey(layout, 1u << layout.msaa) | 1;
  out.width = layout.width;
  out.height = layout.height;
  out.edramBase = layout.edram_base;
  out.format = layout.format;
  out.msaaMode = layout.msaa;
  out.edramTiles = ((layout.width + 79) / 80) * ((layout.height + 15) / 16);
  return true;
}

}  // namespace

void DescribePacketTargets(uint8_t* guest_base, RenderPacket& packet) {
  const uint32_t device = native::ReplayedCommandDevice();
  if (auto* clear = std::get_if<ClearPacket>(&packet)) {
    for (uint32_t slot = 0; slot < 4 && device; ++slot) {
      if (clear->flags & (1u << slot)) ColourSurface(guest_base, device, slot, clear->colorTargets[slot]);
    }
  } else if (auto* resolve = std::get_if<ResolvePacket>(&packet)) {
    const uint32_t selector = resolve->flags & 7;
    // The destination's fetch constant: word 1 holds the base, word 2 the size.
    uint32_t base_word = 0, size_word = 0;
    if (!device || selector == 4 || !ColourSurface(guest_base, device, selector, resolve->source) ||
        !Word(guest_base, resolve->destination_texture, 32, base_word) ||
        !Word(guest_base, resolve->destination_texture, 36, size_word)) {
      resolve->source = SurfaceDesc{};
      return;
    }
    resolve->destination_page = native::FrontbufferPhysicalAddress(base_word);
    resolve->destination_width = (size_word & 0x1FFF) + 1;
    resolve->destination_height = ((size_word >> 13) & 0x1FFF) + 1;
  } else if (auto* swap = std::get_if<SwapPacket>(&packet)) {
    // Byte 32 of the game's texture object holds the base of its data.
    uint32_t word = 0;
    if (Word(guest_base, swap->frontbuffer, 32, word)) swap->frontbuffer_page = native::FrontbufferPhysicalAddress(word);
  }
}

}  // namespace aerolith::graphics
