// Pixel shader completion on the render-target path: alpha test, alpha to coverage, colour and depth outputs.
#include <algorithm>
#include <bit>

#include "cvar/cvar.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_edram_formats.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

constexpr uint32_t kFuzzyAlphaEpsilon = 0x3A83126F;  // 0.001
// Bits 7 to 9 of the flags hold the alpha function as a sum of less (1), equal (2) and greater
// (4). Bit 6 asks for halved depth, and bits 10 to 13 are one gamma flag per colour target, so the
// fields must stay clear of one another.
constexpr uint32_t kSysFlagAlphaTestShift = 7;
constexpr uint32_t kSysFlagDepthHalve = 1u << 6;
constexpr uint32_t kSysFlagColorGammaShift = 10;
// The largest value below 1.0 that the 24-bit float depth holds with the halved range: (2 - 2^-20) / 2.
constexpr uint32_t kFloat24HalvedMax = 0x3F7FFFF8;

}  // namespace

// Tells whether the epilogue emits the alpha test and coverage code. Both work on the alpha of
// colour 0, so a shader that never writes that target, or a depth-only one, gets neither.
bool DxbcShaderTranslator::AlphaTestAndCoverageEmitted() const {
  if (is_depth_only_pixel_shader_ || !(shader_.color_targets_written & 1)) {
    return false;
  }
  // Under the early hint on the render-target path, a shader that neither kills, writes depth nor
  // exports memory is left without the test, because the discard and coverage mask it emits would
  // make the outcome of a pixel depend on the shader again.
  return !(modification_.depth_stencil_mode() == DepthStencilMode::kEarlyHint && !edram_rov_used_ &&
           !shader_.kills_pixels && !shader_.writes_depth && !shader_.memexport_eM_written);
}

void DxbcShaderTranslator::CompletePixelShader() { EmitPixelShaderEpilogue(); }

// Ends the pixel shader in a fixed order: alpha test, alpha to coverage, then outputs. The first
// two must precede the outputs because they discard the pixel or thin its coverage. With ordered
// access the merge does all storing itself and the host colour and depth outputs are not emitted;
// otherwise those outputs are the last step.
void DxbcShaderTranslator::EmitPixelShaderEpilogue() {
  // The ordered-access depth-only shader still has its depth/stencil test to do in the merge.
  if (is_depth_only_pixel_shader_ && !EdramRovPath()) {
    return;
  }
  if (AlphaTestAndCoverageEmitted()) {
    if (EdramRovPath()) {
      // Only when this invocation did write colour 0: its alpha is the shader's.
      uint32_t t = AllocateSystemTemps(0);
      // Bit 8 of the state's x is the run-time flag that colour 0 was written; the flags of
      // targets 1 to 3 follow in bits 9 to 11. The static mask tested by
      // AlphaTestAndCoverageEmitted only says that some path of the shader writes it.
      a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), S::R(system_temp_edram_state_, kDxbcSwizzleXXXX),
                        S::LU(1u << 8), false, 0b11);
      a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), true);
      ++statistics_.uint_instruction_count;
      ++statistics_.dynamic_flow_control_count;
      // The temp can be released here although the block is still open, since its value was
      // consumed by the if. That block is closed after the coverage code.
      FreeSystemTemps();
    }
    EmitAlphaTest();
    EmitAlphaToCoverage();
    if (EdramRovPath()) a_.EmitEndIf();
  }
  if (EdramRovPath()) {
    EmitEdramColorMerge();
    return;
  }
  WriteColorsToRenderTargets();
  WriteHostDepth();
}

// Emits the alpha comparison for a function known only at run time. Both branches leave in t.x a
// value that is non-zero when the pixel stays, and one shared discard acts on it. Function 0 has
// no bits to keep, so it drops the pixel whatever its alpha is.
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
  // Not-equal (5) has a branch of its own instead of being less plus greater. With a NaN alpha
  // both of those compares are false and the pixel would go, while ne, or the inverted epsilon
  // test, is true and keeps it.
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
  // t.x starts as the three function bits and loses each bit whose comparison fails. For function
  // 3 (less or equal) with alpha equal to the reference, less fails and clears bit 0, equal holds
  // and keeps bit 1, and greater fails on a bit already clear, so 2 remains and the pixel stays.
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
    // The compare gives all ones or zero. Setting every bit but the one under test means the
    // following AND can only clear that one bit of the function.
    a_.EmitDestSrcSrc(Op::kOr, ty, tyr, S::LU(~(1u << bit)), false, 0b11);
    a_.EmitDestSrcSrc(Op::kAnd, tx, txr, tyr, false, 0b11);
    st.uint_instruction_count += 2;
  }
  a_.EmitEndIf();
  // The false argument selects the form of discard that acts on zero, that is, when no allowed
  // comparison held.
  a_.EmitSingleSrc(Op::kDiscard, txr, false);
  a_.EmitEndIf();
  FreeSystemTemps();
}

// Turns alpha into a set of covered samples collected in t.y. The system constant is both the
// switch and the dither pattern: zero turns the whole step off, so a pattern whose four offsets
// are all 0 needs some bit above bit 7 set to be active.
void DxbcShaderTranslator::EmitAlphaToCoverage() {
  DxbcStatistics& st = statistics_;
  // Once a shader declares a coverage output, it has to be written on every path. The full mask
  // goes in before the branch so that pixels with alpha to coverage off keep all their samples.
  if (!EdramRovPath()) a_.EmitMov(D::OMask(), S::LU(0xFFFFFFFFu));
  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysAlphaToMask), true);
  ++st.dynamic_flow_control_count;
  uint32_t t = AllocateSystemTemps(0);
  D tx = D::R(t, kDxbcMaskX), ty = D::R(t, kDxbcMaskY);
  S txr = S::R(t, kDxbcSwizzleXXXX), tyr = S::R(t, kDxbcSwizzleYYYY);
  // The pixel's place in its 2x2 quad selects 2 bits of the dither pattern.
  in_position_used_ |= 0b0011;
  a_.EmitDestSrc(Op::kFToU, D::R(t, 0b0011), S::V(in_reg_ps_position_));
  a_.EmitDestSrcSrc(Op::kAnd, D::R(t, 0b0011), S::R(t), S::LU(1), false, 0b11);
  // The index is 2 * (y & 1) + (x & 1), doubled to a bit offset. Pixel (3, 5) has x 1 and y 1, so
  // index 3, offset 6, and takes bits 6 and 7 of the constant as its dither value from 0 to 3.
  a_.EmitDestSrcSrcSrc(Op::kIMAd, tx, tyr, S::LU(2), txr, false, 0b111);
  a_.EmitDestSrcSrc(Op::kIShL, tx, txr, S::LU(1), false, 0b11);
  a_.EmitDestSrcSrcSrc(Op::kUBfe, tx, S::LU(2), txr, SystemConstant(kSysAlphaToMask), false, 0b111);
  a_.EmitDestSrc(Op::kUToF, tx, txr, false, 1);
  st.conversion_instruction_count += 2;
  st.uint_instruction_count += 2;
  st.int_instruction_count += 2;
  // The sample code ORs its bits into t.y, so it has to start from zero.
  a_.EmitMov(ty, S::LU(0));

  // 2x surfaces have log2 (0, 1), 4x ones (1, 1).
  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysSampleCountLog2, 1), true);
  ++st.dynamic_flow_control_count;
  a_.EmitSingleSrc(Op::kIf, SystemConstant(kSysSampleCountLog2, 0), true);
  ++st.dynamic_flow_control_count;
  for (uint32_t s = 0; s < 4; ++s) EmitAlphaToCoverageSample(s, 4, t);
  a_.EmitElse();
  for (uint32_t s = 0; s < 2; ++s) EmitAlphaToCoverageSample(s, 2, t);
  a_.EmitEndIf();
  a_.EmitElse();
  EmitAlphaToCoverageSample(0, 1, t);
  a_.EmitEndIf();

  // With no sample left the pixel is discarded outright.
  a_.EmitSingleSrc(Op::kDiscard, tyr, false);
  if (EdramRovPath()) {
    // A dropped guest sample is neither covered nor has its deferred depth/stencil written.
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(t, kDxbcMaskY), S::LU(4), S::LU(4), tyr, tyr, false, 0b1111);
    a_.EmitDestSrcSrc(Op::kOr, ty, tyr, S::LU(~0xFFu), false, 0b11);
    a_.EmitDestSrcSrc(Op::kAnd, D::R(system_temp_edram_state_, kDxbcMaskX),
                      S::R(system_temp_edram_state_, kDxbcSwizzleXXXX), tyr, false, 0b11);
    st.uint_instruction_count += 3;
  } else {
    a_.EmitMov(D::OMask(), tyr);
  }
  FreeSystemTemps();
  a_.EmitEndIf();
}

