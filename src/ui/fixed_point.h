// Host rasteriser fixed point.
#pragma once

#include <cmath>
#include <cstdint>

namespace ziv::ui {

// Signed 16.8 fixed point as the host rasteriser snaps vertices: round to nearest, clamped to the representable
// range, NaN as 0. Monotonic.
inline int32_t FloatToD3D11Fixed16p8(float value) {
  if (!(value == value)) return 0;
  if (value >= 32768.0f - 1.0f / 256.0f) return 0x7FFFFF;
  if (value <= -32768.0f) return -0x800000;
  return int32_t(std::floor(value * 256.0f + 0.5f));
}

}  // namespace ziv::ui
