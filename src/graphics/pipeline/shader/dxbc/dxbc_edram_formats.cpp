/*
 * Emits the shader code that unpacks and packs EDRAM colours of a format known only at run time,
 * and that selects blend factors. Unpack and pack each emit a complete switch with one body per
 * encoding, calling the gamma and 7e3 sequences of the translator per component. The blend
 * functions emit only case bodies, so their caller opens and closes the switch around them. Small
 * local helpers pair each instruction with its statistics counter. Packed words sit in one or two
 * neighbouring register components, wrapping from w to x.
 */
#include "graphics/pipeline/shader/dxbc/dxbc_edram_formats.h"

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t Swz(uint32_t c) { return DxbcSwizzleReplicate(c); }

// Only the label is emitted. Consecutive calls share one body, and the caller must end that body
// with a break.
void Case(DxbcCodeWriter& a, uint32_t value) {
  a.EmitSingleSrc(Op::kCase, S::LU(value));
  ++a.statistics().static_flow_control_count;
}
void Switch(DxbcCodeWriter& a, const S& selector) {
  a.EmitSingleSrc(Op::kSwitch, selector);
  ++a.statistics().dynamic_flow_control_count;
}
void Float2(DxbcCodeWriter& a, Op op, const D& d, const S& s0, const S& s1) {
  a.EmitDestSrcSrc(op, d, s0, s1);
  ++a.statistics().float_instruction_count;
}
void Float3(DxbcCodeWriter& a, Op op, const D& d, const S& s0, const S& s1, const S& s2) {
  a.EmitDestSrcSrcSrc(op, d, s0, s1, s2);
  ++a.statistics().float_instruction_count;
}
// Takes bit-field extracts with all sources as integers; only the signed form counts as an int
// instruction.
void Uint3(DxbcCodeWriter& a, Op op, const D& d, const S& s0, const S& s1, const S& s2) {
  a.EmitDestSrcSrcSrc(op, d, s0, s1, s2, false, 0b111);
  if (op == Op::kIBfe) {
    ++a.statistics().int_instruction_count;
  } else {
    ++a.statistics().uint_instruction_count;
  }
}
void Bfi(DxbcCodeWriter& a, const D& d, uint32_t width, uint32_t offset, const S& insert, const S& base) {
  a.EmitDestSrcSrcSrcSrc(Op::kBfi, d, S::LU(width), S::LU(offset), insert, base, false, 0b1111);
  ++a.statistics().uint_instruction_count;
}
void Convert(DxbcCodeWriter& a, Op op, const D& d, const S& s) {
  // These conversions read integer or half-float bits; the remaining ones used here read a float.
  bool integer_source = op == Op::kUToF || op == Op::kIToF || op == Op::kF16ToF32;
  a.EmitDestSrc(op, d, s, false, integer_source ? 1 : 0);
  ++a.statistics().conversion_instruction_count;
}

// mad s, value, scale, 0.5; ftou into `into` (or s, then bfi into dest.d at offset).
void PackUnorm(DxbcCodeWriter& a, const S& value, uint32_t scale_bits, uint32_t dest, uint32_t d, uint32_t s1,
               uint32_t width, uint32_t offset) {
  // Adding 0.5 before the truncating conversion rounds to nearest: 1.0 x 255 + 0.5 gives 255. The
  // value may itself be s1.x, as it is read before s1 is written.
  Float3(a, Op::kMAd, D::R(s1, kDxbcMaskX), value, S::LU(scale_bits), S::LU(0x3F000000));
  // Offset 0 writes the whole word and so discards its old contents; it has to come before the
  // inserts at other offsets. The value must be within 0 to 1, since nothing masks this first
  // field.
  if (offset == 0) {
    Convert(a, Op::kFToU, D::R(dest, 1u << d), S::R(s1, Swz(0)));
  } else {
    Convert(a, Op::kFToU, D::R(s1, kDxbcMaskX), S::R(s1, Swz(0)));
    Bfi(a, D::R(dest, 1u << d), width, offset, S::R(s1, Swz(0)), S::R(dest, Swz(d)));
  }
}

}  // namespace