// Needs the dither value as a float in temp.x and adds its sample's bit to temp.y; temp.z is
// scratch. The thresholds lie strictly between 0 and 1, so alpha 0 covers no sample and alpha 1
// covers them all.
void DxbcShaderTranslator::EmitAlphaToCoverageSample(uint32_t sample, uint32_t sample_count, uint32_t temp) {
  // Sample s of n passes when alpha reaches (4s + dither + 0.5) / 4n: the dither offset (0..3) of the pixel in
  // its quad spreads the thresholds of neighbouring pixels over the quarter steps between sample thresholds.
  D tz = D::R(temp, kDxbcMaskZ), ty = D::R(temp, kDxbcMaskY);
  S txr = S::R(temp, kDxbcSwizzleXXXX), tyr = S::R(temp, kDxbcSwizzleYYYY), tzr = S::R(temp, kDxbcSwizzleZZZZ);
  float scale = 1.0f / float(4 * sample_count);
  // For sample 2 of 4 with dither 1 the scale is 1/16, the constant part 8.5/16 and the dither
  // part 1/16, which makes a threshold of 0.59375.
  a_.EmitDestSrcSrcSrc(Op::kMAd, tz, txr, S::LF(scale), S::LF((4.0f * float(sample) + 0.5f) * scale));
  a_.EmitDestSrcSrc(Op::kGE, tz, S::R(system_temps_color_[0], kDxbcSwizzleWWWW), tzr);
  // The compare result is all ones or zero, so the AND leaves just this sample's bit or nothing.
  a_.EmitDestSrcSrc(Op::kAnd, tz, tzr, S::LU(1u << sample), false, 0b11);
  a_.EmitDestSrcSrc(Op::kOr, ty, tyr, tzr, false, 0b11);
  statistics_.float_instruction_count += 2;
  statistics_.uint_instruction_count += 2;
}

// Finishes each colour the shader writes and moves it to its output. The exponent bias comes
// first, since the gamma curve has to see the final linear value.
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
      // The gamma curve is defined on 0 to 1, so RGB is saturated before it. Alpha is left out of
      // both the saturation and the curve. The flag in t.x has been consumed by the if, which
      // frees t.x and t.y as scratch for the conversion.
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

