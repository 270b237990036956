// What the Direct3D 12 command processor's draws decide apart from the device.
#pragma once

#include <cstdint>

#include "d3d12/prelude.h"
#include "graphics/primitive_processor.h"

namespace ziv::graphics::d3d12 {

// The host topology of the primitive processor's result (tessellation mode: VGT_HOS_CNTL bits 0-1); false, logged,
// for a primitive type the command processor cannot draw.
bool GetHostPrimitiveTopology(const PrimitiveProcessingResult& result, uint32_t tessellation_mode,
                              D3D12_PRIMITIVE_TOPOLOGY& topology);

}  // namespace ziv::graphics::d3d12
