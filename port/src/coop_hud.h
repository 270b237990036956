// The co-op radar: P2's radar reading made by a second run of the game's radar producer on a private copy of the
// radar manager aimed at P2's actor, and drawn in P2's half of the split HUD with P2's own display cache; both
// halves draw the radar at the half-width aspect. P1's radar stays as the game makes it.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace ziv {
class Runtime;
}
namespace ziv::memory {
class Memory;
}

namespace aerolith::coop {

// At co-op start-up, with the radar gate on: the private producer block.
void InstallCoopHud(ziv::Runtime* runtime);
void InstallCoopHud(ziv::memory::Memory* memory);

// First in the game's publisher (r3 the data object, r4 the publisher): true while the private producer runs, and
// the game's publishing is then skipped (what it would have published is kept as P2's reading).
bool CaptureRadarReading(PPCContext& ctx, uint8_t* base);

// P2's published reading: the 24 reading bytes as the game stores them (big-endian), its camera generation and
// target actor id; all zero when there is none.
struct RadarReading {
  uint8_t bytes[24];
  uint32_t generation;
  uint32_t target;
};
static_assert(sizeof(RadarReading) == 32);
RadarReading PublishedRadarReading();
// Whether a reading may be used for camera generation `generation`.
bool ValidRadarReading(const RadarReading& reading, uint32_t generation);

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_82308DB0);
PPC_EXTERN_FUNC(sub_821CC2E0);
PPC_EXTERN_FUNC(sub_823149B8);
PPC_EXTERN_FUNC(sub_8230EC00);
PPC_EXTERN_FUNC(sub_822F2668);
PPC_EXTERN_FUNC(sub_827759C0);
