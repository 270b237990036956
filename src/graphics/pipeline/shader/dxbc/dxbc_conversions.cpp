/*
 * Appends shader instructions that convert one component at a time between float32 and packed
 * encodings: piecewise-linear gamma, 7e3 and 20e4 floats, and 24-bit unorm. No value is converted
 * on the CPU; the functions only write into the caller's code writer and count what they emit,
 * mostly through one small wrapper. Most sequences put the range-dependent work in an emitted
 * if/else and finish with a tail shared by both branches. The caller supplies the registers, so
 * which of them may coincide is part of each contract.
 */
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

using Op = DxbcOpcode;

// Emits one-component instructions on (temporary, component) pairs and counts their classes.
struct Emit {
  DxbcCodeWriter& a;

  static DxbcDestOperand D(DxbcTempComponent t) { return DxbcDestOperand::R(t.reg, 1u << t.component); }
  static DxbcSrcOperand S(DxbcTempComponent t) { return DxbcSrcOperand::R(t.reg, DxbcSwizzleReplicate(t.component)); }
  // Literals are raw 32-bit patterns, so float constants appear as their encodings: 0x3C000000 is
  // 1/128.
  static DxbcSrcOperand LU(uint32_t v) { return DxbcSrcOperand::LU(v); }

  // An opcode without a case here is emitted but adds nothing to the statistics, so a newly used
  // opcode needs its class added.
  void Count(Op op) const {
    DxbcStatistics& s = a.statistics();
    switch (op) {
      case Op::kGE: case Op::kMul: case Op::kMAd: case Op::kAdd: case Op::kRoundZ: case Op::kMax: case Op::kMin:
        ++s.float_instruction_count;
        break;
      case Op::kIAdd: case Op::kIShL: case Op::kIMAd:
        ++s.int_instruction_count;
        break;
      case Op::kULT: case Op::kUShR: case Op::kUMin: case Op::kUBfe: case Op::kBfi: case Op::kFirstBitHi:
        ++s.uint_instruction_count;
        break;
      case Op::kMovC:
        ++s.movc_instruction_count;
        break;
      case Op::kIf:
        ++s.dynamic_flow_control_count;
        break;
      default:
        break;
    }
  }
  // Decides the per-source integer mask handed to the writer, in which bit 0 stands for the first
  // source.
  static bool Integer(Op op) {
    switch (op) {
      case Op::kIAdd: case Op::kIShL: case Op::kIMAd: case Op::kULT: case Op::kUShR: case Op::kUMin:
      case Op::kUBfe: case Op::kBfi: case Op::kFirstBitHi: case Op::kIf:
        return true;
      default:
        return false;
    }
  }

  void Op1(Op op, const DxbcDestOperand& d, const DxbcSrcOperand& s0, bool saturate = false) const {
    a.EmitDestSrc(op, d, s0, saturate, Integer(op) ? 0b1 : 0);
    Count(op);
  }
  void Op2(Op op, const DxbcDestOperand& d, const DxbcSrcOperand& s0, const DxbcSrcOperand& s1) const {
    a.EmitDestSrcSrc(op, d, s0, s1, false, Integer(op) ? 0b11 : 0);
    Count(op);
  }
  void Op3(Op op, const DxbcDestOperand& d, const DxbcSrcOperand& s0, const DxbcSrcOperand& s1,
           const DxbcSrcOperand& s2) const {
    // movc tests its first source as bits.
    uint32_t integer = Integer(op) ? 0b111 : (op == Op::kMovC ? 0b001 : 0);
    a.EmitDestSrcSrcSrc(op, d, s0, s1, s2, false, integer);
    Count(op);
  }
  void Op4(Op op, const DxbcDestOperand& d, const DxbcSrcOperand& s0, const DxbcSrcOperand& s1,
           const DxbcSrcOperand& s2, const DxbcSrcOperand& s3) const {
    a.EmitDestSrcSrcSrcSrc(op, d, s0, s1, s2, s3, false, 0b1111);
    Count(op);
  }
  void If(DxbcTempComponent t, bool nonzero) const {
    a.EmitSingleSrc(Op::kIf, S(t), nonzero);
    Count(Op::kIf);
  }
  void Mov(const DxbcDestOperand& d, const DxbcSrcOperand& s0, bool saturate = false) const { a.EmitMov(d, s0, saturate); }
};

}  // namespace

