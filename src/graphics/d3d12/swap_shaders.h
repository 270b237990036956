// The compute shaders of the swap, generated as DXBC at first use (their root signatures are the layouts of
// FillGammaRampRootSignatureLayout and FillFxaaRootSignatureLayout).
//
// Gamma ramp application (16x8 threads a group; b0 = {width, height}, which the shader takes from the target's
// size instead; u0 the target, t1 the front buffer, t0 the ramp). Each colour channel c of the front-buffer texel goes
// through the guest ramp:
// - the 256-entry table (a buffer of R10G10B10A2_UNORM, the entry's bits 0-9 blue, 10-19 green, 20-29 red): the
//   entry index is round(c * 255), the channel takes its own 10-bit field of that entry;
// - the PWL ramp (a buffer of R16G16_UINT: 128 rows of red, green and blue {base, delta}): 128 points spread evenly
//   over the channel's range, the point's base the 16-bit output there and delta the rise to the next point. The
//   position p = c * 127 picks row floor(p); the output is (base + delta * (p - floor(p))) / 0xFFC0 (0xFFC0 being
//   1.0 with the low 6 bits clear), saturated. This is what makes the reset ramp (base = row * 0xFFFF / 0x7F with
//   the low 6 bits clear, delta 0x200, 0 in the last row) the identity within a 10-bit step.
// Alpha is 1, or, in the perceptual-luma variants that feed FXAA, the Rec. 601 luma of the ramped colour.
//
// FXAA (16x8 threads a group; b0 = {width, height, 1 / width, 1 / height}; u0 the output, t0 the gamma pass'
// result with luma in alpha): texels are loaded whole with coordinates clamped to the image (the static sampler and
// the reciprocals go unused), so the result is the same on every device.
// 1. Local contrast: the luma range over the pixel M and its neighbours N, S, W, E. A range below
//    max(1/16, 1/8 x the largest luma) is no edge: the pixel is written unchanged.
// 2. Direction: the edge runs horizontally when 2|N + S - 2M| + |NW + SW - 2W| + |NE + SE - 2E| is at least the
//    same sum across columns; the neighbour across the edge with the larger luma step from M picks the side.
// 3. End search: A is the average luma of M and the across-edge neighbour. Along the edge, one pixel a step and at
//    most 4 steps (12 in extreme quality) each way, the average luma of the pixel pair straddling the edge is
//    compared with A; a side ends where it differs by a quarter of M's step or more (an unfinished side ends at its
//    last step).
// 4. Edge blend: when (M - A < 0) differs from (the nearer end's pair average - A < 0), the blend towards the
//    across-edge neighbour is 0.5 - nearer distance / (sum of both distances), else 0.
// 5. Sub-pixel blend: s = saturate(|weighted 3x3 average - M| / range) (edge neighbours weigh 2, corners 1),
//    blend 0.75 * (s^2 (3 - 2s))^2.
// 6. The larger blend b mixes M with the across-edge neighbour: M + (neighbour - M) * b; alpha 1.
#pragma once

#include <cstdint>
#include <span>

namespace ziv::graphics::d3d12 {

inline constexpr uint32_t kSwapThreadGroupWidth = 16, kSwapThreadGroupHeight = 8;
inline constexpr uint32_t kFxaaSearchSteps = 4, kFxaaExtremeSearchSteps = 12;

// The DXBC containers (built once, kept for the process).
std::span<const uint8_t> GetGammaRampShader(bool pwl, bool luma_output);
std::span<const uint8_t> GetFxaaShader(bool extreme_quality);

}  // namespace ziv::graphics::d3d12