// Writes a depth output only where the rasteriser's own depth will not do: when the shader
// computes depth, or when the value must be brought to 24-bit float precision. In the remaining
// case no output is emitted and the host keeps the interpolated depth.
void DxbcShaderTranslator::WriteHostDepth() {
  if (EdramRovPath()) {
    return;
  }
  bool shader_depth = shader_.writes_depth;
  DepthStencilMode mode = modification_.depth_stencil_mode();
  bool float24 = mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding;
  uint32_t d = system_temp_depth_stencil_;
  if (shader_depth) {
    // The halving depends on a flag read at run time. It applies to the depth the shader computed,
    // and it comes before the precision step below, which expects the halved range. The y
    // component of the register is scratch here.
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
  // Without a depth from the shader the rasterised one is converted, so the position input must be
  // declared as using z.
  if (!shader_depth) {
    in_position_used_ |= kDxbcMaskZ;
    value = S::V(in_reg_ps_position_, kDxbcSwizzleZZZZ);
  }
  // max returns its other operand for a NaN, so a NaN depth becomes 0 here. The upper limit keeps
  // the conversion from rounding up to 1.0, which has no code in the halved range.
  a_.EmitDestSrcSrc(Op::kMax, D::R(t, kDxbcMaskX), value, S::LF(0.0f));
  a_.EmitDestSrcSrc(Op::kMin, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LU(kFloat24HalvedMax));
  statistics_.float_instruction_count += 2;
  EmitFloat32To20e4(a_, {t, 0}, {t, 0}, {t, 1}, mode == DepthStencilMode::kFloat24Rounding, true);
  // Truncation can only lower a rasterised depth, which meets the promise of the less-or-equal
  // output and lets the host keep early depth rejection. Rounding can raise the value, and a depth
  // computed by the shader has no fixed relation to the rasterised one, so those cases need the
  // plain output.
  D out = (mode == DepthStencilMode::kFloat24Truncating && !shader_depth) ? D::ODepthLE() : D::ODepth();
  EmitFloat20e4To32(a_, out, {t, 0}, 0, {t, 0}, {t, 1}, true);
  FreeSystemTemps();
}

// ---- the ordered-access output merger -------------------------------------------------------------------------------
//
// With the EDRAM behind an ordered-access view the pixel shader merges its colours itself: for every target it
// writes, each covered sample's old value is loaded when blending or a keep mask needs it, blended, masked and
// stored. Formats, blending and masks are system constants, so every decision is a branch in the shader.

namespace {

// Source factors 1, destination factors 0, add: no blending.
constexpr uint32_t kEdramBlendNone = 0x00010001;

// The instruction forms of the merge, each counted in its class.
struct MergeEmitter {
  DxbcCodeWriter& a;
  DxbcStatistics& st;
  // The count follows the form used and not the opcode: signed adds, shifts and compares sent
  // through here are added to the unsigned total as well.
  void U2(Op o, const D& d, const S& x, const S& y) {
    a.EmitDestSrcSrc(o, d, x, y, false, 0b11);
    ++st.uint_instruction_count;
  }
  void F2(Op o, const D& d, const S& x, const S& y) {
    a.EmitDestSrcSrc(o, d, x, y);
    ++st.float_instruction_count;
  }
  void U3(Op o, const D& d, const S& x, const S& y, const S& z) {
    a.EmitDestSrcSrcSrc(o, d, x, y, z, false, 0b111);
    ++st.uint_instruction_count;
  }
  void MovC(const D& d, const S& c, const S& x, const S& y) {
    a.EmitDestSrcSrcSrc(Op::kMovC, d, c, x, y, false, 0b111);
    ++st.movc_instruction_count;
  }
  void If(const S& c, bool nonzero = true) {
    a.EmitSingleSrc(Op::kIf, c, nonzero);
    ++st.dynamic_flow_control_count;
  }
  // reg.mask clamped to [low, high].
  void Clamp(uint32_t reg, uint32_t mask, const S& low, const S& high) {
    // The lower bound is applied first, and since max returns its other operand for a NaN, a NaN
    // colour ends up at the low bound.
    F2(Op::kMax, D::R(reg, mask), S::R(reg), low);
    F2(Op::kMin, D::R(reg, mask), S::R(reg), high);
  }
};

}  // namespace

DxbcSrcOperand DxbcShaderTranslator::EdramUav() {
  // The index is chosen on the first call and then kept: 0 while shared memory has no view, else
  // 1. EmitMemoryExport claims 0 for shared memory, so calling this earlier in an exporting shader
  // would give both views the same index. The early depth test, which calls this, is ruled out for
  // such shaders.
  if (uav_index_edram_ == ~0u) uav_index_edram_ = uav_index_shared_memory_ == ~0u ? 0 : 1;
  return S::U(uav_index_edram_, 1);
}

// Fills the state register the merge lives on: x the covered guest samples, y the address of the
// depth sample 0, z and w the addresses of colour sample 0 for 32-bit and 64-bit formats.
// Addresses are in dwords. Only y receives its buffer's base here; z and w stay relative because
// each colour target adds its own base later.
void DxbcShaderTranslator::EmitEdramRovStart() {
  const uint32_t state = system_temp_edram_state_;
  const uint32_t sx = draw_resolution_scale_x_, sy = draw_resolution_scale_y_;
  const uint32_t tile_width = kEdramTileWidthSamples * sx, tile_height = kEdramTileHeightSamples * sy;
  const uint32_t tile_dwords = tile_width * tile_height;
  DxbcStatistics& st = statistics_;
  MergeEmitter e{a_, st};
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) { e.U2(o, d, x, y); };
  auto u3 = [&](Op o, const D& d, const S& x, const S& y, const S& z) { e.U3(o, d, x, y, z); };
  auto udiv = [&](const D& quotient, const D& remainder, const S& dividend, const S& divisor) {
    a_.EmitDestDestSrcSrc(Op::kUDiv, quotient, remainder, dividend, divisor, false, 0b11);
    ++st.uint_instruction_count;
  };
  auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
  const D sy_ = D::R(state, kDxbcMaskY), sz_ = D::R(state, kDxbcMaskZ), sw_ = D::R(state, kDxbcMaskW);

  uint32_t t = AllocateSystemTemps(0);
  // t.xy = the pixel's first sample in the (scaled) EDRAM sample grid: samples of a pixel are 1x1, 1 wide and
  // 2 high, or 2x2.
  in_position_used_ |= 0b0011;
  a_.EmitDestSrc(Op::kFToU, D::R(t, 0b0011), S::V(in_reg_ps_position_));
  ++st.conversion_instruction_count;
  // The pixel position is shifted by the log2 of the sample counts: 2x doubles y only, 4x doubles
  // both.
  u2(Op::kIShL, D::R(t, 0b0011), S::R(t), SystemConstant(kSysSampleCountLog2, 0, 2));
  // 64 bits per sample: tiles of tile_width / 2 two-dword columns, row pitch twice the 32-bit one.
  udiv(D::R(t, kDxbcMaskZ), D::R(t, kDxbcMaskW), r(t, 0), S::LU(tile_width / 2));
  // Taking 80-sample tiles at scale 1 and sample column 100: 100 / 40 is tile 2, remainder 20, so
  // w is two whole tiles plus 40 dwords.
  u2(Op::kIShL, sw_, r(t, 3), S::LU(1));
  u3(Op::kIMAd, sw_, r(t, 2), S::LU(tile_dwords), r(state, 3));
  // 32 bits: the tile column and the sample column inside it.
  udiv(D::R(t, kDxbcMaskZ), D::R(t, kDxbcMaskW), r(t, 0), S::LU(tile_width));
  // The same column 100 in 32 bits is tile 1, remainder 20, so z is one whole tile plus 20 dwords.
  u3(Op::kIMAd, sz_, r(t, 2), S::LU(tile_dwords), r(t, 3));
  // Depth tiles hold the two halves of each row exchanged against colour tiles.
  u2(Op::kIAdd, sy_, r(t, 3), S::LU(tile_width / 2));
  // Half a tile is added and the sum wrapped at the tile's width: column 20 of the 80 becomes 60,
  // and column 50 becomes 90 and so 10. The tile column itself does not change.
  udiv(D::Null(), sy_, r(state, 1), S::LU(tile_width));
  u3(Op::kIMAd, sy_, r(t, 2), S::LU(tile_dwords), r(state, 1));
  // The tile row and the sample row inside it, common to all three.
  udiv(D::R(t, kDxbcMaskX), D::R(t, kDxbcMaskY), r(t, 1), S::LU(tile_height));
  // A sample row inside a tile is tile_width dwords for all three layouts, as half as many columns
  // of twice the size fill the same row. That is why one product is added to y, z and w together,
  // while the tile row below counts double for w.
  u3(Op::kIMAd, D::R(t, kDxbcMaskY), r(t, 1), S::LU(tile_width), S::LU(0));
  u2(Op::kIAdd, D::R(state, 0b1110), S::R(state), r(t, 1));
  u3(Op::kIMAd, D::R(t, kDxbcMaskX), r(t, 0), SystemConstant(kSysEdram32bppTilePitchDwordsScaled), S::LU(0));
  u2(Op::kIAdd, D::R(state, 0b0110), S::R(state), r(t, 0));
  u3(Op::kIMAd, sw_, r(t, 0), S::LU(2), r(state, 3));
  // y = the depth buffer's sample 0, wrapped to the EDRAM.
  u2(Op::kIAdd, sy_, r(state, 1), SystemConstant(kSysEdramDepthBaseDwordsScaled));
  // The division is used for its remainder, so a depth buffer that runs past the end of the EDRAM
  // continues at its start.
  udiv(D::Null(), sy_, r(state, 1), S::LU(kEdramTileCount * tile_dwords));

  // x = the guest samples covered: host 4x samples are numbered row-major, guest ones column-major (bits 1 and 2
  // exchanged); a guest 2x pixel is the host's samples 0 and 3 (its top and bottom ones).
  in_coverage_used_ = true;
  S coverage = S::Indexed(DxbcOperandType::kInputCoverageMask, 0, {}, {}, {}, kDxbcSwizzleXXXX);
  u2(Op::kUShR, D::R(t, 0b0111), coverage, S::LU(1, 2, 3, 0));
  // Host sample 1 is inserted at bit 2 and host sample 2 at bit 1, so host mask 0b0010 becomes
  // guest mask 0b0100. For 2x, host sample 3 is inserted at bit 1, and the leftover host bits
  // above it are removed by the sample-count mask further down.
  a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(t, kDxbcMaskX), S::LU(1), S::LU(2), r(t, 0), coverage, false, 0b1111);
  a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(t, kDxbcMaskX), S::LU(1), S::LU(1), r(t, 1), r(t, 0), false, 0b1111);
  a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(t, kDxbcMaskZ), S::LU(1), S::LU(1), r(t, 2), coverage, false, 0b1111);
  st.uint_instruction_count += 3;
  a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(state, kDxbcMaskX), SystemConstant(kSysSampleCountLog2, 0), r(t, 0),
                       r(t, 2), false, 0b111);
  ++st.movc_instruction_count;
  // Only the samples the surface has: (1 << (1 << (log2 x + log2 y))) - 1.
  u2(Op::kIAdd, D::R(t, kDxbcMaskX), SystemConstant(kSysSampleCountLog2, 0), SystemConstant(kSysSampleCountLog2, 1));
  // The double shift gives 1 for 1x, 3 for 2x and 15 for 4x. The final AND also leaves bits 4 and
  // up at zero, so the deferred-write and colour-written flags start out clear.
  u2(Op::kIShL, D::R(t, kDxbcMaskX), S::LU(1), r(t, 0));
  u2(Op::kIShL, D::R(t, kDxbcMaskX), S::LU(1), r(t, 0));
  u2(Op::kIAdd, D::R(t, kDxbcMaskX), r(t, 0), S::LI(-1));
  u2(Op::kAnd, D::R(state, kDxbcMaskX), r(state, 0), r(t, 0));
  FreeSystemTemps();
}

