// Pixel shader completion on the render-target path: alpha test, alpha to coverage, colour and depth outputs.
#include <bit>

#include "cvar/cvar.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

constexpr uint32_t kFuzzyAlphaEpsilon = 0x3A83126F;  // 0.001
constexpr uint32_t kSysFlagAlphaTestShift = 7;
constexpr uint32_t kSysFlagDepthHalve = 1u << 6;
constexpr uint32_t kSysFlagColorGammaShift = 10;
// The largest value below 1.0 that the 24-bit float depth holds with the halved range: (2 - 2^-20) / 2.
constexpr uint32_t kFloat24HalvedMax = 0x3F7FFFF8;

}  // namespace

bool DxbcShaderTranslator::AlphaTestAndCoverageEmitted() const {
  if (is_depth_only_pixel_shader_ || !(shader_.color_targets_written & 1)) {
    return false;
  }
  return !(modification_.depth_stencil_mode() == DepthStencilMode::kEarlyHint && !edram_rov_used_ &&
           !shader_.kills_pixels && !shader_.writes_depth && !shader_.memexport_eM_written);
}

void DxbcShaderTranslator::CompletePixelShader() { EmitPixelShaderEpilogue(); }

void DxbcShaderTranslator::EmitPixelShaderEpilogue() {
  if (is_depth_only_pixel_shader_) {
    return;
  }
  if (AlphaTestAndCoverageEmitted()) {
    EmitAlphaTest();
    EmitAlphaToCoverage();
  }
  WriteColorsToRenderTargets();
  WriteHostDepth();
}

void DxbcShaderTranslator::EmitAlphaTest() {
  uint32_t t = AllocateSystemTemps(0);
  D tx = D::R(t, kDxbcMaskX), ty = D::R(t, kDxbcMaskY), tz = D::R(t, kDxbcMaskZ);
  S txr = S::R(t, kDxbcSwizzleXXXX), tyr = S::R(t, kDxbcSwizzleYYYY), tzr = S::R(t, kDxbcSwizzleZZZZ);
  S alpha = S::R(system_temps_color_[0], kDxbcSwizzleWWWW);
  S reference = SystemConstant(kSysAlphaTestReference);
  bool fuzzy = ziv::cvar::Query<bool>("use_fuzzy_alpha_epsilon");
  DxbcStatistics& st = statistics_;

  a_.EmitDestSrcSrcSrc(Op::kUBfe, tx, S::LU(3), S::LU(kSysFlagAlphaTestShift), SystemConstant(kSysFlags), false,
                       0b111);
  ++st.uint_instruction_count;
  // "Always" tests nothing.
  a_.EmitDestSrcSrc(Op::kINE, ty, txr, S::LU(7), false, 0b11);
  ++st.int_instruction_count;
  a_.EmitSingleSrc(Op::kIf, tyr, true);
  ++st.dynamic_flow_control_count;
  a_.EmitDestSrcSrc(Op::kIEq, ty, txr, S::LU(5), false, 0b11);
  ++st.int_instruction_count;
  a_.EmitSingleSrc(Op::kIf, tyr, true);
  ++st.dynamic_flow_control_count;
  if (!fuzzy) {
    a_.EmitDestSrcSrc(Op::kNE, tx, alpha, reference);
    ++st.float_instruction_count;
  } else {
    a_.EmitDestSrcSrc(Op::kAdd, tz, alpha, -reference);
    a_.EmitDestSrcSrc(Op::kLT, tx, tzr.Abs(), S::LU(kFuzzyAlphaEpsilon));
    a_.EmitDestSrc(Op::kNot, tx, txr, false, 1);
    st.float_instruction_count += 2;
    ++st.uint_instruction_count;
  }
  a_.EmitElse();
  if (fuzzy) {
    a_.EmitDestSrcSrc(Op::kAdd, tz, alpha, -reference);
    ++st.float_instruction_count;
  }
  for (uint32_t bit = 0; bit < 3; ++bit) {
    if (!fuzzy) {
      switch (bit) {
        case 0: a_.EmitDestSrcSrc(Op::kLT, ty, alpha, reference); break;
        case 1: a_.EmitDestSrcSrc(Op::kEq, ty, alpha, reference); break;
        default: a_.EmitDestSrcSrc(Op::kLT, ty, reference, alpha); break;
      }
    } else {
      // The reference widened by the epsilon: less below ref - e, equal within e, greater above ref + e.
      switch (bit) {
        case 0: a_.EmitDestSrcSrc(Op::kLT, ty, tzr, -S::LU(kFuzzyAlphaEpsilon)); break;
        case 1: a_.EmitDestSrcSrc(Op::kLT, ty, tzr.Abs(), S::LU(kFuzzyAlphaEpsilon)); break;
        default: a_.EmitDestSrcSrc(Op::kLT, ty, S::LU(kFuzzyAlphaEpsilon), tzr); break;
      }
    }
    ++st.float_instruction_count;
    a_.EmitDestSrcSrc(Op::kOr, ty, tyr, S::LU(~(1u << bit)), false, 0b11);
    a_.EmitDestSrcSrc(Op::kAnd, tx, txr, tyr, false, 0b11);
    st.uint_instruction_count += 2;
  }
  a_.EmitEndIf();
  a_.EmitSingleSrc(Op::kDiscard, txr, false);
  a_.EmitEndIf();
  FreeSystemTemps();
}