// Works in units of the 8-bit code c = 255 x source. The target may be the source, but neither
// scratch may be, because the source is still read after both are written.
void DxbcShaderTranslator::EmitPwlGammaToLinear(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                          bool source_pre_saturated, DxbcTempComponent scratch1, DxbcTempComponent scratch2) {
  Emit e{a};
  auto tgt = Emit::D(target);
  auto s1 = Emit::D(scratch1), s2 = Emit::D(scratch2);
  auto src = Emit::S(source), s1r = Emit::S(scratch1), s2r = Emit::S(scratch2), tgtr = Emit::S(target);
  // The segments start at c = 64, 96 and 192 (64/255, 96/255, 192/255). Each pair of movc leaves a
  // slope in scratch1 and an offset in scratch2.
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3EC0C0C1));
  e.If(scratch2, true);
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3F40C0C1));
  // The slope is selected first because scratch2 still holds the comparison result; the next movc
  // replaces it with the offset.
  e.Op3(Op::kMovC, s1, s2r, Emit::LU(0x3C000000), Emit::LU(0x3B800000));
  e.Op3(Op::kMovC, s2, s2r, Emit::LU(0xC4800000), Emit::LU(0xC3800000));
  a.EmitElse();
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3E808081));
  e.Op3(Op::kMovC, s1, s2r, Emit::LU(0x3B000000), Emit::LU(0x3A800000));
  e.Op3(Op::kMovC, s2, s2r, Emit::LU(0xC2800000), Emit::LU(0));
  a.EmitEndIf();
  DxbcSrcOperand x = src;
  if (!source_pre_saturated) {
    // Clamping only now is enough: values outside 0 to 1 already chose the end segments they would
    // be clamped into.
    e.Mov(tgt, src, true);
    x = tgtr;
  }
  // The factor is 255 x 1024, and the slopes are powers of two from 1/1024 to 1/128. For c = 255
  // the mad gives 255 x 8 - 1024 = 1016, the truncated 1016/128 adds 7, and 1023 x 1/1023 is 1.0.
  e.Op2(Op::kMul, tgt, x, Emit::LU(0x487F0000));
  e.Op3(Op::kMAd, tgt, tgtr, s1r, s2r);
  e.Op2(Op::kMul, s1, tgtr, s1r);
  e.Op1(Op::kRoundZ, s1, s1r);
  e.Op2(Op::kAdd, tgt, tgtr, s1r);
  e.Op2(Op::kMul, tgt, tgtr, Emit::LU(0x3A802008));
}