// True when nothing in the shader body can change the depth or must run before the test.
// EmitEdramDepthStencilTest and EmitEdramColorMerge both ask this, so they agree on whether
// changed depth words are stored at once or held back; the two must not be given different
// conditions.
bool DxbcShaderTranslator::EdramDepthStencilTestEarly() const {
  return !is_depth_only_pixel_shader_ && !shader_.writes_depth && !shader_.kills_pixels &&
         !shader_.memexport_eM_written;
}

// Computes the depth at each of the four guest samples into the four components of the depth
// register, from the depth at the pixel centre, its slopes and the polygon offset of the facing
// side. At 4x, sample 2 gets z + offset + 0.375 * dz/dx - 0.125 * dz/dy. Nothing is clamped here;
// the test saturates the value when it encodes it.
void DxbcShaderTranslator::EmitEdramSampleDepths() {
  const uint32_t ds = system_temp_depth_stencil_;
  DxbcStatistics& st = statistics_;
  MergeEmitter e{a_, st};
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) { e.F2(o, d, x, y); };
  auto movc = [&](const D& d, const S& c, const S& x, const S& y) {
    a_.EmitDestSrcSrcSrc(Op::kMovC, d, c, x, y, false, 0b001);
    ++st.movc_instruction_count;
  };
  auto mad = [&](const D& d, const S& x, const S& y, const S& z) {
    a_.EmitDestSrcSrcSrc(Op::kMAd, d, x, y, z);
    ++st.float_instruction_count;
  };
  auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
  in_position_used_ |= kDxbcMaskZ;
  in_front_face_used_ = true;
  S z = S::V(in_reg_ps_position_, kDxbcSwizzleZZZZ);
  S front = S::V(in_reg_ps_front_face_sample_index_, kDxbcSwizzleXXXX);
  uint32_t t = AllocateSystemTemps(0), o = AllocateSystemTemps(0);
  // Taken here, before any divergent control flow.
  a_.EmitDestSrc(Op::kDerivRtxCoarse, D::R(t, kDxbcMaskX), z);
  a_.EmitDestSrc(Op::kDerivRtyCoarse, D::R(t, kDxbcMaskY), z);
  st.float_instruction_count += 2;
  // Polygon offset of the face: scale x the larger slope + offset in units of 2^-24.
  f2(Op::kMax, D::R(t, kDxbcMaskZ), r(t, 0).Abs(), r(t, 1).Abs());
  movc(D::R(t, kDxbcMaskW), front, SystemConstant(kSysEdramPolyOffsetFront, 0), SystemConstant(kSysEdramPolyOffsetBack, 0));
  f2(Op::kMul, D::R(t, kDxbcMaskZ), r(t, 2), r(t, 3));
  movc(D::R(t, kDxbcMaskW), front, SystemConstant(kSysEdramPolyOffsetFront, 1), SystemConstant(kSysEdramPolyOffsetBack, 1));
  mad(D::R(t, kDxbcMaskZ), r(t, 3), S::LF(1.0f / 16777216.0f), r(t, 2));
  f2(Op::kAdd, D::R(t, kDxbcMaskZ), r(t, 2), z);
  // Guest sample offsets from the pixel centre (host 4x positions; 2x on host samples 0 and 3; 1x the centre).
  S log2_x = SystemConstant(kSysSampleCountLog2, 0), log2_y = SystemConstant(kSysSampleCountLog2, 1);
  // The lists are in guest sample order, so the second and third entries are host samples 2 and 1.
  // The second select replaces them with zeros at 1x, where the depth at the centre is used as it
  // is.
  movc(D::R(o), log2_x, S::LF(-0.125f, -0.375f, 0.375f, 0.125f), S::LF(-0.125f, 0.125f, 0.0f, 0.0f));
  movc(D::R(o), log2_y, S::R(o), S::LF(0.0f));
  mad(D::R(ds), r(t, 0), S::R(o), r(t, 2));
  movc(D::R(o), log2_x, S::LF(-0.375f, 0.125f, -0.125f, 0.375f), S::LF(-0.375f, 0.375f, 0.0f, 0.0f));
  movc(D::R(o), log2_y, S::R(o), S::LF(0.0f));
  mad(D::R(ds), r(t, 1), S::R(o), S::R(ds));
  FreeSystemTemps(2);
}

