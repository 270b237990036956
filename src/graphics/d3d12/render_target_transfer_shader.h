// The pixel shaders of ownership transfers: per transfer key, a shader model 5.1 pixel shader that finds the EDRAM
// sample a destination sample occupies, reads the source sample holding the same EDRAM bits and writes them in
// the destination's format (colour, depth and stencil reference, or one stencil bit).
#pragma once

#include <cstdint>
#include <vector>

#include "d3d12/prelude.h"
#include "graphics/pipeline/render_target/transfer.h"

namespace ziv::graphics::d3d12 {

struct TransferShaderOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  bool msaa_2x_supported = false;
  bool use_stencil_reference_output = false;
  // Guest gamma targets kept as 16-bit UNORM hold linear values.
  bool gamma_render_target_as_unorm16 = false;
  bool depth_float24_round = false;
  bool depth_float24_convert_in_pixel_shader = false;
};

// Container words into words_out (cleared first).
void GenerateTransferPixelShader(TransferKey key, const TransferShaderOptions& options,
                                 std::vector<uint32_t>& words_out);

// The host format a transfer into a colour destination writes: the render target's exact-bits view.
DXGI_FORMAT GetTransferColorOutputFormat(uint32_t dest_format, bool gamma_render_target_as_unorm16);

// The state of one transfer pipeline: for stencil-bit modes the one of bit `stencil_bit`. The shaders, the root
// signature and the single POSITION element are the caller's and must outlive the description.
void FillTransferPipelineDesc(TransferKey key, const TransferShaderOptions& options, bool depth_not_equal_test,
                              ID3D12RootSignature* root_signature, const std::vector<uint32_t>& pixel_shader,
                              const D3D12_INPUT_ELEMENT_DESC* position_element, uint32_t stencil_bit,
                              D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

// The built-in vertex shader of transfer draws: POSITION (float2) to SV_Position (x, y, 0, 1).
const std::vector<uint32_t>& GetTransferVertexShader();

// Clearing k_32_FLOAT and k_32_32_FLOAT targets by drawing, for values their integer views cannot take through a
// float: one triangle over the viewport (no vertex buffer), the two words of b0 written unchanged.
const std::vector<uint32_t>& GetFloat32ClearVertexShader();
const std::vector<uint32_t>& GetFloat32ClearPixelShader();
// b0 (the two words, padded to a 16-byte block), pixel shader only.
ID3D12RootSignature* CreateFloat32ClearRootSignature(ID3D12Device* device);
// The pipeline for one format (k_32_FLOAT or k_32_32_FLOAT) and sample count code; null on failure.
ID3D12PipelineState* CreateFloat32ClearPipeline(ID3D12Device* device, ID3D12RootSignature* root_signature,
                                                bool is_32_32, uint32_t msaa_samples, bool msaa_2x_supported);

}  // namespace ziv::graphics::d3d12