// Inverse of the decoder, for a source already within 0 to 1, as nothing here clamps. The target
// may be the source but not scratch2, which carries the segment offset to the last instruction.
void DxbcShaderTranslator::EmitLinearToPwlGamma(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                          DxbcTempComponent scratch1, DxbcTempComponent scratch2) {
  Emit e{a};
  auto tgt = Emit::D(target);
  auto s1 = Emit::D(scratch1), s2 = Emit::D(scratch2);
  auto src = Emit::S(source), s1r = Emit::S(scratch1), s2r = Emit::S(scratch2), tgtr = Emit::S(target);
  // Segment starts are the decoded values 64/1023, 128/1023 and 512/1023. The scales are 1023
  // divided by 1, 2, 4 or 8, the offsets 0, 32, 64 or 128 codes over 255.
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3E002008));
  e.If(scratch2, true);
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3F002008));
  e.Op3(Op::kMovC, s1, s2r, Emit::LU(0x42FFC000), Emit::LU(0x437FC000));
  e.Op3(Op::kMovC, s2, s2r, Emit::LU(0x3F008081), Emit::LU(0x3E808081));
  a.EmitElse();
  e.Op2(Op::kGE, s2, src, Emit::LU(0x3D802008));
  e.Op3(Op::kMovC, s1, s2r, Emit::LU(0x43FFC000), Emit::LU(0x447FC000));
  e.Op3(Op::kMovC, s2, s2r, Emit::LU(0x3E008081), Emit::LU(0));
  a.EmitEndIf();
  // Truncation after a small bias: a decoded code lands a few float32 ulps below its exact value.
  e.Op3(Op::kMAd, tgt, src, s1r, Emit::LU(kPwlGammaEncodeBias));
  e.Op1(Op::kRoundZ, tgt, tgtr);
  // Example: 1.0 scales to 127.875, truncates to 127, and 127/255 + 128/255 gives 1.0 again.
  e.Op3(Op::kMAd, tgt, tgtr, Emit::LU(0x3B808081), s2r);
}

// Splits the 10-bit field into exponent (scratch1) and mantissa (scratch2), then rebuilds a
// float32. Either scratch may be the source, because the field that overwrites the packed word is
// extracted last. The target is written only by the final instruction, so it may be the source
// too.
void DxbcShaderTranslator::EmitFloat7e3To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                      uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2) {
  Emit e{a};
  auto s1 = Emit::D(scratch1), s2 = Emit::D(scratch2);
  auto src = Emit::S(source), s1r = Emit::S(scratch1), s2r = Emit::S(scratch2);
  bool s1_is_source = scratch1 == source;
  if (!s1_is_source) {
    e.Op3(Op::kUBfe, s1, Emit::LU(3), Emit::LU(bit_offset + 7), src);
  }
  e.Op3(Op::kUBfe, s2, Emit::LU(7), Emit::LU(bit_offset), src);
  if (s1_is_source) {
    e.Op3(Op::kUBfe, s1, Emit::LU(3), Emit::LU(bit_offset + 7), src);
  }
  e.If(scratch1, false);
  e.If(scratch2, true);
  // Denormal: firstbit_hi counts from the top bit, so subtracting 24 gives the shift that moves
  // the leading one to bit 7, just above the mantissa. Mantissa 0x40 gives 25 - 24 = 1 and
  // exponent 1 - 1 = 0, which is 0.125.
  e.Op1(Op::kFirstBitHi, s1, s2r);
  e.Op2(Op::kIAdd, s1, s1r, Emit::LU(uint32_t(-24)));
  e.Op2(Op::kIShL, s2, s2r, s1r);
  e.Op2(Op::kIAdd, s1, Emit::LU(1), -s1r);
  a.EmitElse();
  // Cancels the rebias of 124 below, so that a zero field becomes exactly 0.0.
  e.Mov(s1, Emit::LU(uint32_t(-124)));
  a.EmitEndIf();
  a.EmitEndIf();
  e.Op3(Op::kIMAd, s1, s1r, Emit::LU(0x00800000), Emit::LU(0x3E000000));
  // Inserting just 7 bits drops the implicit one that normalization moved to bit 7.
  e.Op4(Op::kBfi, target, Emit::LU(7), Emit::LU(16), s2r, s1r);
}