// Tests each covered sample against the old depth and stencil word, builds the new word, and
// removes failed samples from the coverage in state.x. It expects state.y at sample 0 and brings
// it back there, so the deferred writes can walk the samples again.
void DxbcShaderTranslator::EmitEdramDepthStencilTest() {
  const uint32_t state = system_temp_edram_state_, ds = system_temp_depth_stencil_;
  const int32_t row = int32_t(kEdramTileWidthSamples * draw_resolution_scale_x_);
  const bool early = EdramDepthStencilTestEarly();
  DxbcStatistics& st = statistics_;
  MergeEmitter e{a_, st};
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) { e.U2(o, d, x, y); };
  auto u3 = [&](Op o, const D& d, const S& x, const S& y, const S& z) { e.U3(o, d, x, y, z); };
  auto movc = [&](const D& d, const S& c, const S& x, const S& y) { e.MovC(d, c, x, y); };
  auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
  auto d = [](uint32_t reg, uint32_t component) { return D::R(reg, 1u << component); };
  S flags = SystemConstant(kSysFlags);
  S uav = EdramUav();
  const uint32_t u = uav_index_edram_;
  in_front_face_used_ = true;
  S front = S::V(in_reg_ps_front_face_sample_index_, kDxbcSwizzleXXXX);

  // t: x scratch, y old word, z new word; z2: x old depth, y pass, z, w scratch; k: the face's stencil reference,
  // read mask, write mask, function and operations; v: stencil scratch.
  uint32_t t = AllocateSystemTemps(0), z2 = AllocateSystemTemps(0), k = AllocateSystemTemps(0),
           v = AllocateSystemTemps(0);
  u2(Op::kAnd, d(t, 0), flags, S::LU(kSysFlagEdramDepthStencil));
  e.If(r(t, 0));
  // The front or back set of stencil settings is picked once, before the loop, as it is the same
  // for every sample of the pixel.
  movc(D::R(k), front, SystemConstant(kSysEdramStencil, 0, 4), SystemConstant(kSysEdramStencil, 4, 4));
  for (uint32_t s = 0; s < 4; ++s) {
    u2(Op::kAnd, d(t, 0), r(state, 0), S::LU(1u << s));
    e.If(r(t, 0));
    a_.EmitLdUavTyped(d(t, 1), r(state, 1), 1, uav.Select(0));
    // The new depth code: 20e4 or 24-bit unorm of the saturated depth.
    a_.EmitMov(d(z2, 0), r(ds, shader_.writes_depth ? 0 : s), true);
    u2(Op::kAnd, d(z2, 1), flags, S::LU(kSysFlagDepthFloat24));
    e.If(r(z2, 1));
    EmitFloat32To20e4(a_, {t, 2}, {z2, 0}, {z2, 1}, modification_.depth_stencil_mode() !=
                      DepthStencilMode::kFloat24Truncating, false);
    a_.EmitElse();
    EmitFloatToUnorm24(a_, {t, 2}, {z2, 0}, {z2, 1});
    a_.EmitEndIf();
    // Depth: the function's less, equal and greater bits against the old code.
    u2(Op::kUShR, d(z2, 0), r(t, 1), S::LU(8));
    u2(Op::kULT, d(z2, 1), r(t, 2), r(z2, 0));
    u2(Op::kIEq, d(z2, 2), r(t, 2), r(z2, 0));
    u2(Op::kULT, d(z2, 3), r(z2, 0), r(t, 2));
    // The three compare masks shrink to 1, 2 and 4, the same weights the depth function uses. With
    // function 3 and equal codes the result is 2 & 3 = 2, a pass; with a greater new depth it is 4
    // & 3 = 0, a fail.
    u2(Op::kAnd, D::R(z2, 0b1110), S::R(z2), S::LU(0, 1, 2, 4));
    u2(Op::kOr, d(z2, 1), r(z2, 1), r(z2, 2));
    u2(Op::kOr, d(z2, 1), r(z2, 1), r(z2, 3));
    u3(Op::kUBfe, d(z2, 2), S::LU(3), S::LU(kSysFlagDepthFunctionShift), flags);
    u2(Op::kAnd, d(z2, 1), r(z2, 1), r(z2, 2));
    u2(Op::kINE, d(z2, 1), r(z2, 1), S::LU(0));
    // Stencil: (reference & mask) by the function against (old & mask); the operation of the outcome.
    u2(Op::kAnd, d(v, 3), r(t, 1), S::LU(0xFF));
    u2(Op::kAnd, d(z2, 2), flags, S::LU(kSysFlagStencilTest));
    e.If(r(z2, 2));
    u2(Op::kAnd, d(v, 0), r(k, 0), r(k, 1));
    u2(Op::kAnd, d(v, 1), r(v, 3), r(k, 1));
    u2(Op::kULT, d(v, 2), r(v, 0), r(v, 1));
    u2(Op::kIEq, d(z2, 3), r(v, 0), r(v, 1));
    // This result replaces the masked reference in v.x, so it has to come after the less and equal
    // compares that still read it.
    u2(Op::kULT, d(v, 0), r(v, 1), r(v, 0));
    u2(Op::kAnd, d(v, 2), r(v, 2), S::LU(1));
    u2(Op::kAnd, d(z2, 3), r(z2, 3), S::LU(2));
    u2(Op::kAnd, d(v, 0), r(v, 0), S::LU(4));
    u2(Op::kOr, d(v, 0), r(v, 0), r(v, 2));
    u2(Op::kOr, d(v, 0), r(v, 0), r(z2, 3));
    u2(Op::kAnd, d(v, 0), r(v, 0), r(k, 3));
    u2(Op::kINE, d(v, 0), r(v, 0), S::LU(0));
    // Operations: bits 3-5 on a stencil fail, 6-8 on a pass of both, 9-11 on a depth fail.
    movc(d(v, 1), r(z2, 1), S::LU(6), S::LU(9));
    movc(d(v, 1), r(v, 0), r(v, 1), S::LU(3));
    u3(Op::kUBfe, d(v, 1), S::LU(3), r(v, 1), r(k, 3));
    a_.EmitSingleSrc(Op::kSwitch, r(v, 1));
    ++st.dynamic_flow_control_count;
    auto op_case = [&](uint32_t value, auto&& body) {
      a_.EmitSingleSrc(Op::kCase, S::LU(value));
      body();
      a_.EmitBreak();
    };
    op_case(0, [&] { a_.EmitMov(d(v, 2), r(v, 3)); });
    op_case(1, [&] { a_.EmitMov(d(v, 2), S::LU(0)); });
    op_case(2, [&] { a_.EmitMov(d(v, 2), r(k, 0)); });
    op_case(3, [&] {
      u2(Op::kIAdd, d(v, 2), r(v, 3), S::LU(1));
      u2(Op::kUMin, d(v, 2), r(v, 2), S::LU(255));
    });
    // The decrement of 0 gives -1, which the signed maximum brings back to 0; an unsigned one
    // would see a huge number. The two wrapping operations further on have no limit and rely on
    // the write mask to cut the result to 8 bits, so 255 + 1 becomes 0 and 0 - 1 becomes 255.
    op_case(4, [&] {
      u2(Op::kIAdd, d(v, 2), r(v, 3), S::LI(-1));
      u2(Op::kIMax, d(v, 2), r(v, 2), S::LI(0));
    });
    op_case(5, [&] { u2(Op::kXOr, d(v, 2), r(v, 3), S::LU(0xFF)); });
    op_case(6, [&] { u2(Op::kIAdd, d(v, 2), r(v, 3), S::LU(1)); });
    op_case(7, [&] { u2(Op::kIAdd, d(v, 2), r(v, 3), S::LI(-1)); });
    a_.EmitEndSwitch();
    // Only the write mask's bits change.
    u2(Op::kXOr, d(z2, 3), r(k, 2), S::LU(0xFF));
    u2(Op::kAnd, d(v, 3), r(v, 3), r(z2, 3));
    u2(Op::kAnd, d(v, 2), r(v, 2), r(k, 2));
    u2(Op::kOr, d(v, 3), r(v, 2), r(v, 3));
    // With the stencil test off this block is skipped: z2.y stays the depth result alone and v.w
    // stays the old stencil.
    u2(Op::kAnd, d(z2, 1), r(z2, 1), r(v, 0));
    a_.EmitEndIf();
    // The depth written on a pass with writes on, else the old one; the stencil (changed or not) below it.
    u2(Op::kAnd, d(z2, 2), flags, S::LU(kSysFlagDepthWrite));
    movc(d(z2, 2), r(z2, 1), r(z2, 2), S::LU(0));
    // A failed sample, or one with depth writes off, keeps its old depth code, yet its stencil
    // part may still have changed. The word is therefore rebuilt on both outcomes.
    movc(d(t, 2), r(z2, 2), r(t, 2), r(z2, 0));
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, d(t, 2), S::LU(24), S::LU(8), r(t, 2), r(v, 3), false, 0b1111);
    ++st.uint_instruction_count;
    // A failed sample is no longer covered.
    u2(Op::kAnd, d(t, 0), r(state, 0), S::LU(~(1u << s)));
    movc(d(state, 0), r(z2, 1), r(state, 0), r(t, 0));
    // The new word, when it differs: stored now, or kept for the merge when the shader may still drop the pixel.
    u2(Op::kINE, d(t, 0), r(t, 2), r(t, 1));
    e.If(r(t, 0));
    if (early) {
      // The word takes the place of the sample's depth, which was read at the start of this pass
      // and is not needed again. Bits 4 to 7 mark such pending words apart from the coverage bits,
      // since a failed sample is uncovered but may still need its write.
      a_.EmitMov(d(ds, s), r(t, 2));
      u2(Op::kOr, d(state, 0), r(state, 0), S::LU(16u << s));
    } else {
      a_.EmitStoreUavTyped(D::U(u, 1), r(state, 1), 1, r(t, 2));
    }
    a_.EmitEndIf();
    a_.EmitEndIf();
    // Samples run down the first column and then down the second. With a row of 80 the steps are
    // +80, -79, +80 and -81, which add up to 0. The step is outside the sample's own block so that
    // an uncovered sample also moves the address on.
    u2(Op::kIAdd, d(state, 1), r(state, 1), S::LI(s == 1 ? 1 - row : s == 3 ? -1 - row : row));
  }
  a_.EmitEndIf();
  FreeSystemTemps(4);
}