// When dest is the packed register, packed_component has to be 0: the first mov overwrites z and
// w, and the 7e3 case writes y before x is decoded. The scratches must stay clear of both
// registers, because the packed word is read repeatedly.
void EmitEdramColorUnpack(DxbcCodeWriter& a, const DxbcSrcOperand& format_flags, uint32_t packed,
                          uint32_t packed_component, uint32_t dest, DxbcTempComponent scratch1,
                          DxbcTempComponent scratch2) {
  uint32_t c = packed_component & 3, d = (packed_component + 1) & 3;
  S p = S::R(packed);
  // Gives formats with fewer than four components z = 0 and w = 1; their cases write only x and y.
  a.EmitMov(D::R(dest, 0b1100), S::LU(0, 0, 0, kOne));
  Switch(a, format_flags);

  // 8_8_8_8 and its gamma form.
  for (uint32_t format : {kEdramFormatK8888, kEdramFormatK8888Gamma}) {
    Case(a, format);
    // All four lanes are extracted by one instruction, so overwriting the packed word here does no
    // harm.
    Uint3(a, Op::kUBfe, D::R(dest), S::LU(8), S::LU(0, 8, 16, 24), p.Swizzle(Swz(c)));
    Convert(a, Op::kUToF, D::R(dest), S::R(dest));
    // Multiplies by 1/255.
    Float2(a, Op::kMul, D::R(dest), S::R(dest), S::LU(0x3B808081));
    if (format == kEdramFormatK8888Gamma) {
      // Only the colours are gamma encoded; alpha stays linear. The values are already within 0 to
      // 1, hence the pre-saturated flag.
      for (uint32_t k = 0; k < 3; ++k) {
        DxbcShaderTranslator::EmitPwlGammaToLinear(a, {dest, k}, {dest, k}, true, scratch1, scratch2);
      }
    }
    a.EmitBreak();
  }

  Case(a, kEdramFormatK2101010);
  Case(a, kEdramFormatK2101010AsK10101010);
  Uint3(a, Op::kUBfe, D::R(dest), S::LU(10, 10, 10, 2), S::LU(0, 10, 20, 30), p.Swizzle(Swz(c)));
  Convert(a, Op::kUToF, D::R(dest), S::R(dest));
  // Scales by 1/1023 for the colours and 1/3 for the 2-bit alpha.
  Float2(a, Op::kMul, D::R(dest), S::R(dest), S::LU(0x3A802008, 0x3A802008, 0x3A802008, 0x3EAAAAAB));
  a.EmitBreak();

  Case(a, kEdramFormatK2101010Float);
  Case(a, kEdramFormatK2101010FloatAsK16161616);
  // Alpha is decoded first, while the packed word is still intact.
  Uint3(a, Op::kUBfe, D::R(dest, kDxbcMaskW), S::LU(2), S::LU(30), p.Swizzle(Swz(c)));
  Convert(a, Op::kUToF, D::R(dest, kDxbcMaskW), S::R(dest));
  Float2(a, Op::kMul, D::R(dest, kDxbcMaskW), S::R(dest), S::LU(0x3EAAAAAB));
  // z first and x last: the destination may be the packed register.
  for (uint32_t k = 3; k-- > 0;) {
    DxbcShaderTranslator::EmitFloat7e3To32(a, D::R(dest, 1u << k), {packed, c}, 10 * k, scratch1, scratch2);
  }
  a.EmitBreak();

  Case(a, kEdramFormatK1616);
  // Sign-extending extracts; only lanes x and y are written, and both read the first word.
  Uint3(a, Op::kIBfe, D::R(dest, 0b0011), S::LU(16), S::LU(0, 16, 0, 0), p.Swizzle(DxbcSwizzle(c, c, c, d)));
  Convert(a, Op::kIToF, D::R(dest, 0b0011), S::R(dest));
  // The scale is 32/32767, so the stored range covers about -32 to 32: 0x7FFF becomes 32.0.
  Float2(a, Op::kMul, D::R(dest, 0b0011), S::R(dest), S::LU(0x3A800100));
  a.EmitBreak();

  Case(a, kEdramFormatK16161616);
  // Lanes x and y come from the first word, z and w from the second.
  Uint3(a, Op::kIBfe, D::R(dest), S::LU(16), S::LU(0, 16, 0, 16), p.Swizzle(DxbcSwizzle(c, c, d, d)));
  Convert(a, Op::kIToF, D::R(dest), S::R(dest));
  Float2(a, Op::kMul, D::R(dest), S::R(dest), S::LU(0x3A800100));
  a.EmitBreak();

  Case(a, kEdramFormatK1616Float);
  // Half floats are isolated in the low 16 bits, where f16tof32 reads them.
  Uint3(a, Op::kUBfe, D::R(dest, 0b0011), S::LU(16), S::LU(0, 16, 0, 0), p.Swizzle(Swz(c)));
  Convert(a, Op::kF16ToF32, D::R(dest, 0b0011), S::R(dest));
  a.EmitBreak();

  Case(a, kEdramFormatK16161616Float);
  Uint3(a, Op::kUBfe, D::R(dest), S::LU(16), S::LU(0, 16, 0, 16), p.Swizzle(DxbcSwizzle(c, c, d, d)));
  Convert(a, Op::kF16ToF32, D::R(dest), S::R(dest));
  a.EmitBreak();

  // If both registers are the same, the words are already in place in x and y, and an unmatched
  // format simply leaves the switch.
  if (dest != packed) {
    // 32 float and 32_32 float: the words are the values.
    a.EmitDefault();
    a.EmitMov(D::R(dest, 0b0011), p.Swizzle(DxbcSwizzle(c, d, d, d)));
    a.EmitBreak();
  }
  a.EmitEndSwitch();
}