// The source must lie in 0 to 31.875: the comparison is on unsigned bits, so a negative value
// would take the normal branch. The target may be the source, the scratch may not.
void DxbcShaderTranslator::EmitPreClampedFloat32To7e3(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                                DxbcTempComponent scratch) {
  Emit e{a};
  auto tgt = Emit::D(target), s = Emit::D(scratch);
  auto src = Emit::S(source), sr = Emit::S(scratch), tgtr = Emit::S(target);
  // Below 0.25, the smallest normal 7e3 number, the result is denormal.
  e.Op2(Op::kULT, s, src, Emit::LU(0x3E800000));
  e.If(scratch, true);
  e.Op2(Op::kUShR, s, src, Emit::LU(23));
  e.Op2(Op::kIAdd, s, Emit::LU(125), -sr);
  // Shift counts use only their low five bits, so a large count would wrap; 24 already shifts out
  // the whole 24-bit significand.
  e.Op2(Op::kUMin, s, sr, Emit::LU(24));
  // Replaces sign and exponent with the implicit one at bit 23. For 0.125 the shift is 125 - 124 =
  // 1, leaving 0x00400000, which is field 0x40.
  e.Op4(Op::kBfi, tgt, Emit::LU(9), Emit::LU(23), Emit::LU(1), src);
  e.Op2(Op::kUShR, tgt, tgtr, sr);
  a.EmitElse();
  // Subtracts 124 from the exponent: 1.0 becomes 0x01800000, which is field 0x180.
  e.Op2(Op::kIAdd, tgt, src, Emit::LU(0xC2000000));
  a.EmitEndIf();
  // Rounds half to even: adding 0x7FFF plus the lowest kept bit carries on an exact half only when
  // that bit is 1.
  e.Op3(Op::kUBfe, s, Emit::LU(1), Emit::LU(16), tgtr);
  e.Op2(Op::kIAdd, tgt, tgtr, Emit::LU(0x7FFF));
  e.Op2(Op::kIAdd, tgt, tgtr, sr);
  e.Op3(Op::kUBfe, tgt, Emit::LU(10), Emit::LU(16), tgtr);
}

void DxbcShaderTranslator::EmitClampTo7e3Range(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                         DxbcTempComponent scratch) {
  Emit e{a};
  auto tgt = Emit::D(target);
  // max returns the other operand for NaN, so NaN becomes 0. The upper limit is 31.875, field
  // 0x3FF.
  e.Op2(Op::kMax, tgt, Emit::S(source), Emit::LU(0));
  e.Op2(Op::kMin, tgt, Emit::S(target), Emit::LU(0x41FF0000));
  DxbcShaderTranslator::EmitPreClampedFloat32To7e3(a, target, target, scratch);
}

// Needs a source within 0 to 1 and three distinct components, since the source is read again after
// dest and scratch are written.
void DxbcShaderTranslator::EmitFloatToUnorm24(DxbcCodeWriter& a, DxbcTempComponent dest, DxbcTempComponent source,
                                              DxbcTempComponent scratch) {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  // t = source x 2^24 is exact; round(t - source) = floor(t) + round(fraction of t - source), where the last
  // difference is of two numbers below 1 and rounds to -1, 0 or 1.
  const D d = D::R(dest.reg, 1u << dest.component), s = D::R(scratch.reg, 1u << scratch.component);
  const S dr = S::R(dest.reg, DxbcSwizzleReplicate(dest.component));
  const S sr = S::R(scratch.reg, DxbcSwizzleReplicate(scratch.component));
  const S src = S::R(source.reg, DxbcSwizzleReplicate(source.component));
  a.EmitDestSrcSrc(Op::kMul, s, src, S::LF(16777216.0f));
  a.EmitDestSrc(Op::kRoundNI, d, sr);
  a.EmitDestSrcSrc(Op::kAdd, s, sr, -dr);
  // For 1.0 the floor is 16777216 and the fraction 0, so the difference rounds to -1 and the
  // result is 16777215.
  a.EmitDestSrcSrc(Op::kAdd, s, sr, -src);
  a.EmitDestSrc(Op::kRoundNE, s, sr);
  a.EmitDestSrcSrc(Op::kAdd, d, dr, sr);
  a.EmitDestSrc(Op::kFToU, d, dr);
  a.statistics().float_instruction_count += 6;
  ++a.statistics().conversion_instruction_count;
}

