// What the Vulkan packets need beyond the decoded targets: the physical page and size of the guest texture a
// resolve writes, from its destination fetch constant, and the front buffer's page of a swap, from the swap's
// captured guest memory. The decoded colour and depth targets are kept as they are: draws name the same surfaces
// by the same identities.
#pragma once

#include "native_renderer/replay/render_packet.h"

namespace aerolith::graphics {

void DescribePacketTargets(RenderPacket& packet);

}  // namespace aerolith::graphics