// Does not clamp: the source must already fit the format, that is 0 to 1 for unorm components, 0
// to 31.875 for 7e3 colours and -32 to 32 for 16-bit fixed point.
void EmitEdramColorPack(DxbcCodeWriter& a, const DxbcSrcOperand& format_flags, uint32_t source, uint32_t dest,
                        uint32_t dest_component, uint32_t scratch1, uint32_t scratch2) {
  uint32_t d = dest_component & 3, d1 = (dest_component + 1) & 3;
  S src = S::R(source);
  uint32_t s1 = scratch1;
  // Formats of a single word leave the second word 0.
  a.EmitMov(D::R(dest, 1u << d1), S::LU(0));
  Switch(a, format_flags);

  for (uint32_t format : {kEdramFormatK8888, kEdramFormatK8888Gamma}) {
    Case(a, format);
    for (uint32_t k = 0; k < 4; ++k) {
      S value = src.Select(k);
      if (format == kEdramFormatK8888Gamma && k < 3) {
        // The encoder returns a code divided by 255, which the 8-bit packing below scales and
        // rounds back to that code. It works in scratch2.x and scratch2.y, so scratch1.x is free
        // for the result.
        DxbcShaderTranslator::EmitLinearToPwlGamma(a, {s1, 0}, {source, k}, {scratch2, 0}, {scratch2, 1});
        value = S::R(s1, Swz(0));
      }
      PackUnorm(a, value, 0x437F0000, dest, d, s1, 8, 8 * k);
    }
    a.EmitBreak();
  }

  Case(a, kEdramFormatK2101010);
  Case(a, kEdramFormatK2101010AsK10101010);
  for (uint32_t k = 0; k < 3; ++k) {
    // Scales by 1023; component 0 starts the word and the others are inserted into it.
    PackUnorm(a, src.Select(k), 0x447FC000, dest, d, s1, 10, 10 * k);
  }
  // The 2-bit alpha scales by 3: 1.0 gives 3.5, truncated to 3, in the top two bits.
  PackUnorm(a, src.Select(3), 0x40400000, dest, d, s1, 2, 30);
  a.EmitBreak();

  Case(a, kEdramFormatK2101010Float);
  Case(a, kEdramFormatK2101010FloatAsK16161616);
  // Red can go straight into the word because the encoder ends in a 10-bit extract, leaving the
  // upper bits zero for the inserts that follow.
  DxbcShaderTranslator::EmitPreClampedFloat32To7e3(a, {dest, d}, {source, 0}, {s1, 0});
  for (uint32_t k = 1; k < 3; ++k) {
    DxbcShaderTranslator::EmitPreClampedFloat32To7e3(a, {s1, 0}, {source, k}, {scratch2, 0});
    Bfi(a, D::R(dest, 1u << d), 10, 10 * k, S::R(s1, Swz(0)), S::R(dest, Swz(d)));
  }
  PackUnorm(a, src.Select(3), 0x40400000, dest, d, s1, 2, 30);
  a.EmitBreak();

  for (uint32_t format : {kEdramFormatK1616, kEdramFormatK16161616}) {
    Case(a, format);
    uint32_t components = format == kEdramFormatK1616 ? 2 : 4;
    for (uint32_t k = 0; k < components; ++k) {
      // Two components share a word: k = 0 and 1 go to the first, k = 2 and 3 to the second.
      uint32_t word = (d + k / 2) & 3;
      // Picks +0.5 or -0.5 by sign, because ftoi truncates toward zero. With the scale 32767/32,
      // 1.0 gives 1024.47 and -1.0 gives -1024.47, which become 1024 and -1024.
      Float2(a, Op::kGE, D::R(scratch2, kDxbcMaskX), src.Select(k), S::LU(0));
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(scratch2, kDxbcMaskX), S::R(scratch2, Swz(0)), S::LU(0x3F000000),
                          S::LU(0xBF000000), false, 0b001);
      ++a.statistics().movc_instruction_count;
      Float3(a, Op::kMAd, D::R(s1, kDxbcMaskX), src.Select(k), S::LU(0x447FFE00), S::R(scratch2, Swz(0)));
      // The even component fills the whole word, sign extension included. The insert of the odd
      // one then replaces the upper 16 bits, so this order matters.
      if (!(k & 1)) {
        Convert(a, Op::kFToI, D::R(dest, 1u << word), S::R(s1, Swz(0)));
      } else {
        Convert(a, Op::kFToI, D::R(s1, kDxbcMaskX), S::R(s1, Swz(0)));
        Bfi(a, D::R(dest, 1u << word), 16, 16, S::R(s1, Swz(0)), S::R(dest, Swz(word)));
      }
    }
    a.EmitBreak();
  }

  for (uint32_t format : {kEdramFormatK1616Float, kEdramFormatK16161616Float}) {
    Case(a, format);
    uint32_t words = format == kEdramFormatK1616Float ? 1 : 2;
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t word = (d + w) & 3;
      // f32tof16 leaves the upper half of the word zero, and the second component is then inserted
      // there.
      Convert(a, Op::kF32ToF16, D::R(dest, 1u << word), src.Select(2 * w));
      Convert(a, Op::kF32ToF16, D::R(s1, kDxbcMaskX), src.Select(2 * w + 1));
      Bfi(a, D::R(dest, 1u << word), 16, 16, S::R(s1, Swz(0)), S::R(dest, Swz(word)));
    }
    a.EmitBreak();
  }

  if (dest != source) {
    // Example of the swizzle: with d = 3, d1 is 0 and the pattern is 1, so lane x reads the
    // source's y and lane w its x.
    a.EmitDefault();
    // Lane d reads x and lane d + 1 reads y.
    a.EmitMov(D::R(dest, (1u << d) | (1u << d1)), src.Swizzle(1u << (2 * d1)));
    a.EmitBreak();
  }
  a.EmitEndSwitch();
}

