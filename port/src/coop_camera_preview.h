// The camera preview, a development aid: with kx_coop_camera_preview the whole world view is drawn with P2's
// transported camera in place of P1's, through the game's own camera setters, and checked at draw time.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

// After the game's camera apply when the split did not take it (r3 graphics, r4 view, the apply's return address).
void ApplyP2CameraPreview(PPCContext& ctx, uint8_t* base, uint32_t graphics, uint32_t view, uint32_t caller);
// Before every world render of a frame.
void ObserveP2CameraDraw(uint8_t* base, uint32_t graphics);

// Two camera pairs (world low, HUD high) and two matrices: true only when the first pair has both halves non-zero
// and different, the pairs are equal and the matrices' 64 bytes are.
bool SameCameraMatrix(uint64_t a, uint64_t b, const uint8_t* matrix_a, size_t size_a, const uint8_t* matrix_b,
                      size_t size_b);

}  // namespace aerolith::coop
