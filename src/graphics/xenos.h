// Guest GPU data conventions shared by the emulation path and the native renderer: endian modes, primitive and
// index types, and the guest's small number formats (20e4 depth, 7e3 colour, piecewise-linear gamma).
#pragma once

#include <cstdint>

namespace ziv::graphics::xenos {

inline constexpr uint32_t kPhysicalMemorySize = 0x20000000u;  // 512 MiB of guest physical memory

// 2-bit byte-order mode of guest data (index buffers, vertex fetch, resolve destinations).
enum class Endian : uint32_t {
  kNone = 0,
  k8in16 = 1,   // bytes swapped within each 16-bit half
  k8in32 = 2,   // all four bytes reversed
  k16in32 = 3,  // 16-bit halves exchanged
};

constexpr uint32_t GpuSwap32(uint32_t value, Endian endian) {
  switch (endian) {
    case Endian::k8in16:
      return ((value << 8) & 0xFF00FF00u) | ((value >> 8) & 0x00FF00FFu);
    case Endian::k8in32:
      return __builtin_bswap32(value);
    case Endian::k16in32:
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}
// A 16-bit element read into the low half of a word: only the 8-in-16 swap changes it.
constexpr uint16_t GpuSwap16(uint16_t value, Endian endian) {
  return (endian == Endian::k8in16 || endian == Endian::k8in32) ? uint16_t((value << 8) | (value >> 8)) : value;
}

enum class PrimitiveType : uint32_t {
  kNone = 0,
  kPointList = 1,
  kLineList = 2,
  kLineStrip = 3,
  kTriangleList = 4,
  kTriangleFan = 5,
  kTriangleStrip = 6,
  kTriangleWithWFlags = 7,
  kRectangleList = 8,
  kLineLoop = 12,
  kQuadList = 13,
  kQuadStrip = 14,
  kPolygon = 15,
  kExplicitMajorModeForceStart = 16,
  kLinePatch = 16,
  kTrianglePatch = 17,
  kQuadPatch = 18,
};

enum class IndexFormat : uint32_t { kInt16 = 0, kInt32 = 1 };

// VGT_DRAW_INITIATOR bits 6-7.
enum class SourceSelect : uint32_t { kDMA = 0, kImmediate = 1, kAutoIndex = 2 };

// The 32-bit words of a vertex element of a data format that must be read for the used components (4-bit
// mask, x lowest); 0 for formats vertex fetch does not take.
constexpr uint32_t GetVertexFormatUsedWordMask(uint32_t data_format, uint32_t used_components) {
  used_components &= 15;
  if (!used_components) return 0;
  switch (data_format) {
    case 6:  // 8_8_8_8
    case 7:  // 2_10_10_10
      return 1;
    case 16:  // 10_11_11
    case 17:  // 11_11_10
      return (used_components & 7) ? 1 : 0;
    case 25:  // 16_16
    case 31:  // 16_16_FLOAT
      return (used_components & 3) ? 1 : 0;
    case 26:  // 16_16_16_16
    case 32:  // 16_16_16_16_FLOAT
      return ((used_components & 3) ? 1u : 0u) | ((used_components & 12) ? 2u : 0u);
    case 33:  // 32
    case 36:  // 32_FLOAT
      return used_components & 1;
    case 34:  // 32_32
    case 37:  // 32_32_FLOAT
      return used_components & 3;
    case 35:  // 32_32_32_32
    case 38:  // 32_32_32_32_FLOAT
      return used_components;
    case 57:  // 32_32_32_FLOAT
      return used_components & 7;
    default:
      return 0;
  }
}

// 24-bit depth: 20-bit mantissa, 4-bit exponent (bias 15), no sign, values 0 to just under 2.
float Float20e4To32(uint32_t f24);
// Negative values and NaN give 0, values of 2 and above the largest code. round: to nearest even, else toward
// zero.
uint32_t Float32To20e4(float value, bool round);

// 10-bit colour: 7-bit mantissa, 3-bit exponent (bias 3), no sign, 0 to 31.875.
float Float7e3To32(uint32_t f10);
// Clamped to [0, 31.875] (NaN gives 0), rounded to nearest even.
uint32_t Float32To7e3(float value);

// The guest's 8-bit piecewise-linear gamma curve (gamma breakpoints 64/255, 96/255, 192/255 meet the linear
// values 64/1023, 128/1023, 512/1023), on values 0 to 1.
float PWLGammaToLinear(float gamma);
float LinearToPWLGamma(float linear);

}  // namespace ziv::graphics::xenos