// Stores the words held back by the early test for samples whose pending bit survived the shader
// and the alpha steps. It uses t1.x as scratch and walks state.y from sample 0 to sample 3 without
// going back, so the depth address is spent afterwards.
void DxbcShaderTranslator::EmitEdramDeferredDepthStencilWrites(uint32_t t1) {
  const uint32_t state = system_temp_edram_state_;
  const uint32_t row = 80 * draw_resolution_scale_x_;
  DxbcStatistics& st = statistics_;
  EdramUav();
  for (uint32_t s = 0; s < 4; ++s) {
    a_.EmitDestSrcSrc(Op::kAnd, D::R(t1, kDxbcMaskX), S::R(state, kDxbcSwizzleXXXX), S::LU(16u << s), false, 0b11);
    a_.EmitSingleSrc(Op::kIf, S::R(t1, kDxbcSwizzleXXXX), true);
    a_.EmitStoreUavTyped(D::U(uav_index_edram_, 1), S::R(state, kDxbcSwizzleYYYY), 1,
                         S::R(system_temp_depth_stencil_, DxbcSwizzleReplicate(s)));
    a_.EmitEndIf();
    ++st.uint_instruction_count;
    ++st.dynamic_flow_control_count;
    if (s == 3) break;
    a_.EmitDestSrcSrc(Op::kIAdd, D::R(state, kDxbcMaskY), S::R(state, kDxbcSwizzleYYYY),
                      s == 1 ? S::LI(1 - int32_t(row)) : S::LI(int32_t(row)), false, 0b11);
    ++st.int_instruction_count;
  }
}

