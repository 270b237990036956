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

// Whether GenerateResolveCopyShader can make `shader`: the raw copies (0-3) and the 8 to 128bpp converting copies
// (4-8) at draw resolution scale 1, the raw copies only when scaled. The 8 and 16bpp ones need destinations aligned
// to 2 KB, the 8bpp one 2D.
bool IsResolveCopyShaderAvailable(uint32_t shader, bool scaled);
// Whether copy shader `shader` converts this EDRAM colour format into this destination format: the raw copies take
// what they are chosen for; the converting copies read 8:8:8:8 (also gamma, its bytes as they are), 2:10:10:10
// (also as 10:10:10:10), 2:10:10:10 with 7e3 float colour (also as 16:16:16:16), 16:16 and 16:16:16:16 signed
// normalized (-1 to 1; the exponent bias gives the guest's range) and float, 32 and 32:32 float, and write k_8 (4);
// k_8_8, k_1_5_5_5, k_5_6_5, k_6_5_5, k_4_4_4_4, k_16 and k_16_FLOAT (5); k_8_8_8_8, k_2_10_10_10 (also as
// 16:16:16:16), k_10_11_11, k_11_11_10, k_16_16, k_16_16_FLOAT and k_32_FLOAT (6); k_16_16_16_16,
// k_16_16_16_16_FLOAT and k_32_32_FLOAT (7); k_32_32_32_32_FLOAT (8). k_16, k_16_16 and k_16_16_16_16 are written
// signed normalized, rounded to the nearest even.
bool IsResolveConversionAvailable(uint32_t shader, uint32_t source_format, uint32_t dest_format);

// Shader model 5.1 compute shader words of copy shader `shader`: b0 the five copy constants (edram info,
// coordinate info, dest info, dest coordinate info, dest base), t0 the EDRAM buffer and u0 the shared memory as
// R32_UINT elements (R32G32_UINT for 64bpp, R32G32B32A32_UINT for 128bpp destinations). One thread a destination
// pixel, or a 32-bit element of 4 or 2 pixels for 8 and 16bpp; a group covers 8 rows and
// (8 << kCopyShaderGroupWidthLog2[shader]) threads across. The raw copies copy the selected sample of each pixel bit
// for bit; the converting ones convert the selected sample or average (see IsResolveConversionAvailable). The
// destination's byte order is applied.
//
// Scaled (raw copies only): the first four constants only, the scale read from the coordinate info; one thread a host
// pixel, read from the EDRAM at that scale (tiles of 80 x 16 samples times the scale). u0 is the scaled resolve
// memory viewed from the scaled address of the fifth constant of the unscaled shaders, the written area's start
// (guest byte b at b * scale x * scale y): guest pixel p's run of scale x * scale y host pixels, row by row, starts
// at p's offset from that start times the scale.
void GenerateResolveCopyShader(uint32_t shader, std::vector<uint32_t>& words_out, bool scaled = false);

// b0 (constant_count values, padded to whole 16-byte vectors), u0 table, t0 table, all stages.
ID3D12RootSignature* CreateResolveCopyRootSignature(ID3D12Device* device, uint32_t constant_count);

}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {

// The EDRAM clear of a resolve on the pixel-shader-interlock path, for 32- or 64-bit samples: b0 = clear value low
// word, EDRAM info, coordinate info, clear value high word (for depth both value words are the depth clear); u0
// the EDRAM buffer as R32G32B32A32_UINT. 4 (32bpp) or 2 (64bpp) samples a thread; a group covers 64 samples across
// and 8 sample rows, at any draw resolution scale (read from the coordinate info).
void GenerateResolveClearShader(bool is_64bpp, std::vector<uint32_t>& words_out);
inline constexpr uint32_t kResolveClearConstantCount = 4;
// b0 (4 values), u0 table, all stages.
ID3D12RootSignature* CreateResolveClearRootSignature(ID3D12Device* device);
// Groups of a resolve clear dispatch.
void GetResolveClearGroups(uint32_t edram_info, uint32_t coordinate_info, uint32_t height_div_8, uint32_t& groups_x,
                           uint32_t& groups_y);

}  // namespace ziv::graphics::d3d12