// Emits cases for an already open switch on the blend factor and writes only xyz of result. The w
// lanes of both colours therefore remain readable even if result shares a register with one of
// them.
void EmitColorBlendFactorCases(DxbcCodeWriter& a, uint32_t source_color, uint32_t dest_color, uint32_t result,
                               const DxbcSrcOperand& blend_constant) {
  D r = D::R(result, 0b0111);
  S s = S::R(source_color), t = S::R(dest_color), one = S::LU(kOne);
  auto mov = [&](const S& value) { a.EmitMov(r, value); };
  // The subtraction is an add with a negated operand.
  auto one_minus = [&](const S& value) { Float2(a, Op::kAdd, r, one, -value); };

  Case(a, 1);
  mov(one);
  a.EmitBreak();
  if (result != source_color) {
    Case(a, 4);
    mov(s);
    a.EmitBreak();
  }
  Case(a, 5);
  one_minus(s);
  a.EmitBreak();
  // From here on, factors based on alpha replicate w to all three colour lanes.
  Case(a, 6);
  mov(s.Select(3));
  a.EmitBreak();
  Case(a, 7);
  one_minus(s.Select(3));
  a.EmitBreak();
  if (result != dest_color) {
    Case(a, 8);
    mov(t);
    a.EmitBreak();
  }
  Case(a, 9);
  one_minus(t);
  a.EmitBreak();
  Case(a, 10);
  mov(t.Select(3));
  a.EmitBreak();
  Case(a, 11);
  one_minus(t.Select(3));
  a.EmitBreak();
  Case(a, 12);
  mov(blend_constant);
  a.EmitBreak();
  Case(a, 13);
  one_minus(blend_constant);
  a.EmitBreak();
  Case(a, 14);
  mov(blend_constant.Select(3));
  a.EmitBreak();
  Case(a, 15);
  one_minus(blend_constant.Select(3));
  a.EmitBreak();
  // Source alpha saturate: min(source alpha, 1 - destination alpha).
  Case(a, 16);
  // result.x serves as the temporary for 1 - destination alpha, so no scratch register is needed;
  // the min then overwrites it.
  Float2(a, Op::kAdd, D::R(result, kDxbcMaskX), one, -t.Select(3));
  Float2(a, Op::kMin, r, s.Select(3), S::R(result, Swz(0)));
  a.EmitBreak();
  // Values without a case, 0 among them, give a factor of 0.
  a.EmitDefault();
  mov(S::LU(0));
  a.EmitBreak();
}