// Same scheme as the 7e3 encoder with a 20-bit mantissa, truncating unless round is set. The
// source must be non-negative and at most 0x3FFFFFF8 as bits (0x3F7FFFF8 with halved_range);
// beyond that the carry leaves the extracted field, and 2.0 would become 0.
void DxbcShaderTranslator::EmitFloat32To20e4(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                       DxbcTempComponent scratch, bool round, bool halved_range) {
  Emit e{a};
  uint32_t h = halved_range ? 1 : 0;
  auto tgt = Emit::D(target), s = Emit::D(scratch);
  auto src = Emit::S(source), sr = Emit::S(scratch), tgtr = Emit::S(target);
  // The smallest normal number is 2^-14, or 2^-15 with halved_range, where h lowers each exponent
  // constant by one.
  e.Op2(Op::kULT, s, src, Emit::LU(0x38800000u ^ (h << 23)));
  e.If(scratch, true);
  e.Op2(Op::kUShR, s, src, Emit::LU(23));
  e.Op2(Op::kIAdd, s, Emit::LU(113u ^ h), -sr);
  e.Op2(Op::kUMin, s, sr, Emit::LU(24));
  e.Op4(Op::kBfi, tgt, Emit::LU(9), Emit::LU(23), Emit::LU(1), src);
  e.Op2(Op::kUShR, tgt, tgtr, sr);
  a.EmitElse();
  e.Op2(Op::kIAdd, tgt, src, Emit::LU(0xC8000000u | (h << 23)));
  a.EmitEndIf();
  if (round) {
    // Half to even again, with three discarded bits: a half is 4, so 3 plus the lowest kept bit
    // carries only for odd values.
    e.Op3(Op::kUBfe, s, Emit::LU(1), Emit::LU(3), tgtr);
    e.Op2(Op::kIAdd, tgt, tgtr, Emit::LU(3));
    e.Op2(Op::kIAdd, tgt, tgtr, sr);
  }
  e.Op3(Op::kUBfe, tgt, Emit::LU(24), Emit::LU(3), tgtr);
}

// Mirrors the 7e3 decoder, including which registers may coincide. With halved_range the results
// are half as large: field 0xF00000 gives 0.5 instead of 1.0.
void DxbcShaderTranslator::EmitFloat20e4To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                       uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2,
                       bool halved_range) {
  Emit e{a};
  auto s1 = Emit::D(scratch1), s2 = Emit::D(scratch2);
  auto src = Emit::S(source), s1r = Emit::S(scratch1), s2r = Emit::S(scratch2);
  bool s1_is_source = scratch1 == source;
  if (!s1_is_source) {
    e.Op3(Op::kUBfe, s1, Emit::LU(4), Emit::LU(bit_offset + 20), src);
  }
  e.Op3(Op::kUBfe, s2, Emit::LU(20), Emit::LU(bit_offset), src);
  if (s1_is_source) {
    e.Op3(Op::kUBfe, s1, Emit::LU(4), Emit::LU(bit_offset + 20), src);
  }
  e.If(scratch1, false);
  e.If(scratch2, true);
  e.Op1(Op::kFirstBitHi, s1, s2r);
  // Moves the leading one to bit 20: mantissa 0x80000 has 12 leading zeros, so it shifts by 1 and
  // gets exponent 0.
  e.Op2(Op::kIAdd, s1, s1r, Emit::LU(uint32_t(-11)));
  e.Op2(Op::kIShL, s2, s2r, s1r);
  e.Op2(Op::kIAdd, s1, Emit::LU(1), -s1r);
  a.EmitElse();
  // Must match the exponent bias in the multiply-add below (112, or 111 when halved) so that zero
  // stays zero.
  e.Mov(s1, Emit::LU(halved_range ? uint32_t(-111) : uint32_t(-112)));
  a.EmitEndIf();
  a.EmitEndIf();
  e.Op3(Op::kIMAd, s1, s1r, Emit::LU(0x00800000), Emit::LU(halved_range ? 0x37800000 : 0x38000000));
  e.Op4(Op::kBfi, target, Emit::LU(20), Emit::LU(3), s2r, s1r);
}

}  // namespace ziv::graphics