// Settles depth and stencil first, then merges every written colour target sample by sample. t1 is
// shared throughout: xy hold the packed new colour, zw the old value or scratch.
void DxbcShaderTranslator::EmitEdramColorMerge() {
  const uint32_t state = system_temp_edram_state_;
  const uint32_t sx = draw_resolution_scale_x_, sy = draw_resolution_scale_y_;
  const int32_t row = int32_t(80 * sx);
  DxbcStatistics& st = statistics_;
  S uav = EdramUav();
  const uint32_t u = uav_index_edram_;
  S sx_ = S::R(state, kDxbcSwizzleXXXX), sy_ = S::R(state, kDxbcSwizzleYYYY);
  MergeEmitter e{a_, st};
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) { e.U2(o, d, x, y); };
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) { e.F2(o, d, x, y); };
  auto if_nz = [&](const S& c) { e.If(c); };
  // A system constant read with a swizzle of its dwords from `dword` on (lane k reads dword + swizzle lane k).
  auto sys = [&](SystemConstantId id, uint32_t dword, uint32_t swizzle) {
    // The constant may start in the middle of a register, so the wanted lanes are shifted by its
    // first component. For a start at z, the swizzle (0, 1, 0, 1) reads z, w, z, w. The limit of 3
    // means a read cannot go on into the next register.
    S base = SystemConstant(id, dword);
    uint32_t first = base.swizzle & 3, out = 0;
    for (uint32_t k = 0; k < 4; ++k) out |= std::min(first + ((swizzle >> (2 * k)) & 3), 3u) << (2 * k);
    return base.Swizzle(out);
  };
  auto clamp = [&](uint32_t reg, uint32_t mask, uint32_t rt, bool alpha) {
    // [clamp.x, clamp.z] for RGB, [clamp.y, clamp.w] for alpha.
    e.Clamp(reg, mask, SystemConstant(kSysEdramRTClamp, rt * 4 + (alpha ? 1 : 0)),
            SystemConstant(kSysEdramRTClamp, rt * 4 + (alpha ? 3 : 2)));
  };

  uint32_t t1 = AllocateSystemTemps(0);
  S t1x = S::R(t1, kDxbcSwizzleXXXX), t1y = S::R(t1, kDxbcSwizzleYYYY), t1z = S::R(t1, kDxbcSwizzleZZZZ),
    t1w = S::R(t1, kDxbcSwizzleWWWW);

  // 1. Depth and stencil: written now when the test at the start deferred them, else the test now.
  if (EdramDepthStencilTestEarly()) {
    EmitEdramDeferredDepthStencilWrites(t1);
  } else {
    EmitEdramDepthStencilTest();
  }
  if (is_depth_only_pixel_shader_) {
    FreeSystemTemps();
    return;
  }
  // 2. Nothing left covered: done.
  u2(Op::kAnd, D::R(t1, kDxbcMaskX), sx_, S::LU(15));
  // Returns when the coverage is zero. The depth and stencil stores have to be emitted before it,
  // because a pixel with all samples failed may still have changed its stencil.
  a_.EmitSingleSrc(Op::kRetC, t1x, false);
  ++st.dynamic_flow_control_count;

  for (uint32_t i = 0; i < 4; ++i) {
    if (!((shader_.color_targets_written >> i) & 1)) continue;
    const uint32_t color = system_temps_color_[i];
    S flags = SystemConstant(kSysEdramRTFormatFlags, i);
    S blend = SystemConstant(kSysEdramRTBlendFactorsOps, i);
    S keep_x = SystemConstant(kSysEdramRTKeepMask, 2 * i), keep_y = SystemConstant(kSysEdramRTKeepMask, 2 * i + 1);
    S keep_xyxy = sys(kSysEdramRTKeepMask, 2 * i, DxbcSwizzle(0, 1, 0, 1));
    // 3.1 Skipped when every bit is kept or the shader did not write the colour.
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), keep_x, keep_y);
    a_.EmitDestSrc(Op::kNot, D::R(t1, kDxbcMaskX), t1x, false, 1);
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskX), t1x, sx_, S::LU(0), false, 0b111);
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), t1x, S::LU(256u << i));
    st.uint_instruction_count += 1;
    ++st.movc_instruction_count;
    if_nz(t1x);
    // 3.2 The exponent bias.
    f2(Op::kMul, D::R(color), S::R(color), SystemConstant(kSysColorExpBias, i));
    // 3.3 The address of sample 0 in this target.
    u2(Op::kAnd, D::R(state, kDxbcMaskY), flags, S::LU(0x10));
    // The depth address in state.y is overwritten from here on, which is why depth had to be
    // finished first. Flag 0x10 marks the 64-bit formats. state.z and state.w are left as they
    // are, so the next target can start from them again.
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(state, kDxbcMaskY), sy_, S::R(state, kDxbcSwizzleWWWW),
                         S::R(state, kDxbcSwizzleZZZZ), false, 0b111);
    a_.EmitDestSrcSrc(Op::kIAdd, D::R(state, kDxbcMaskY), sy_, SystemConstant(kSysEdramRTBaseDwordsScaled, i), false,
                      0b11);
    // Here too the remainder wraps an address that runs past the end of the EDRAM.
    a_.EmitDestDestSrcSrc(Op::kUDiv, D::Null(), D::R(state, kDxbcMaskY), sy_, S::LU(0x280000u * sx * sy), false,
                          0b11);
    ++st.movc_instruction_count;
    ++st.int_instruction_count;
    ++st.uint_instruction_count;
    // 3.4 Packed in advance when nothing is blended.
    a_.EmitDestSrcSrc(Op::kIEq, D::R(t1, kDxbcMaskX), blend, S::LU(kEdramBlendNone), false, 0b11);
    ++st.int_instruction_count;
    if_nz(t1x);
    e.Clamp(color, kDxbcMaskAll, sys(kSysEdramRTClamp, i * 4, DxbcSwizzle(0, 0, 0, 1)),
            sys(kSysEdramRTClamp, i * 4 + 2, DxbcSwizzle(0, 0, 0, 1)));
    {
      uint32_t scratch = AllocateSystemTemps(0, 2);
      EmitEdramColorPack(a_, flags, color, t1, 0, scratch, scratch + 1);
      FreeSystemTemps(2);
    }
    a_.EmitElse();
    for (uint32_t alpha = 0; alpha < 2; ++alpha) {
      u2(Op::kAnd, D::R(t1, kDxbcMaskX), flags, S::LU(alpha ? 0x40u : 0x20u));
      if_nz(t1x);
      clamp(color, alpha ? kDxbcMaskW : 0b0111u, i, alpha != 0);
      a_.EmitEndIf();
    }
    a_.EmitMov(D::R(t1, 0b0011), S::LU(0));
    a_.EmitEndIf();

    // 3.5 Each sample.
    for (uint32_t s = 0; s < 4; ++s) {
      u2(Op::kAnd, D::R(t1, kDxbcMaskZ), sx_, S::LU(1u << s));
      if_nz(t1z);
      u2(Op::kOr, D::R(t1, kDxbcMaskZ), keep_x, keep_y);
      // Decides whether the old value is needed. A single kept bit makes the select yield 0, which
      // differs from the no-blend code and so forces the load. With nothing kept the blend code
      // itself is compared, and the no-blend code leads straight to the store.
      a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskZ), t1z, S::LU(0), blend, false, 0b111);
      a_.EmitDestSrcSrc(Op::kINE, D::R(t1, kDxbcMaskZ), t1z, S::LU(kEdramBlendNone), false, 0b11);
      ++st.movc_instruction_count;
      ++st.int_instruction_count;
      if_nz(t1z);
      // The old value.
      a_.EmitLdUavTyped(D::R(t1, kDxbcMaskZ), sy_, 1, uav.Select(0));
      u2(Op::kAnd, D::R(t1, kDxbcMaskW), flags, S::LU(0x10));
      if_nz(t1w);
      a_.EmitDestSrcSrc(Op::kIAdd, D::R(t1, kDxbcMaskW), sy_, S::LI(1), false, 0b11);
      ++st.int_instruction_count;
      a_.EmitLdUavTyped(D::R(t1, kDxbcMaskW), t1w, 1, uav.Select(0));
      a_.EmitElse();
      a_.EmitMov(D::R(t1, kDxbcMaskW), S::LU(0));
      a_.EmitEndIf();
      uint32_t t2 = AllocateSystemTemps(0);
      a_.EmitDestSrcSrc(Op::kINE, D::R(t2, kDxbcMaskX), blend, S::LU(kEdramBlendNone), false, 0b11);
      ++st.int_instruction_count;
      if_nz(S::R(t2, kDxbcSwizzleXXXX));
      // The unpacking may use t1.xy as scratch because on the blending path they hold nothing yet;
      // the pack after the blend fills them for this sample.
      EmitEdramColorUnpack(a_, flags, t1, 2, t2, {t1, 0}, {t1, 1});
      EmitEdramBlend(i, color, t1, t2);
      {
        uint32_t scratch = AllocateSystemTemps(0, 2);
        EmitEdramColorPack(a_, flags, t2, t1, 0, scratch, scratch + 1);
        FreeSystemTemps(2);
      }
      a_.EmitEndIf();
      // The keep mask.
      u2(Op::kAnd, D::R(t1, 0b1100), S::R(t1, DxbcSwizzle(2, 3, 2, 3)), keep_xyxy);
      a_.EmitDestSrc(Op::kNot, D::R(t2, 0b0011), keep_xyxy, false, 1);
      u2(Op::kAnd, D::R(t1, 0b0011), S::R(t1, DxbcSwizzle(0, 1, 0, 1)), S::R(t2, DxbcSwizzle(0, 1, 0, 1)));
      u2(Op::kOr, D::R(t1, 0b0011), S::R(t1, DxbcSwizzle(0, 1, 0, 1)), S::R(t1, DxbcSwizzle(2, 3, 2, 3)));
      ++st.uint_instruction_count;
      FreeSystemTemps();
      a_.EmitEndIf();
      // The store: one dword, or two for 64-bit formats.
      a_.EmitStoreUavTyped(D::U(u, 1), sy_, 1, t1x);
      u2(Op::kAnd, D::R(t1, kDxbcMaskZ), flags, S::LU(0x10));
      if_nz(t1z);
      a_.EmitDestSrcSrc(Op::kIAdd, D::R(t1, kDxbcMaskZ), sy_, S::LI(1), false, 0b11);
      ++st.int_instruction_count;
      a_.EmitStoreUavTyped(D::U(u, 1), t1z, 1, t1y);
      a_.EmitEndIf();
      a_.EmitEndIf();
      // The next sample's address.
      if (s == 0 || s == 2) {
        // With a row of 80 the samples lie at 0, 80, 1 and 81 in a 32-bit format and at 0, 80, 2
        // and 82 in a 64-bit one, where the second column is two dwords on. The step is emitted
        // after the sample's block ends, so skipped samples advance the address too.
        a_.EmitDestSrcSrc(Op::kIAdd, D::R(state, kDxbcMaskY), sy_, S::LI(row), false, 0b11);
        ++st.int_instruction_count;
      } else if (s == 1) {
        u2(Op::kAnd, D::R(t1, kDxbcMaskZ), flags, S::LU(0x10));
        a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskZ), t1z, S::LI(2 - row), S::LI(1 - row), false, 0b111);
        a_.EmitDestSrcSrc(Op::kIAdd, D::R(state, kDxbcMaskY), sy_, t1z, false, 0b11);
        ++st.movc_instruction_count;
        ++st.int_instruction_count;
      }
    }
    a_.EmitEndIf();
  }
  FreeSystemTemps();
}