// Alpha counterpart, also for a switch the caller has opened. Each body is a single instruction,
// so result may coincide with an alpha it reads.
void EmitAlphaBlendFactorCases(DxbcCodeWriter& a, uint32_t source_color, uint32_t dest_color,
                               DxbcTempComponent result, const DxbcSrcOperand& blend_constant) {
  D r = D::R(result.reg, 1u << result.component);
  S sw = S::R(source_color, Swz(3)), tw = S::R(dest_color, Swz(3)), kw = blend_constant.Select(3),
    one = S::LU(kOne);
  // For alpha, a colour factor and its alpha twin mean the same, so two labels share each body: 4
  // and 6 both yield source alpha.
  auto body = [&](uint32_t first, uint32_t second, auto&& emit) {
    Case(a, first);
    Case(a, second);
    emit();
    a.EmitBreak();
  };
  // Source alpha saturate (16) is defined as 1 for the alpha channel, so it joins factor one.
  body(1, 16, [&] { a.EmitMov(r, one); });
  body(4, 6, [&] { a.EmitMov(r, sw); });
  body(5, 7, [&] { Float2(a, Op::kAdd, r, one, -sw); });
  body(8, 10, [&] { a.EmitMov(r, tw); });
  body(9, 11, [&] { Float2(a, Op::kAdd, r, one, -tw); });
  body(12, 14, [&] { a.EmitMov(r, kw); });
  body(13, 15, [&] { Float2(a, Op::kAdd, r, one, -kw); });
  a.EmitDefault();
  a.EmitMov(r, S::LU(0));
  a.EmitBreak();
}

}  // namespace ziv::graphics
