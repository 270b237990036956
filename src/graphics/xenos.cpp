/*
 * Converts between 32-bit floats and the guest's small formats by moving bit fields, with no
 * floating-point arithmetic, while the gamma functions interpolate between two shared breakpoint
 * tables. Each format's decoder and encoder rebias the exponent by the same constant, so the two
 * must change together.
 */
#include "graphics/xenos.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ziv::graphics::xenos {

float Float20e4To32(uint32_t f24) {
  f24 &= 0xFFFFFF;
  if (!f24) return 0.0f;
  uint32_t mantissa = f24 & 0xFFFFF;
  int32_t exponent = int32_t(f24 >> 20);
  if (!exponent) {
    // Denormal: move the leading one to the implicit position.
    uint32_t shift = 20 - (31 - uint32_t(std::countl_zero(mantissa)));
    mantissa = (mantissa << shift) & 0xFFFFF;
    exponent = 1 - int32_t(shift);
  }
  // The exponent biases differ by 127 - 15 = 112, and the shift of 3 widens 20 mantissa bits to
  // 23: 0xF00000 has exponent 15, which becomes 127 and decodes to 1.0.
  return std::bit_cast<float>(uint32_t(exponent + 112) << 23 | mantissa << 3);
}

uint32_t Float32To20e4(float value, bool round) {
  // NaN and negatives compare false, so they become 0.
  if (!(value > 0.0f)) return 0;
  uint32_t f32 = std::min(std::bit_cast<uint32_t>(value), 0x3FFFFFF8u);
  if (f32 < 0x38800000u) {
    // Below the smallest normal 20e4 value (2^-14).
    uint32_t shift = 113 - (f32 >> 23);
    // A shift of 24 or more leaves no bit, and one of 32 or more would be undefined, so both give
    // 0.
    f32 = shift < 24 ? (0x800000u | (f32 & 0x7FFFFFu)) >> shift : 0;
  } else {
    f32 -= 112u << 23;
  }
  // Adding 3 plus the lowest kept bit carries above half, and at exactly half only when that bit
  // is 1.
  if (round) f32 += 3 + ((f32 >> 3) & 1);
  return (f32 >> 3) & 0xFFFFFF;
}

float Float7e3To32(uint32_t f10) {
  f10 &= 0x3FF;
  if (!f10) return 0.0f;
  uint32_t mantissa = f10 & 0x7F;
  int32_t exponent = int32_t(f10 >> 7);
  if (!exponent) {
    uint32_t shift = 7 - (31 - uint32_t(std::countl_zero(mantissa)));
    mantissa = (mantissa << shift) & 0x7F;
    exponent = 1 - int32_t(shift);
  }
  return std::bit_cast<float>(uint32_t(exponent + 124) << 23 | mantissa << 16);
}

uint32_t Float32To7e3(float value) {
  if (!(value > 0.0f)) return 0;
  uint32_t f32 = std::min(std::bit_cast<uint32_t>(value), 0x41FF0000u);
  if (f32 < 0x3E800000u) {
    // Below the smallest normal 7e3 value (0.25).
    uint32_t shift = 125 - (f32 >> 23);
    f32 = shift < 24 ? (0x800000u | (f32 & 0x7FFFFFu)) >> shift : 0;
  } else {
    // 1.0 is 0x3F800000; less 0x3E000000 that leaves 0x01800000, whose upper half is the code
    // 0x180.
    f32 -= 124u << 23;
  }
  f32 += 0x7FFF + ((f32 >> 16) & 1);
  return std::min(f32 >> 16, 0x3FFu);
}

namespace {
// (gamma, linear) breakpoints of the curve.
constexpr float kGammaPoints[5] = {0.0f, 64.0f / 255.0f, 96.0f / 255.0f, 192.0f / 255.0f, 1.0f};
constexpr float kLinearPoints[5] = {0.0f, 64.0f / 1023.0f, 128.0f / 1023.0f, 512.0f / 1023.0f, 1.0f};

float Interpolate(float value, const float* from, const float* to) {
  if (!(value > 0.0f)) return 0.0f;
  if (value >= 1.0f) return 1.0f;
  int segment = 0;
  while (segment < 3 && value >= from[segment + 1]) ++segment;
  // Gamma 0.5 is 127.5/255, in segment 2: t = 31.5/96, so the result is (128 + 126)/1023, about
  // 0.248.
  float t = (value - from[segment]) / (from[segment + 1] - from[segment]);
  return to[segment] + t * (to[segment + 1] - to[segment]);
}
}  // namespace

float PWLGammaToLinear(float gamma) { return Interpolate(gamma, kGammaPoints, kLinearPoints); }
float LinearToPWLGamma(float linear) { return Interpolate(linear, kLinearPoints, kGammaPoints); }

}  // namespace ziv::graphics::xenos
