// The compute shaders that copy a resolve's rectangle from the EDRAM buffer into guest memory in the guest's
// 32 x 32 tiled layout, and their root signature.
#pragma once

#include <cstdint>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::graphics::d3d12 {

// Debug names of the copy pipelines, in the order of the copy shader numbers.
inline constexpr const char* kResolveCopyPipelineNames[9] = {"Resolve Copy Fast 32bpp 1x/2xMSAA",
                                                             "Resolve Copy Fast 32bpp 4xMSAA",
                                                             "Resolve Copy Fast 64bpp 1x/2xMSAA",
                                                             "Resolve Copy Fast 64bpp 4xMSAA",
                                                             "Resolve Copy 8bpp",
                                                             "Resolve Copy 16bpp",
                                                             "Resolve Copy 32bpp",
                                                             "Resolve Copy 64bpp",
                                                             "Resolve Copy 128bpp"};

// Whether GenerateResolveCopyShader can make `shader`: the raw copies (0-3) at draw resolution scale 1.
bool IsResolveCopyShaderAvailable(uint32_t shader, bool scaled);

// Shader model 5.1 compute shader words of copy shader `shader`: b0 the five copy constants (edram info,
// coordinate info, dest info, dest coordinate info, dest base), t0 the EDRAM buffer as R32_UINT (R32G32_UINT for
// 64bpp) elements, u0 the shared memory as elements of the same size. One thread a destination pixel; a group
// covers 8 rows and (8 << kCopyShaderGroupWidthLog2[shader]) pixels across. The selected sample of each pixel is
// copied bit for bit with the destination's byte order applied.
void GenerateResolveCopyShader(uint32_t shader, std::vector<uint32_t>& words_out);

// b0 (constant_count values, padded to whole 16-byte vectors), u0 table, t0 table, all stages.
ID3D12RootSignature* CreateResolveCopyRootSignature(ID3D12Device* device, uint32_t constant_count);

}  // namespace ziv::graphics::d3d12
