// Shrinks the sizes with which the game sets up its rendering by kx_render_scale percent while the GPU emulation
// draws it ("xenos" or "trace"); the native renderer scales by itself and leaves the game's sizes alone.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::render_scale {

// x * percent / 100 in 32-bit arithmetic, rounded up to a multiple of 8, and at least 64.
uint32_t ScaledSize(uint32_t x, uint32_t percent);
// kx_render_scale clamped to 25..100.
uint32_t ScalePercent(int32_t raw);

// The back-buffer size query (guest 0x82611A20) with its kept translation.
void RunBackBufferSizeQuery(PPCContext& ctx, uint8_t* base, PPCFunc* original);

}  // namespace aerolith::render_scale

// In guest 0x822EB148, after it stored the engine's two size pairs at r31 + 60 and r31 + 68.
void KxScaleEngineRenderSize(ziv::ppc::Register& r31);
PPC_EXTERN_FUNC(sub_82611A20);