void DxbcShaderTranslator::EmitAlphaToCoverage() {
  DxbcStatistics& st = statistics_;
  a_.EmitMov(D::OMask(), S::LU(0xFFFFFFFFu));
  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysAlphaToMask), true);
  ++st.dynamic_flow_control_count;
  uint32_t t = AllocateSystemTemps(0);
  D tx = D::R(t, kDxbcMaskX), ty = D::R(t, kDxbcMaskY);
  S txr = S::R(t, kDxbcSwizzleXXXX), tyr = S::R(t, kDxbcSwizzleYYYY);
  // The pixel's place in its 2x2 quad selects 2 bits of the dither pattern.
  in_position_used_ |= 0b0011;
  a_.EmitDestSrc(Op::kFToU, D::R(t, 0b0011), S::V(in_reg_ps_position_));
  a_.EmitDestSrcSrc(Op::kAnd, D::R(t, 0b0011), S::R(t), S::LU(1), false, 0b11);
  a_.EmitDestSrcSrcSrc(Op::kIMAd, tx, tyr, S::LU(2), txr, false, 0b111);
  a_.EmitDestSrcSrc(Op::kIShL, tx, txr, S::LU(1), false, 0b11);
  a_.EmitDestSrcSrcSrc(Op::kUBfe, tx, S::LU(2), txr, SystemConstant(kSysAlphaToMask), false, 0b111);
  a_.EmitDestSrc(Op::kUToF, tx, txr, false, 1);
  st.conversion_instruction_count += 2;
  st.uint_instruction_count += 2;
  st.int_instruction_count += 2;
  a_.EmitMov(ty, S::LU(0));

  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysSampleCountLog2, 0), true);
  ++st.dynamic_flow_control_count;
  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysSampleCountLog2, 1), true);
  ++st.dynamic_flow_control_count;
  for (uint32_t s = 0; s < 4; ++s) EmitAlphaToCoverageSample(s, 4, t);
  a_.EmitElse();
  for (uint32_t s = 0; s < 2; ++s) EmitAlphaToCoverageSample(s, 2, t);
  a_.EmitEndIf();
  a_.EmitElse();
  EmitAlphaToCoverageSample(0, 1, t);
  a_.EmitEndIf();

  a_.EmitSingleSrc(Op::kDiscard, tyr, false);
  a_.EmitMov(D::OMask(), tyr);
  FreeSystemTemps();
  a_.EmitEndIf();
}

