// Conversions between the guest's packed colour and depth encodings and 32-bit float, as fixed DXBC sequences.
// The pixel shaders' output merger, texture fetch and the render-target cache's transfer and dump shaders all
// call these, so a value packed by one and unpacked by another is bit-identical.
//
// Register arguments are (temporary, component) pairs: written with a one-component mask, read replicated.
// Scratch pairs differ from each other and from the target. The source may be the target pair; the gamma and the
// packing emitters read the source after writing a scratch pair, so there it must differ from every scratch pair;
// the unpacking emitters allow the source to be their first scratch pair.
#pragma once

#include <cstdint>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"

namespace ziv::graphics {

struct DxbcTempComponent {
  uint32_t reg = 0;
  uint32_t component = 0;
  bool operator==(const DxbcTempComponent&) const = default;
};

// The 10-bit linear value of the 8-bit piecewise-linear gamma code is scaled by 1/1023 as float32 (slightly below
// the exact fraction); the encoder adds this much (in units of the segment's code step) before truncating, so
// that every decoded code encodes back to itself.
inline constexpr uint32_t kPwlGammaEncodeBias = 0x3B800000;  // 1/256

// target = linear value in [0, 1] of the gamma-encoded source.
void EmitPwlGammaToLinear(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                          bool source_pre_saturated, DxbcTempComponent scratch1, DxbcTempComponent scratch2);
// target = gamma-encoded value (a multiple of 1/255) of a linear source already in [0, 1].
void EmitLinearToPwlGamma(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                          DxbcTempComponent scratch1, DxbcTempComponent scratch2);
// target = float32 value of the 10-bit 7e3 field at bit_offset (0, 10 or 20) of the source.
void EmitFloat7e3To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                      uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2);
// target = 7e3 code (bits 0..9) of a float already in [0, 31.875], rounded to nearest even.
void EmitPreClampedFloat32To7e3(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                                DxbcTempComponent scratch);
// target = 7e3 code of clamp(source, 0, 31.875); NaN becomes 0.
void EmitClampTo7e3Range(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                         DxbcTempComponent scratch);
// target = 20e4 code (bits 0..23) of a non-negative float inside the encodable range; with halved_range the
// float holds half of the value.
void EmitFloat32To20e4(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                       DxbcTempComponent scratch, bool round, bool halved_range);
// target = float32 value of the 24-bit 20e4 field at bit_offset of the source.
void EmitFloat20e4To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                       uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2,
                       bool halved_range);

}  // namespace ziv::graphics
