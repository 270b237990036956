// Register pairs of the colour and depth conversion sequences (static members of DxbcShaderTranslator).
#pragma once

#include <cstdint>

namespace ziv::graphics {

// One component of a temporary register: written with a one-component mask, read replicated to all lanes.
struct DxbcTempComponent {
  uint32_t reg = 0;
  uint32_t component = 0;
  bool operator==(const DxbcTempComponent&) const = default;
};

// The 10-bit linear value of the 8-bit piecewise-linear gamma code is scaled by 1/1023 as float32 (slightly below
// the exact fraction); the encoder adds this much (in units of the segment's code step) before truncating, so
// that every decoded code encodes back to itself.
inline constexpr uint32_t kPwlGammaEncodeBias = 0x3B800000;  // 1/256

}  // namespace ziv::graphics
