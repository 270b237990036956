// The presentation composite's shaders, written as DXBC by the project's own writer (no shader compiler is at
// hand for the built-in passes): one triangle over the whole target, sampling the frame's source and, when the
// constants ask, mapping its colour through the guest's gamma ramp.
#pragma once

#include <cstdint>
#include <vector>

namespace aerolith::native {

// The composite constant buffer (b0): 256 ramp entries (red in bits 20-29, green 10-19, blue 0-9), then the apply
// flag (1: map through the ramp), padded to 1,040 bytes.
inline constexpr uint32_t kCompositeRampEntries = 256;
inline constexpr uint32_t kCompositeConstantBytes = 1040;

// SV_VertexID 0..2 give the triangle (-1, 1), (3, 1), (-1, -3) with TEXCOORD0 (0, 0), (2, 0), (0, 2).
const std::vector<uint8_t>& BlitVertexShader();
// t0 sampled with s0 at TEXCOORD0 (level 0); with the apply flag each of red, green and blue picks the ramp entry
// of its value rounded to 0..255 and becomes that entry's 10 bits over 1023; alpha passes.
const std::vector<uint8_t>& BlitPixelShader();

}  // namespace aerolith::native
