// What the Vulkan packets need of the guest's render state that the command itself does not carry: the colour
// targets a clear writes, the target and guest texture of a resolve, and the front buffer's page of a swap. Read
// from the replayed command's captured guest memory (or live memory) on the replay thread, as the Direct3D 12
// replay reads them.
#pragma once

#include <cstdint>

#include "native_renderer/replay/render_packet.h"

namespace aerolith::graphics {

// The caller publishes the command as the one being replayed (ScopedReplayedCommand).
void DescribePacketTargets(uint8_t* guest_base, RenderPacket& packet);

}  // namespace aerolith::graphics
