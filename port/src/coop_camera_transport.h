// The camera transport: P2's published view written into the unused second view record of the game's view packet,
// so that it travels with the packet through the game's own data path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

inline constexpr size_t kViewPacketBytes = 208;
inline constexpr uint32_t kSecondViewOffset = 112;

struct ParsedView {
  float matrix[16];
  float near, far, fov, aspect;
  uint32_t flags;
};
// The second record of a packet image (at least 208 bytes) in host order; false when it holds no valid view.
bool ParseViewRecord(const uint8_t* packet, size_t size, ParsedView* view);

// The replacement of the game's view packet producer (r3 = the packet).
void Publish(PPCContext& ctx, uint8_t* base);

namespace transport_testing {
// The transport as at start-up: nothing written, nothing counted.
void Reset();
}  // namespace transport_testing

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_82782200);
