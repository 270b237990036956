// Split world rendering: every world frame is drawn twice by the game's own render frame, first with P1's camera,
// then with P2's, each half-width; the native renderer is told through split markers where each view begins and
// ends. The guest state the first draw advanced is put back before the second and P1's camera afterwards, so the
// game sees one ordinary frame.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

struct SplitPass {
  uint64_t frame = 0;
  uint32_t generation = 0;
  uint32_t view = 0;  // 0 while P1's half is drawn, 1 once P2's camera is applied
  bool present = false;
};

// After the game's camera apply (r3 graphics object, r4 view index, its return address): true when the split is
// prepared; otherwise the caller applies the camera preview.
bool PrepareSplitCamera(PPCContext& ctx, uint8_t* base, uint32_t graphics, uint32_t view, uint32_t caller);
// Before the game's render frame of the world: true when the first draw is a split view and EndSplitWorld follows.
bool BeginSplitWorld(uint8_t* base, uint32_t graphics);
// After the first draw: the second draw with P2's camera, then P1's camera back.
void EndSplitWorld(PPCContext& ctx, uint8_t* base, uint32_t graphics);
// The split half the calling thread is drawing, if any.
SplitPass CurrentSplitPass();

// The world camera (low half) and HUD camera (high half) of a graphics object; a half whose read fails is 0.
uint64_t ReadViewCameras(const uint8_t* base, uint32_t graphics);

namespace split_testing {
// The calling thread's split state and split numbers start again.
void Reset();
}  // namespace split_testing

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_82775AA0);
PPC_EXTERN_FUNC(sub_82776038);