// Blends the source colour with the old colour in t2 and leaves the result in t2. The blend word
// holds the source factor in bits 0 to 4, the operation in 5 to 7 and the destination factor in 8
// to 12, and the same layout for alpha 16 bits higher. t1.xy are scratch, while t1.zw, the old
// packed words, must survive for the keep mask.
void DxbcShaderTranslator::EmitEdramBlend(uint32_t rt, uint32_t color, uint32_t t1, uint32_t t2) {
  DxbcStatistics& st = statistics_;
  S flags = SystemConstant(kSysEdramRTFormatFlags, rt);
  S blend = SystemConstant(kSysEdramRTBlendFactorsOps, rt);
  S k = SystemConstant(kSysEdramBlendConstant, 0, 4);
  const uint32_t clamp_base = rt * 4;
  S t1x = S::R(t1, kDxbcSwizzleXXXX), t1y = S::R(t1, kDxbcSwizzleYYYY);
  MergeEmitter e{a_, st};
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) { e.U2(o, d, x, y); };
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) { e.F2(o, d, x, y); };
  auto if_nz = [&](const S& c, bool nonzero = true) { e.If(c, nonzero); };
  auto clamp = [&](uint32_t reg, uint32_t mask, bool alpha) {
    e.Clamp(reg, mask, SystemConstant(kSysEdramRTClamp, clamp_base + (alpha ? 1 : 0)),
            SystemConstant(kSysEdramRTClamp, clamp_base + (alpha ? 3 : 2)));
  };
  auto factor_switch = [&](const S& selector, auto&& cases) {
    a_.EmitSingleSrc(Op::kSwitch, selector);
    ++st.dynamic_flow_control_count;
    cases();
    a_.EmitEndSwitch();
  };
  auto ubfe = [&](const D& d, uint32_t width, uint32_t offset) {
    a_.EmitDestSrcSrcSrc(Op::kUBfe, d, S::LU(width), S::LU(offset), blend, false, 0b111);
    ++st.uint_instruction_count;
  };

  // Colour.
  u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x40));
  if_nz(t1x, false);
  {
    uint32_t t3 = AllocateSystemTemps(0);
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(31));
    // A zero factor skips the multiplication and yields an exact 0; multiplying an infinite or NaN
    // colour by 0 would give NaN.
    if_nz(t1x);
    factor_switch(t1x, [&] { EmitColorBlendFactorCases(a_, color, t2, t3, k); });
    // t1.x changes from the factor number to the clamp flag here, after the switch has used it.
    // The flag then serves both the factor and the product.
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), flags, S::LU(0x20));
    if_nz(t1x);
    clamp(t3, 0b0111, false);
    a_.EmitEndIf();
    f2(Op::kMul, D::R(t3, 0b0111), S::R(color), S::R(t3));
    if_nz(t1x);
    clamp(t3, 0b0111, false);
    a_.EmitEndIf();
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x80));
    // The sign is applied after the clamp, since a range that starts at 0 would wipe out a negated
    // product. This bit negates the source and bit 0x20 below negates the destination. With a
    // source term of 0.3 and a destination term of 0.5, operation 4 gives 0.2 and operation 1
    // gives -0.2 before the final clamp.
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t3, 0b0111), t1x, -S::R(t3), S::R(t3), false, 0b001);
    ++st.movc_instruction_count;
    a_.EmitElse();
    a_.EmitMov(D::R(t3, 0b0111), S::LF(0.0f));
    a_.EmitEndIf();

    ubfe(D::R(t1, kDxbcMaskX), 5, 8);
    if_nz(t1x);
    {
      uint32_t t4 = AllocateSystemTemps(0);
      // The factor is computed into its own register while t2 still holds the old colour, which
      // the next multiplication overwrites.
      factor_switch(t1x, [&] { EmitColorBlendFactorCases(a_, color, t2, t4, k); });
      u2(Op::kAnd, D::R(t1, kDxbcMaskX), flags, S::LU(0x20));
      if_nz(t1x);
      clamp(t4, 0b0111, false);
      a_.EmitEndIf();
      f2(Op::kMul, D::R(t2, 0b0111), S::R(t2), S::R(t4));
      FreeSystemTemps();
    }
    if_nz(t1x);
    clamp(t2, 0b0111, false);
    a_.EmitEndIf();
    u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x20));
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskX), t1x, S::LF(-1.0f), S::LF(1.0f), false, 0b001);
    a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(t2, 0b0111), S::R(t2), t1x, S::R(t3));
    ++st.movc_instruction_count;
    ++st.float_instruction_count;
    a_.EmitElse();
    a_.EmitMov(D::R(t2, 0b0111), S::R(t3));
    a_.EmitEndIf();
    FreeSystemTemps();
    // The sum is clamped whatever the format flags say, so that it fits the range the packing
    // expects. The minimum and maximum below have no such clamp.
    clamp(t2, 0b0111, false);
  }
  a_.EmitElse();
  // Bit 0x20 has a second meaning in this branch: set for maximum, clear for minimum.
  u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x20));
  if_nz(t1x);
  f2(Op::kMax, D::R(t2, 0b0111), S::R(color), S::R(t2));
  a_.EmitElse();
  f2(Op::kMin, D::R(t2, 0b0111), S::R(color), S::R(t2));
  a_.EmitEndIf();
  a_.EmitEndIf();

  // Alpha.
  u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x400000));
  if_nz(t1x, false);
  // From here on t1.x carries the source term of alpha, while t1.y is first the clamp flag and
  // then the sign bit.
  ubfe(D::R(t1, kDxbcMaskX), 5, 16);
  if_nz(t1x);
  factor_switch(t1x, [&] { EmitAlphaBlendFactorCases(a_, color, t2, {t1, 0}, k); });
  u2(Op::kAnd, D::R(t1, kDxbcMaskY), flags, S::LU(0x40));
  if_nz(t1y);
  clamp(t1, kDxbcMaskX, true);
  a_.EmitEndIf();
  f2(Op::kMul, D::R(t1, kDxbcMaskX), S::R(color, kDxbcSwizzleWWWW), t1x);
  if_nz(t1y);
  clamp(t1, kDxbcMaskX, true);
  a_.EmitEndIf();
  u2(Op::kAnd, D::R(t1, kDxbcMaskY), blend, S::LU(0x800000));
  a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskX), t1y, -t1x, t1x, false, 0b001);
  ++st.movc_instruction_count;
  a_.EmitElse();
  a_.EmitMov(D::R(t1, kDxbcMaskX), S::LF(0.0f));
  a_.EmitEndIf();
  ubfe(D::R(t1, kDxbcMaskY), 5, 24);
  if_nz(t1y);
  factor_switch(t1y, [&] { EmitAlphaBlendFactorCases(a_, color, t2, {t1, 1}, k); });
  {
    // Both t1.x (the source term) and t1.y (the destination factor) are live here, so the clamp
    // flag needs a register of its own.
    uint32_t t5 = AllocateSystemTemps(0);
    S t5x = S::R(t5, kDxbcSwizzleXXXX);
    u2(Op::kAnd, D::R(t5, kDxbcMaskX), flags, S::LU(0x40));
    if_nz(t5x);
    clamp(t1, kDxbcMaskY, true);
    a_.EmitEndIf();
    f2(Op::kMul, D::R(t2, kDxbcMaskW), S::R(t2, kDxbcSwizzleWWWW), t1y);
    if_nz(t5x);
    clamp(t2, kDxbcMaskW, true);
    a_.EmitEndIf();
    FreeSystemTemps();
  }
  u2(Op::kAnd, D::R(t1, kDxbcMaskY), blend, S::LU(0x200000));
  a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t1, kDxbcMaskY), t1y, S::LF(-1.0f), S::LF(1.0f), false, 0b001);
  a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(t2, kDxbcMaskW), S::R(t2, kDxbcSwizzleWWWW), t1y, t1x);
  ++st.movc_instruction_count;
  ++st.float_instruction_count;
  a_.EmitElse();
  a_.EmitMov(D::R(t2, kDxbcMaskW), t1x);
  a_.EmitEndIf();
  clamp(t2, kDxbcMaskW, true);
  a_.EmitElse();
  u2(Op::kAnd, D::R(t1, kDxbcMaskX), blend, S::LU(0x200000));
  if_nz(t1x);
  f2(Op::kMax, D::R(t2, kDxbcMaskW), S::R(color, kDxbcSwizzleWWWW), S::R(t2, kDxbcSwizzleWWWW));
  a_.EmitElse();
  f2(Op::kMin, D::R(t2, kDxbcMaskW), S::R(color, kDxbcSwizzleWWWW), S::R(t2, kDxbcSwizzleWWWW));
  a_.EmitEndIf();
  a_.EmitEndIf();
}

}  // namespace ziv::graphics
