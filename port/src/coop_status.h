// Per-player status: both players' stamina read from the game's own objects after each gameplay camera update and
// handed to the split HUD pass of each player.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

struct StatusEntry {
  uint32_t id = 0;
  int32_t current = 0;
  int32_t maximum = 0;
  int32_t capacity = 0;
  int32_t scaled = 0;
  bool valid = false;
};

// An entry from an actor id and its stamina: capacity is the maximum from 501 on, else 500; scaled is current on
// 0..10000 in single precision, truncated.
StatusEntry MakeStatusEntry(uint32_t id, int32_t current, int32_t maximum);
// The validity rule every reader applies again.
bool ValidStatusEntry(const StatusEntry& entry);

// After every gameplay camera update, on its thread and register record (restored afterwards).
void Produce(PPCContext& ctx, uint8_t* base);
// The entry of a split HUD pass's player (view 0 P1, view 1 P2) when the snapshot belongs to its generation.
StatusEntry TakeStatus(uint32_t generation, uint32_t view);
// The game's HUD entry draw (the replacement's body): in sampled split frames, which entry the pass would get.
void ObserveHudEntry(PPCContext& ctx, uint8_t* base);

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_82775EF8);
