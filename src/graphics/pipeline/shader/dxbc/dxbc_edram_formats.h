// Conversion between the packed EDRAM words of a render target and float RGBA, chosen at run time by a switch on
// the target's format flags (format number in bits 0-3, 0x10 64 bits per sample, 0x20 clamp RGB, 0x40 clamp
// alpha; the case labels are the combined values), and the bodies of the blend-factor switches.
#pragma once

#include <cstdint>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

// Format-flag values of the switches.
inline constexpr uint32_t kEdramFormatK8888 = 96;
inline constexpr uint32_t kEdramFormatK8888Gamma = 97;
inline constexpr uint32_t kEdramFormatK2101010 = 98;
inline constexpr uint32_t kEdramFormatK2101010AsK10101010 = 106;
inline constexpr uint32_t kEdramFormatK2101010Float = 67;
inline constexpr uint32_t kEdramFormatK2101010FloatAsK16161616 = 76;
inline constexpr uint32_t kEdramFormatK1616 = 100;
inline constexpr uint32_t kEdramFormatK16161616 = 117;
inline constexpr uint32_t kEdramFormatK1616Float = 6;
inline constexpr uint32_t kEdramFormatK16161616Float = 23;

// Float RGBA into `dest` from packed dword `packed_component` (and the next one for 64-bit formats) of `packed`.
// `format_flags` is the switch selector (an integer operand). Scratch pairs differ from each other and from dest.
void EmitEdramColorUnpack(DxbcCodeWriter& a, const DxbcSrcOperand& format_flags, uint32_t packed,
                          uint32_t packed_component, uint32_t dest, DxbcTempComponent scratch1,
                          DxbcTempComponent scratch2);

// Packed dword(s) of the float RGBA in `source` into component `dest_component` (and the next one) of `dest`.
// No clamping: the callers clamp first. Uses scratch1.x, scratch2.x and scratch2.y (the gamma encoder needs two
// scratch pairs besides its target); the scratch registers differ from source and dest.
void EmitEdramColorPack(DxbcCodeWriter& a, const DxbcSrcOperand& format_flags, uint32_t source, uint32_t dest,
                        uint32_t dest_component, uint32_t scratch1, uint32_t scratch2);

// The case labels and bodies of the colour blend-factor switch: result in result.xyz. `blend_constant` reads the
// blend constant (float4).
void EmitColorBlendFactorCases(DxbcCodeWriter& a, uint32_t source_color, uint32_t dest_color, uint32_t result,
                               const DxbcSrcOperand& blend_constant);
// The same for alpha, result in one component.
void EmitAlphaBlendFactorCases(DxbcCodeWriter& a, uint32_t source_color, uint32_t dest_color,
                               DxbcTempComponent result, const DxbcSrcOperand& blend_constant);

}  // namespace ziv::graphics
