// Shaders for the native renderer's device tests, built with the system's own DXBC writer: the game's shaders are
// HLSL and cannot become bytecode on this machine, so draws on the device use these instead. Every shader fits
// the native root signatures (resources in the space their root table names) and passes vkd3d-compiler.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace aerolith::native::test_shaders {

// Vertex shader: POSITION (float2, clip space, slot 0 offset 0) and TEXCOORD (float2, offset 8) in; the position at
// depth 0 and the texture coordinate out. Stride 16.
const std::vector<uint32_t>& PositionVertexShader();
// Vertex shader as a world draw's: POSITION (float2) in; the position at depth 0 and TEXCOORD1 = (x, y, 0.5) out
// (register 2), with the ISG1 / OSG1 signatures translated shaders carry.
std::vector<uint8_t> WorldVertexShader();
// Vertex shader that fetches its own vertices, as the game's instanced shaders do: no input but SV_VertexID; the
// position (float2, clip space) of vertex i is read from the raw buffer view t`view` of space 5 at byte
// offset + i * stride, both from the shared block's POSITION0 entry of the vertex element table (b2 of space 4,
// dwords 128..130: view, offset, stride). (vkd3d 1.2 sends a dynamically indexed view to the first of its range,
// so the view index is the shader's register, as for TexelCopyPixelShaderAt.)
std::vector<uint32_t> FetchingVertexShaderAt(uint32_t view);
// Vertex shader as a shadow receiver's: POSITION (float2) in; the position at depth 0 and KXLIGHT0 = (x, y, 0.25, 1)
// out (register 1), with the ISG1 / OSG1 signatures translated shaders carry.
std::vector<uint8_t> ReceiverVertexShader();
// Vertex shader as the cape's: POSITION (float2) in; the position at depth 0, TEXCOORD0 = (x, y, 0, 1) and TEXCOORD1 =
// (x, y, 0.5, 0) out (registers 1 and 2).
std::vector<uint8_t> CapeVertexShader();
// Vertex shader as a textured world draw's: POSITION (float2) in; the position at depth 0 and TEXCOORD`index` =
// (x, y, 0.75, 1) out (register 1).
std::vector<uint8_t> TexcoordVertexShader(uint32_t index);
// Vertex shader as PositionVertexShader, whose TEXCOORD0 (register 1) is c0 of the previous frame's vertex constants
// (the native draw root signature's root view 9, b3 of space 4).
const std::vector<uint32_t>& PreviousConstantVertexShader();
// Pixel shader writing its TEXCOORD0 input (register 1, all four components).
const std::vector<uint32_t>& InterpolantPixelShader();
// Vertex shader without inputs: vertices 0, 1, 2 make a triangle that covers the viewport.
const std::vector<uint32_t>& FullScreenTriangleVertexShader();
// Pixel shader writing one constant colour into `targets` render targets (SV_Target0..).
std::vector<uint32_t> SolidColourPixelShader(const std::array<float, 4>& colour, uint32_t targets = 1);
// Pixel shader writing pixel float constant c0 (the native draw root signature's root view 1, b1 of space 4).
const std::vector<uint32_t>& PixelConstantPixelShader();
// Pixel shader copying texel (x, y) of t0 (space 0: the native draw root signature's table 3, or the only table
// of a full-screen pass) to pixel (x, y): a later draw that shows a resolved texture.
const std::vector<uint32_t>& TexelCopyPixelShader();
// The same from t`view` of space 0: the view at that index of a table that spans the whole heap. (vkd3d 1.2 sends
// every dynamically indexed access of a resource range to its first element, so a shader that reaches a heap index
// names it as its register.)
std::vector<uint32_t> TexelCopyPixelShaderAt(uint32_t view);
// The slices of a volume side by side: pixel (x, y) gets texel (x % 2^`layer_width_log2`, y) of slice
// x / 2^`layer_width_log2` of the Texture3D t`view` of space 1 (the volume table).
std::vector<uint32_t> VolumeLayerTexelCopyPixelShaderAt(uint32_t view, uint32_t layer_width_log2);
// The FXAA pixel shader of the renderer's pass: t0 the source (the pass's two texel-size root constants unread).
// The filter: the luma (0.299, 0.587, 0.114) of the pixel and its four neighbours (clamped to the image); where
// their range reaches max(0.125 * largest, 0.0312) the pixel is an edge and becomes half itself plus a quarter of
// each neighbour across the edge (north and south when |N + S - 2M| >= |W + E - 2M|, else west and east), its
// alpha kept; other pixels are kept.
const std::vector<uint32_t>& FxaaPixelShader();

// The reinterpretation pixel shader for an 8_8_8_8 source and a 2_10_10_10 target: each source texel's 32-bit value
// (red in the low byte) read as 10:10:10:2 (red in the low bits). The root constants naming the two kinds are not
// read. The target's bytes then equal the source's.
const std::vector<uint32_t>& Reinterpret8888As2101010PixelShader();

// The depth copy of a resolve: t0 (depth, float) and t1 (stencil, uint in y) read at the pixel's own position;
// SV_Target0 the depth, SV_Target1 (depth, stencil / 255, 0, 1). The root constants' offset is not read (vkd3d 1.2
// wants a whole 16-byte block where the root signature has two values), so a copy keeps its screen position.
const std::vector<uint32_t>& DepthCopyPixelShader();
// The same for a multisampled depth surface: t0 and t1 are multisampled views, read at sample 0.
const std::vector<uint32_t>& DepthCopyMsaaPixelShader();
// The same filter on the CPU over RGBA floats (row-major, width x height), for comparison with the device.
std::vector<std::array<float, 4>> FxaaReference(std::span<const std::array<float, 4>> pixels, uint32_t width,
                                                uint32_t height);

// A guest shader container as the game's shader objects hold it at +40 (magic, stage, header and data sizes, then
// filler from `seed`): registering it gives a capture whose key names a compiled shader file in the shader folder.
std::vector<uint8_t> GuestShaderContainer(bool vertex, uint8_t seed);

// Bytecode as the device takes it.
inline std::span<const uint8_t> Bytes(const std::vector<uint32_t>& words) {
  return {reinterpret_cast<const uint8_t*>(words.data()), words.size() * sizeof(uint32_t)};
}

// Runs vkd3d-compiler (DXBC to SPIR-V) on the shader; empty when it accepts it, else what it said.
std::string Vkd3dCompilerVerdict(const std::vector<uint32_t>& words);

}  // namespace aerolith::native::test_shaders
