// A pipeline description becomes a Direct3D 12 graphics pipeline state object. Reentrant: it reads only the
// description, the render-target cache's fixed choices and the shaders, and calls the thread-safe device.
#pragma once

#include "d3d12/prelude.h"

#include <cstdint>
#include <vector>

#include "graphics/d3d12/pipeline_cache.h"

namespace ziv::graphics::d3d12 {

struct PipelineCreationContext {
  ID3D12Device* device = nullptr;
  bool edram_rov_used = false;
  bool native_2x_msaa = true;
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  bool depth_float24_convert_in_pixel_shader = false;
  bool depth_float24_round = false;
  // The render-target cache's host formats: bit 13 of state word A for depth, the guest colour format (UNKNOWN
  // when it has none).
  DXGI_FORMAT (*get_depth_format)(uint32_t float24) = nullptr;
  DXGI_FORMAT (*get_color_format)(uint32_t guest_format) = nullptr;
  // The depth-only pixel shader of the interlock path.
  const std::vector<uint8_t>* depth_only_pixel_shader = nullptr;
};

// The pixel shaders that bring a draw's depth to 20e4 precision when the pipeline has no pixel shader of its own
// and float24 depth is converted in the pixel shader: rounding (SV_Depth) or truncating (SV_DepthLessEqual).
// Inputs TEXCOORD 0-16 and SV_Position, as the translated vertex shaders write them.
const std::vector<uint32_t>& GetFloat24DepthPixelShader(bool round);

// Fills the state description; false (after at most one error message) when the description cannot be made.
bool FillGraphicsPipelineStateDesc(const PipelineRuntimeDescription& runtime, const PipelineCreationContext& context,
                                   D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

// The state object, named after its shaders; null on failure. The caller owns the reference.
ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& runtime, const PipelineCreationContext& context);

}  // namespace ziv::graphics::d3d12