void DxbcShaderTranslator::EmitAlphaToCoverageSample(uint32_t sample, uint32_t sample_count, uint32_t temp) {
  // Sample s of n passes when alpha reaches (4s + dither + 0.5) / 4n: the dither offset (0..3) of the pixel in
  // its quad spreads the thresholds of neighbouring pixels over the quarter steps between sample thresholds.
  D tz = D::R(temp, kDxbcMaskZ), ty = D::R(temp, kDxbcMaskY);
  S txr = S::R(temp, kDxbcSwizzleXXXX), tyr = S::R(temp, kDxbcSwizzleYYYY), tzr = S::R(temp, kDxbcSwizzleZZZZ);
  float scale = 1.0f / float(4 * sample_count);
  a_.EmitDestSrcSrcSrc(Op::kMAd, tz, txr, S::LF(scale), S::LF((4.0f * float(sample) + 0.5f) * scale));
  a_.EmitDestSrcSrc(Op::kGE, tz, S::R(system_temps_color_[0], kDxbcSwizzleWWWW), tzr);
  a_.EmitDestSrcSrc(Op::kAnd, tz, tzr, S::LU(1u << sample), false, 0b11);
  a_.EmitDestSrcSrc(Op::kOr, ty, tyr, tzr, false, 0b11);
  statistics_.float_instruction_count += 2;
  statistics_.uint_instruction_count += 2;
}

void DxbcShaderTranslator::WriteColorsToRenderTargets() {
  if (!shader_.color_targets_written) {
    return;
  }
  uint32_t t = AllocateSystemTemps(0);
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((shader_.color_targets_written >> i) & 1)) continue;
    uint32_t c = system_temps_color_[i];
    a_.EmitDestSrcSrc(Op::kMul, D::R(c), S::R(c), SystemConstant(kSysColorExpBias, i));
    ++statistics_.float_instruction_count;
    if (gamma_render_target_as_srgb_) {
      a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), SystemConstant(kSysFlags),
                        S::LU(1u << (kSysFlagColorGammaShift + i)), false, 0b11);
      ++statistics_.uint_instruction_count;
      a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), true);
      ++statistics_.dynamic_flow_control_count;
      a_.EmitMov(D::R(c, 0b0111), S::R(c), true);
      for (uint32_t k = 0; k < 3; ++k) {
        EmitLinearToPwlGamma(a_, {c, k}, {c, k}, {t, 0}, {t, 1});
      }
      a_.EmitEndIf();
    }
    a_.EmitMov(D::O(i), S::R(c));
  }
  FreeSystemTemps();
}

void DxbcShaderTranslator::WriteHostDepth() {
  if (EdramRovPath()) {
    return;
  }
  bool shader_depth = shader_.writes_depth;
  DepthStencilMode mode = modification_.depth_stencil_mode();
  bool float24 = mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding;
  uint32_t d = system_temp_depth_stencil_;
  if (shader_depth) {
    a_.EmitDestSrcSrc(Op::kAnd, D::R(d, kDxbcMaskY), SystemConstant(kSysFlags), S::LU(kSysFlagDepthHalve), false,
                      0b11);
    ++statistics_.uint_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(d, kDxbcSwizzleYYYY), true);
    ++statistics_.dynamic_flow_control_count;
    a_.EmitDestSrcSrc(Op::kMul, D::R(d, kDxbcMaskX), S::R(d, kDxbcSwizzleXXXX), S::LF(0.5f));
    ++statistics_.float_instruction_count;
    a_.EmitEndIf();
  }
  if (!float24) {
    if (shader_depth) {
      a_.EmitMov(D::ODepth(), S::R(d, kDxbcSwizzleXXXX));
    }
    return;
  }
  // 24-bit float depth: the host depth in [0, 1) holds half of the guest's [0, 2) value, so the value is brought
  // to that precision with the halved range, without doubling it (which would store twice the depth).
  uint32_t t = AllocateSystemTemps(0);
  S value = S::R(d, kDxbcSwizzleXXXX);
  if (!shader_depth) {
    in_position_used_ |= kDxbcMaskZ;
    value = S::V(in_reg_ps_position_, kDxbcSwizzleZZZZ);
  }
  a_.EmitDestSrcSrc(Op::kMax, D::R(t, kDxbcMaskX), value, S::LF(0.0f));
  a_.EmitDestSrcSrc(Op::kMin, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LU(kFloat24HalvedMax));
  statistics_.float_instruction_count += 2;
  EmitFloat32To20e4(a_, {t, 0}, {t, 0}, {t, 1}, mode == DepthStencilMode::kFloat24Rounding, true);
  D out = (mode == DepthStencilMode::kFloat24Truncating && !shader_depth) ? D::ODepthLE() : D::ODepth();
  EmitFloat20e4To32(a_, out, {t, 0}, 0, {t, 0}, {t, 1}, true);
  FreeSystemTemps();
}

}  // namespace ziv::graphics
