// The vertex index sequence run as a kernel over many indices, and translated vertex and pixel shaders drawn
// on lavapipe: the alpha test functions, the colour exponent bias and
// gamma, and the 24-bit float depth modes, each against a scalar reference. The microcode body that would export
// colour and position is stood in for by a few instructions written into the translation between its start and
// its completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "base/string_buffer.h"
#include "container_encoder.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "../../render_target/edram_model.h"
#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"
#include "graphics/pipeline/shader/ucode.h"
#include "settings_defaults.h"

namespace ziv::graphics {

namespace test {
namespace {

using T = DxbcShaderTranslator;
using Access = DxbcShaderTranslatorTestAccess;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
float Float(uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

constexpr uint32_t kWidth = 256;

// A pixel shader whose colour 0 is (a, a, z, a) with a = (pixel x + 0.5) / 256 and z the pixel's depth.
std::vector<uint32_t> PixelShader(bool gamma_as_srgb, uint32_t depth_mode) {
  T translator(0x10005, false, false, gamma_as_srgb, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  translator.BeginTranslation(shader, uint64_t(depth_mode) << 46, 0);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  uint32_t c = Access::Color(translator, 0);
  uint32_t position = Access::PixelPosition(translator, 0b0101);
  a.EmitDestSrcSrc(DxbcOpcode::kMul, D::R(c, 0b1011), S::V(position, kDxbcSwizzleXXXX), S::LF(1.0f / kWidth));
  a.EmitMov(D::R(c, kDxbcMaskZ), S::V(position, kDxbcSwizzleZZZZ));
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  return spirv.spirv;
}

DrawResult DrawTarget(const std::vector<uint32_t>& vs, const std::vector<uint32_t>& ps, const std::vector<uint32_t>& cb,
               bool depth = false) {
  Draw draw;
  draw.width = kWidth;
  draw.cbuffer = cb;
  draw.depth = depth;
  DrawResult result;
  std::string error;
  EXPECT_TRUE(DrawOnLavapipe(vs, ps, draw, &result, &error)) << error;
  return result;
}

bool fuzzy_alpha_stand_in = false;
bool& FuzzyAlphaStandIn() { return fuzzy_alpha_stand_in; }

TEST(DxbcPixelCompletion, AlphaTestFunctions) {
  // The setting belongs to the emulation core; where that is not linked, a stand-in record of the same name.
  std::optional<cvar::FlagRegistrar> stand_in;
  if (cvar::GetFlagByName("use_fuzzy_alpha_epsilon").empty()) {
    stand_in.emplace(cvar::MakeBoolFlag("use_fuzzy_alpha_epsilon", "GPU", "Fuzzy alpha test", &FuzzyAlphaStandIn,
                                        false));
  }
  std::vector<uint32_t> vs = VertexShader();
  const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // Between two pixels' alpha values, 0.00025 above pixel 128's: only the fuzzy test calls that equal.
  const float reference = 128.5f / kWidth + 0.00025f;
  const float epsilon = Float(0x3A83126F);
  for (bool fuzzy : {false, true}) {
    test_support::ResetSettingsToDefaults();
    ASSERT_TRUE(cvar::SetFlagByName("use_fuzzy_alpha_epsilon", fuzzy ? "true" : "false"));
    std::vector<uint32_t> ps = PixelShader(false, 0);
    for (uint32_t function = 0; function < 8; ++function) {
      DrawResult r = DrawTarget(vs, ps, SystemConstants(function << 7, reference, bias));
      ASSERT_EQ(r.color.size(), kWidth * 4);
      for (uint32_t x = 0; x < kWidth; ++x) {
        float alpha = (float(x) + 0.5f) / kWidth;
        float d = alpha - reference;
        bool less = fuzzy ? d < -epsilon : alpha < reference;
        bool equal = fuzzy ? std::fabs(d) < epsilon : alpha == reference;
        bool greater = fuzzy ? epsilon < d : reference < alpha;
        bool pass = function == 7 || (function == 5 ? !equal
                                                    : ((function & 1) && less) || ((function & 2) && equal) ||
                                                          ((function & 4) && greater));
        float got = r.color[x * 4 + 3];
        if (pass) {
          ASSERT_EQ(got, alpha) << "function " << function << " fuzzy " << fuzzy << " x " << x;
        } else {
          ASSERT_EQ(got, -1.0f) << "function " << function << " fuzzy " << fuzzy << " x " << x << " kept";
        }
      }
    }
  }
  test_support::ResetSettingsToDefaults();
}

// The gamma code of a linear value: the segment's code steps, truncated after the encoder's bias of 1/256 step.
uint32_t GammaCode(double x) {
  const double bias = 1.0 / 256;
  if (x < 64 / 1023.0) return uint32_t(x * 1023.0 + bias);
  if (x < 128 / 1023.0) return 32 + uint32_t(x * 511.5 + bias);
  if (x < 512 / 1023.0) return 64 + uint32_t(x * 255.75 + bias);
  return 128 + uint32_t(x * 127.875 + bias);
}

TEST(DxbcPixelCompletion, ExponentBiasAndGammaTargets) {
  std::vector<uint32_t> vs = VertexShader();
  std::vector<uint32_t> ps = PixelShader(true, 0);
  // Target i's bias is component i, one factor for the whole colour (alpha included); target 0 here.
  const float bias[4] = {0.5f, 3.0f, 1.0f, 0.25f};
  for (bool gamma : {false, true}) {
    DrawResult r = DrawTarget(vs, ps, SystemConstants((7u << 7) | (gamma ? 1u << 10 : 0u), 0.0f, bias));
    ASSERT_EQ(r.color.size(), kWidth * 4);
    for (uint32_t x = 0; x < kWidth; ++x) {
      float a = (float(x) + 0.5f) / kWidth;
      for (uint32_t k : {0u, 1u}) {
        float biased = a * bias[0];
        float expected = biased;
        if (gamma) {
          expected = float(GammaCode(std::min(biased, 1.0f))) / 255.0f;
          ASSERT_NEAR(r.color[x * 4 + k], expected, 1e-6f) << "x " << x << " k " << k;
        } else {
          ASSERT_EQ(r.color[x * 4 + k], expected) << "x " << x << " k " << k;
        }
      }
      // Alpha is never gamma-encoded.
      ASSERT_EQ(r.color[x * 4 + 3], a * bias[0]);
    }
  }
}

// Alpha to coverage: sample s of n is covered when alpha reaches (4s + dither + 0.5) / 4n, the dither (0..3) taken
// from the 2 bits of the alpha-to-mask constant for the pixel's place in its quad; the resolved colour is the
// covered fraction of the samples (the target is cleared to 0), and no coverage at all discards the pixel.
TEST(DxbcPixelCompletion, AlphaToCoverageMasks) {
  std::vector<uint32_t> vs = VertexShader();
  std::vector<uint32_t> ps = PixelShader(false, 0);
  const float bias[4] = {1, 1, 1, 1};
  const uint32_t alpha_to_mask = 0b11100100;  // quad places 0..3 dither 0..3
  // lavapipe has no 2x multisampling: 1 and 4 samples.
  for (uint32_t samples : {1u, 4u}) {
    std::vector<uint32_t> cb = SystemConstants(7u << 7, 0.0f, bias);
    DxbcSystemConstants constants;
    std::memcpy(&constants, cb.data(), sizeof(constants));
    constants.alpha_to_mask = alpha_to_mask;
    constants.sample_count_log2[0] = samples >= 2 ? 1 : 0;
    constants.sample_count_log2[1] = samples >= 4 ? 1 : 0;
    std::memcpy(cb.data(), &constants, sizeof(constants));
    Draw draw;
    draw.width = kWidth;
    draw.cbuffer = cb;
    draw.samples = samples;
    for (float& c : draw.clear) c = 0.0f;
    DrawResult r;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(vs, ps, draw, &r, &error)) << error;
    ASSERT_EQ(r.color.size(), kWidth * 4);
    for (uint32_t x = 0; x < kWidth; ++x) {
      float a = (float(x) + 0.5f) / kWidth;
      uint32_t dither = (alpha_to_mask >> (2 * (x & 1))) & 3;
      uint32_t covered = 0;
      for (uint32_t s = 0; s < samples; ++s) {
        float threshold = float(dither) * (1.0f / float(4 * samples)) + (4.0f * float(s) + 0.5f) / float(4 * samples);
        if (a >= threshold) ++covered;
      }
      ASSERT_NEAR(r.color[x * 4 + 0], a * float(covered) / float(samples), 1e-6f)
          << samples << " samples, x " << x << " dither " << dither;
    }
  }
}

// Depth modes 2 and 3: the pixel's depth is stored at 24-bit float precision with the halved range (the 20e4
// value is twice the host depth), truncating or rounding, and never doubled.
TEST(DxbcPixelCompletion, Float24DepthModes) {
  std::vector<uint32_t> vs = VertexShader();
  const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (uint32_t mode : {2u, 3u}) {
    std::vector<uint32_t> ps = PixelShader(false, mode);
    DrawResult r = DrawTarget(vs, ps, SystemConstants(7u << 7, 0.0f, bias), true);
    ASSERT_EQ(r.depth.size(), kWidth);
    for (uint32_t x = 0; x < kWidth; ++x) {
      float z = r.color[x * 4 + 2];
      ASSERT_GT(z, 0.2f);
      ASSERT_LT(z, 0.8f);
      // Every z here is a normal value of the halved range: 3 of the float's 23 mantissa bits are dropped.
      uint32_t bits = Bits(z);
      if (mode == 3) bits += 3 + ((bits >> 3) & 1);
      float expected = Float(bits & ~7u);
      ASSERT_EQ(r.depth[x], expected) << "mode " << mode << " z " << z;
      ASSERT_LE(std::fabs(r.depth[x] - z), std::ldexp(1.0f, -21)) << "mode " << mode;
    }
  }
}

// The guest vertex index of each host index in every endian mode, with the line-loop closing index, the offset,
// the 24-bit wrap and the clamp, against the definition.
TEST(DxbcVertexIndex, EndianModesOffsetAndClamp) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis vertex;
  vertex.register_count = 1;
  translator.BeginTranslation(vertex, 0, 1);
  translator.Reset();
  const uint32_t indices[] = {0, 1, 2, 0x00123456, 0x12345678, 0xFFFFFFFF, 0x00FF00FF, 0xABCDEF01, 7, 0x0000FF00};
  std::vector<uint32_t> input(std::begin(indices), std::end(indices));
  for (uint32_t i = 0; i < 54; ++i) input.push_back(i * 0x9E3779B9u);
  struct Settings {
    uint32_t endian, offset, min, max, closing;
  };
  const Settings settings[] = {
      {0, 0, 0, 0xFFFFFF, 0xFFFFFFFF}, {1, 0, 0, 0xFFFFFF, 0xFFFFFFFF}, {2, 0, 0, 0xFFFFFF, 0xFFFFFFFF},
      {3, 0, 0, 0xFFFFFF, 0xFFFFFFFF}, {2, 5, 0, 0xFFFFFF, 7},          {0, 0xFFFFF0, 0x100, 0x800000, 2},
  };
  Kernel kernel;
  kernel.cbuffer_vectors = sizeof(DxbcSystemConstants) / 16;
  kernel.emit = [&](DxbcCodeWriter& a) {
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(0, kDxbcMaskX), S::VThreadID(kDxbcSwizzleXXXX), S::LU(2), false, 0b11);
    a.EmitLdRaw(D::R(1, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX), S::T(0, 0));
    Access::VertexIndex(translator, a, D::R(2, kDxbcMaskX), S::R(1, kDxbcSwizzleXXXX), 3);
    a.EmitStoreRaw(D::U(0, 0, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX), S::R(2, kDxbcSwizzleXXXX));
  };
  for (const Settings& set : settings) {
    DxbcSystemConstants constants = {};
    constants.vertex_index_endian = set.endian;
    constants.vertex_index_offset = set.offset;
    constants.vertex_index_min_max[0] = set.min;
    constants.vertex_index_min_max[1] = set.max;
    constants.line_loop_closing_index = set.closing;
    Dispatch dispatch;
    dispatch.input = input;
    dispatch.cbuffer.resize(sizeof(constants) / 4);
    std::memcpy(dispatch.cbuffer.data(), &constants, sizeof(constants));
    std::vector<uint32_t> out = RunKernel(kernel, dispatch);
    ASSERT_EQ(out.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t v = input[i] == set.closing ? 0 : input[i];
      if (set.endian == 1 || set.endian == 2) v = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF);
      if (set.endian == 2 || set.endian == 3) v = (v << 16) | (v >> 16);
      // Mode 2 reverses the bytes of the whole index.
      if (set.endian == 2) {
        ASSERT_EQ(v, __builtin_bswap32(input[i] == set.closing ? 0 : input[i]));
      }
      v = (v + set.offset) & 0xFFFFFF;
      v = std::min(std::max(v, set.min), set.max);
      ASSERT_EQ(Float(out[i]), float(v)) << "endian " << set.endian << " index " << std::hex << input[i];
    }
  }
}

// ---- ALU instructions --------------------------------------------------------------------------------------------

InstructionOperand Reg(uint32_t index, const char* swizzle = "xyzw", bool negate = false, bool absolute = false) {
  InstructionOperand o;
  o.storage_source = OperandSource::kRegister;
  o.storage_index = index;
  o.component_count = 4;
  for (uint32_t i = 0; i < 4; ++i) o.components[i] = SwizzleSource(std::string_view("xyzw").find(swizzle[i]));
  o.is_negated = negate;
  o.is_absolute_value = absolute;
  return o;
}

InstructionResult ToRegister3(uint32_t mask = 0xF) {
  InstructionResult r;
  r.storage_target = ResultTarget::kRegister;
  r.storage_index = 3;
  r.original_write_mask = mask;
  return r;
}

struct AluRun {
  std::vector<float> r3;   // the stored result register
  std::vector<uint32_t> control;  // ps, (unused), p0, a0 bits
};

// Runs one ALU instruction per thread on lavapipe: r0, r1, r2 and the previous scalar come from the inputs; the
// result register r3 and the scalar/predicate/address temporary (all four set to the previous scalar's bits
// first) are read back.
AluRun RunAlu(const ParsedAluInstruction& instr, const std::vector<std::array<float, 13>>& inputs,
              std::vector<Shader::Error>* errors = nullptr) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.is_pixel_shader = false;
  shader.register_count = 4;
  translator.BeginTranslation(shader, 0, 4);
  translator.Reset();
  uint32_t pv = Access::SetUpControl(translator);
  uint32_t control = pv + 1;
  DxbcCodeWriter& body = Access::Code(translator);
  // The previous scalar, then the instruction.
  body.EmitMov(D::R(control), S::R(14, kDxbcSwizzleXXXX));
  translator.ProcessAluInstruction(instr, 0);
  if (errors) *errors = translator.translation_errors();
  std::vector<uint32_t> code = Access::Body(translator);

  Kernel kernel;
  kernel.temps = 16;
  const uint32_t address = 15;
  kernel.emit = [&](DxbcCodeWriter& a) {
    S tid = S::VThreadID(kDxbcSwizzleXXXX);
    a.EmitDestSrcSrcSrc(DxbcOpcode::kIMAd, D::R(address, kDxbcMaskX), tid, S::LU(52), S::LU(0), false, 0b111);
    for (uint32_t r = 0; r < 3; ++r) {
      a.EmitDestSrcSrc(DxbcOpcode::kIAdd, D::R(address, kDxbcMaskY), S::R(address, kDxbcSwizzleXXXX),
                       S::LU(16 * r), false, 0b11);
      a.EmitLdRaw(D::R(r), S::R(address, kDxbcSwizzleYYYY), S::T(0, 0));
    }
    a.EmitDestSrcSrc(DxbcOpcode::kIAdd, D::R(address, kDxbcMaskY), S::R(address, kDxbcSwizzleXXXX), S::LU(48),
                     false, 0b11);
    a.EmitLdRaw(D::R(14, kDxbcMaskX), S::R(address, kDxbcSwizzleYYYY), S::T(0, 0));
    a.EmitMov(D::R(3), S::LF(-7.0f));
    a.code().insert(a.code().end(), code.begin(), code.end());
    a.EmitDestSrcSrcSrc(DxbcOpcode::kIMAd, D::R(address, kDxbcMaskX), tid, S::LU(32), S::LU(0), false, 0b111);
    a.EmitStoreRaw(D::U(0, 0), S::R(address, kDxbcSwizzleXXXX), S::R(3));
    a.EmitDestSrcSrc(DxbcOpcode::kIAdd, D::R(address, kDxbcMaskX), S::R(address, kDxbcSwizzleXXXX), S::LU(16),
                     false, 0b11);
    a.EmitStoreRaw(D::U(0, 0), S::R(address, kDxbcSwizzleXXXX), S::R(control));
  };
  Dispatch dispatch;
  for (const auto& in : inputs)
    for (float v : in) dispatch.input.push_back(Bits(v));
  dispatch.input.resize(64 * 13, 0);
  dispatch.output_words = 64 * 8;
  std::vector<uint32_t> out = RunKernel(kernel, dispatch);
  AluRun run;
  for (size_t i = 0; i < inputs.size() && out.size() == 64 * 8; ++i) {
    for (uint32_t k = 0; k < 4; ++k) run.r3.push_back(Float(out[i * 8 + k]));
    for (uint32_t k = 0; k < 4; ++k) run.control.push_back(out[i * 8 + 4 + k]);
  }
  return run;
}

ParsedAluInstruction Vector(ucode::AluVectorOpcode op, InstructionOperand a, InstructionOperand b,
                            InstructionOperand c = Reg(2), uint32_t mask = 0xF) {
  ParsedAluInstruction instr;
  instr.vector_opcode = op;
  instr.scalar_opcode = ucode::AluScalarOpcode::kRetainPrev;
  instr.vector_and_constant_result = ToRegister3(mask);
  instr.vector_operand_count = ucode::GetAluVectorOpcodeInfo(op).operand_count();
  instr.vector_operands[0] = a;
  instr.vector_operands[1] = b;
  instr.vector_operands[2] = c;
  return instr;
}

ParsedAluInstruction Scalar(ucode::AluScalarOpcode op, InstructionOperand a, InstructionOperand b = Reg(1)) {
  ParsedAluInstruction instr;
  instr.vector_opcode = ucode::AluVectorOpcode::kMax;
  instr.scalar_opcode = op;
  instr.scalar_result = ToRegister3(0x1);
  instr.scalar_operand_count = ucode::GetAluScalarOpcodeInfo(op).operand_count;
  instr.scalar_operands[0] = a;
  instr.scalar_operands[1] = b;
  return instr;
}

constexpr float kInf = INFINITY;
const float kNaN = std::nanf("");
constexpr float kFltMax = 3.402823466e38f;

TEST(DxbcAlu, VectorGuestFloatRules) {
  using V = ucode::AluVectorOpcode;
  // Inputs: r0, r1, r2 (x y z w each), previous scalar.
  {
    AluRun r = RunAlu(Vector(V::kMul, Reg(0), Reg(1)), {{0, kInf, -0.0f, 2, kInf, 0, kNaN, 3, 0, 0, 0, 0, 0}});
    ASSERT_EQ(r.r3.size(), 4u);
    EXPECT_EQ(r.r3[0], 0.0f);
    EXPECT_EQ(r.r3[1], 0.0f);
    EXPECT_EQ(r.r3[2], 0.0f);  // -0 times NaN
    EXPECT_EQ(r.r3[3], 6.0f);
    // Identical components are a plain product: inf * inf.
    AluRun same = RunAlu(Vector(V::kMul, Reg(0, "yyyy"), Reg(0, "yyyy")), {{0, kInf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(same.r3[0], kInf);
    AluRun mad = RunAlu(Vector(V::kMad, Reg(0), Reg(1), Reg(2)),
                        {{0, 2, 3, 4, kNaN, 5, 0, 1, 10, 20, 30, 40, 0}});
    EXPECT_EQ(mad.r3[0], 10.0f);
    EXPECT_EQ(mad.r3[1], 30.0f);
    EXPECT_EQ(mad.r3[2], 30.0f);
    EXPECT_EQ(mad.r3[3], 44.0f);
  }
  {
    // max selects s1 for a NaN s0; min likewise; identical operands move.
    AluRun mx = RunAlu(Vector(V::kMax, Reg(0), Reg(1)), {{kNaN, 1, 5, -0.0f, 2, kNaN, 3, 0.0f, 0, 0, 0, 0, 0}});
    EXPECT_EQ(mx.r3[0], 2.0f);
    EXPECT_TRUE(std::isnan(mx.r3[1]));
    EXPECT_EQ(mx.r3[2], 5.0f);
    EXPECT_EQ(Bits(mx.r3[3]), Bits(-0.0f));  // -0 >= 0 holds: s0
    AluRun mn = RunAlu(Vector(V::kMin, Reg(0), Reg(1)), {{kNaN, 1, 5, 0, 2, kNaN, 3, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(mn.r3[0], 2.0f);
    EXPECT_TRUE(std::isnan(mn.r3[1]));
    EXPECT_EQ(mn.r3[2], 3.0f);
  }
  {
    // dp3 sums in component order: (1e20 + 1) - 1e20 = 0; a zero factor nulls only its own product.
    AluRun dp = RunAlu(Vector(V::kDp3, Reg(0), Reg(1)),
                       {{1e20f, 1, -1e20f, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0},
                        {0, 2, 3, 0, kInf, 1, 1, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(dp.r3[0], 0.0f);
    EXPECT_EQ(dp.r3[1], 0.0f);  // result swizzle xxxx
    EXPECT_EQ(dp.r3[4], 5.0f);
    AluRun dp4 = RunAlu(Vector(V::kDp4, Reg(0), Reg(1)), {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}});
    EXPECT_EQ(dp4.r3[0], 70.0f);
    AluRun dp2 = RunAlu(Vector(V::kDp2Add, Reg(0), Reg(1), Reg(2)), {{1, 2, 9, 9, 3, 4, 9, 9, 0.5f, 9, 9, 9, 0}});
    EXPECT_EQ(dp2.r3[0], 11.5f);
  }
  {
    // maxa: a0 = clamp(floor(w + 0.5), -256, 255); the result is max.
    AluRun a = RunAlu(Vector(V::kMaxA, Reg(0), Reg(1)),
                      {{1, 2, 3, 300.7f, 0, 5, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, -1000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                       {0, 0, 0, 2.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(int32_t(a.control[3]), 255);
    EXPECT_EQ(int32_t(a.control[7]), -256);
    EXPECT_EQ(int32_t(a.control[11]), 3);
    EXPECT_EQ(a.r3[1], 5.0f);
  }
  {
    // Comparisons give 1.0 or 0.0; cnd* select.
    AluRun sge = RunAlu(Vector(V::kSge, Reg(0), Reg(1)), {{1, 2, kNaN, -0.0f, 1, 3, 0, 0.0f, 0, 0, 0, 0, 0}});
    EXPECT_EQ(sge.r3[0], 1.0f);
    EXPECT_EQ(sge.r3[1], 0.0f);
    EXPECT_EQ(sge.r3[2], 0.0f);
    EXPECT_EQ(sge.r3[3], 1.0f);
    AluRun cnd = RunAlu(Vector(V::kCndGt, Reg(0), Reg(1), Reg(2)), {{1, 0, -1, kNaN, 1, 1, 1, 1, 2, 2, 2, 2, 0}});
    EXPECT_EQ(cnd.r3[0], 1.0f);
    EXPECT_EQ(cnd.r3[1], 2.0f);
    EXPECT_EQ(cnd.r3[2], 2.0f);
    EXPECT_EQ(cnd.r3[3], 2.0f);
  }
}

TEST(DxbcAlu, CubeFaces) {
  // Operand 0 gives Z in x, X in z, Y in w.
  struct Case {
    float x, y, z;
  };
  const Case cases[] = {{1, 2, 3}, {1, 2, -3}, {3, 1, 3}, {1, 4, 2}, {1, -4, 2}, {5, 1, 2}, {-5, 1, 2}, {-2, -2, 1}};
  std::vector<std::array<float, 13>> inputs;
  for (const Case& c : cases) inputs.push_back({c.z, 0, c.x, c.y, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  AluRun r = RunAlu(Vector(ucode::AluVectorOpcode::kCube, Reg(0), Reg(0)), inputs);
  ASSERT_EQ(r.r3.size(), inputs.size() * 4);
  for (size_t i = 0; i < std::size(cases); ++i) {
    float X = cases[i].x, Y = cases[i].y, Z = cases[i].z;
    float e[4];
    if (std::fabs(Z) >= std::fabs(X) && std::fabs(Z) >= std::fabs(Y)) {
      e[0] = -Y, e[1] = Z < 0 ? -X : X, e[2] = 2 * Z, e[3] = Z < 0 ? 5.0f : 4.0f;
    } else if (std::fabs(Y) >= std::fabs(X)) {
      e[0] = Y < 0 ? -Z : Z, e[1] = X, e[2] = 2 * Y, e[3] = Y < 0 ? 3.0f : 2.0f;
    } else {
      e[0] = -Y, e[1] = X < 0 ? Z : -Z, e[2] = 2 * X, e[3] = X < 0 ? 1.0f : 0.0f;
    }
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r.r3[i * 4 + k], e[k]) << "case " << i << " component " << k;
  }
}

TEST(DxbcAlu, ScalarEdges) {
  using Sc = ucode::AluScalarOpcode;
  struct Case {
    Sc op;
    float a, b, previous;
    float expected;
    int predicate;  // -1: not written
  };
  const Case cases[] = {
      {Sc::kRcp, 0, 0, 0, kInf, -1},
      {Sc::kRcpc, 0, 0, 0, kFltMax, -1},
      {Sc::kRcpc, -0.0f, 0, 0, -kFltMax, -1},
      {Sc::kRcpf, 0, 0, 0, 0.0f, -1},
      {Sc::kRsqc, 0, 0, 0, kFltMax, -1},
      {Sc::kRsqf, 0, 0, 0, 0.0f, -1},
      {Sc::kRcpc, 4, 0, 0, 0.25f, -1},
      {Sc::kLogc, 0, 0, 0, -kFltMax, -1},
      {Sc::kLog, 8, 0, 0, 3.0f, -1},
      {Sc::kLogc, 8, 0, 0, 3.0f, -1},
      {Sc::kMuls, 0, kInf, 0, 0.0f, -1},
      {Sc::kMulsPrev, kInf, 0, 0, 0.0f, -1},
      {Sc::kMulsPrev, 3, 0, 2, 6.0f, -1},
      {Sc::kMulsPrev2, 3, 1, -kFltMax, -kFltMax, -1},
      {Sc::kMulsPrev2, 3, -1, 2, -kFltMax, -1},
      {Sc::kMulsPrev2, 3, kInf, 2, -kFltMax, -1},
      {Sc::kMulsPrev2, 3, 1, 2, 6.0f, -1},
      {Sc::kMaxs, kNaN, 2, 0, 2.0f, -1},
      {Sc::kMins, 1, 2, 0, 1.0f, -1},
      {Sc::kAddsPrev, 1, 0, 2, 3.0f, -1},
      {Sc::kSubsPrev, 1, 0, 2, -1.0f, -1},
      {Sc::kSetpPop, 1, 0, 0, 0.0f, 1},
      {Sc::kSetpPop, 3, 0, 0, 2.0f, 0},
      {Sc::kSetpInv, 0, 0, 0, 1.0f, 0},
      {Sc::kSetpInv, 1, 0, 0, 0.0f, 1},
      {Sc::kSetpInv, 5, 0, 0, 5.0f, 0},
      {Sc::kSetpEq, 0, 0, 0, 0.0f, 1},
      {Sc::kSetpGt, -1, 0, 0, 1.0f, 0},
      {Sc::kSetpClr, 5, 0, 0, kFltMax, 0},
      {Sc::kSetpRstr, 0, 0, 0, 0.0f, 1},
      {Sc::kSetpRstr, 7, 0, 0, 7.0f, 0},
      {Sc::kSgts, 2, 0, 0, 1.0f, -1},
      {Sc::kFloors, -1.5f, 0, 0, -2.0f, -1},
      {Sc::kTruncs, -1.5f, 0, 0, -1.0f, -1},
      {Sc::kMaxAs, 300.7f, 1, 0, 300.7f, -1},
  };
  for (const Case& c : cases) {
    ParsedAluInstruction instr = Scalar(c.op, Reg(0, "xyyy"));
    AluRun r = RunAlu(instr, {{c.a, c.b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.previous}});
    ASSERT_EQ(r.r3.size(), 4u);
    float got = r.r3[0];
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << int(c.op);
    } else {
      EXPECT_EQ(got, c.expected) << "opcode " << int(c.op) << " a " << c.a << " b " << c.b;
    }
    EXPECT_EQ(Float(r.control[0]), got) << int(c.op);
    if (c.predicate >= 0) {
      EXPECT_EQ(r.control[2], c.predicate ? 0xFFFFFFFFu : 0u) << "opcode " << int(c.op);
    }
  }
  // The scalar form of the address register: clamp(floor(a + 0.5)).
  AluRun a = RunAlu(Scalar(Sc::kMaxAs, Reg(0, "xyyy")), {{-1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(int32_t(a.control[3]), -256);
  // sin and cos within the host's precision.
  AluRun s = RunAlu(Scalar(Sc::kSin, Reg(0)), {{1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_NEAR(s.r3[0], std::sin(1.0f), 1e-5f);
  AluRun co = RunAlu(Scalar(Sc::kCos, Reg(0)), {{1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_NEAR(co.r3[0], std::cos(1.0f), 1e-5f);
}

TEST(DxbcAlu, SetpPushAndPredicatedInstructions) {
  using V = ucode::AluVectorOpcode;
  // setp_eq_push: p0 = s0.w == 0 and s1.w == 0; result 0 when both x tests pass, else s0.x + 1.
  AluRun r = RunAlu(Vector(V::kSetpEqPush, Reg(0), Reg(1)),
                    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                     {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(r.r3[0], 0.0f);
  EXPECT_EQ(r.control[2], 0xFFFFFFFFu);
  EXPECT_EQ(r.r3[4], 3.0f);
  EXPECT_EQ(r.control[6], 0xFFFFFFFFu);
  EXPECT_EQ(r.control[10], 0u);
  // A predicated add runs only where p0 matches: p0 starts at 0 (the control temporary's z from the input).
  ParsedAluInstruction add = Vector(V::kAdd, Reg(0), Reg(1));
  add.is_predicated = true;
  add.predicate_condition = false;
  AluRun p = RunAlu(add, {{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0}});
  EXPECT_EQ(p.r3[0], 3.0f);
  add.predicate_condition = true;
  p = RunAlu(add, {{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0}});
  EXPECT_EQ(p.r3[0], -7.0f);  // not written
}

TEST(DxbcAlu, UnknownOpcodesAreFatalAndStillBuild) {
  ParsedAluInstruction instr = Scalar(ucode::AluScalarOpcode(41), Reg(0));
  std::vector<Shader::Error> errors;
  AluRun r = RunAlu(instr, {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Unknown ALU scalar operation");
  EXPECT_TRUE(errors[0].is_fatal);
  EXPECT_EQ(r.r3[0], 0.0f);
  ParsedAluInstruction vector = Vector(ucode::AluVectorOpcode(31), Reg(0), Reg(1));
  r = RunAlu(vector, {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Unknown ALU vector operation");
  EXPECT_EQ(r.r3[0], 0.0f);
}

// ---- control flow, executed --------------------------------------------------------------------------------------

namespace enc = shadesmith::test;

// r0 += c0 (all components).
enc::Instruction AddConstant() {
  enc::Alu a;
  a.vectorOp = 0;
  a.vectorDest = 0;
  a.vectorMask = 0xF;
  a.src[0] = enc::temp(0);
  a.src[1] = enc::constant(0);
  return enc::alu(a);
}
// oC0 = r0.
enc::Instruction ExportR0() {
  enc::Alu a;
  a.vectorOp = 2;  // max(r0, r0)
  a.vectorDest = 0;
  a.vectorMask = 0xF;
  a.isExport = true;
  a.src[0] = enc::temp(0);
  a.src[1] = enc::temp(0);
  return enc::alu(a);
}

// Translates the program as a pixel shader through the driver and draws it: colour 0 of the pixel.
std::array<float, 4> DrawProgram(uint32_t vendor, const std::vector<uint32_t>& microcode,
                                 const std::vector<uint32_t>& bool_loop) {
  DxbcShaderTranslator translator(vendor, false, false, true, true, 1, 1);
  DxbcShader shader(ShaderType::kPixel, 1, microcode.data(), microcode.size(), false);
  string::StringBuffer text;
  shader.AnalyzeUcode(text);
  Shader::Translation* translation = shader.GetOrCreateTranslation(translator.MakeDefaultPixelShaderModification(0) &
                                                                   ~uint64_t(0xFFFF));
  translator.TranslateAnalyzedShader(*translation);
  EXPECT_TRUE(translation->is_valid());
  SpirvResult spirv = CompileDxbc(translation->translated_binary(), Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  static const std::vector<uint32_t> vs = VertexShader();
  Draw draw;
  const float bias[4] = {1, 1, 1, 1};
  draw.cbuffer = SystemConstants(7u << 7, 0.0f, bias);
  draw.float_constants = {Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(1.0f)};
  draw.bool_loop_constants = bool_loop;
  DrawResult result;
  std::string error;
  EXPECT_TRUE(DrawOnLavapipe(vs, spirv.spirv, draw, &result, &error)) << error;
  if (result.color.size() < 4) return {-100, -100, -100, -100};
  return {result.color[0], result.color[1], result.color[2], result.color[3]};
}

std::vector<uint32_t> BoolLoop(uint32_t bools, std::initializer_list<uint32_t> loops) {
  std::vector<uint32_t> words(40, 0);
  words[0] = bools;
  uint32_t i = 0;
  for (uint32_t loop : loops) words[8 + i++] = loop;
  return words;
}

TEST(DxbcControlFlow, LoopsAndConditionalExecsOnLavapipe) {
  // cf0 loop_start i0 (skip to cf3), cf1 exec { r0 += c0 }, cf2 loop_end i0 (body cf1),
  // cf3 exec if b0 { r0 += c0 }, cf4 exec end { oC0 = r0 }.
  enc::Program program;
  enc::ControlFlow start = enc::cfLoopStart(0);
  start.word0 |= 3;
  program.add(start);
  program.exec({AddConstant()});
  program.add(enc::cfLoopEnd(0, 1));
  program.exec({AddConstant()}, 3, 0, true);
  program.exec({ExportR0()}, 2);
  std::vector<uint32_t> microcode = program.microcode();
  for (uint32_t vendor : {0x10005u, 0x8086u}) {
    for (uint32_t count : {0u, 1u, 5u}) {
      for (bool b0 : {false, true}) {
        std::array<float, 4> c = DrawProgram(vendor, microcode, BoolLoop(b0 ? 1 : 0, {count}));
        float expected = float(count) + (b0 ? 1.0f : 0.0f);
        EXPECT_EQ(c[0], expected) << "vendor " << std::hex << vendor << std::dec << " count " << count << " b0 "
                                  << b0;
        EXPECT_EQ(c[3], expected);
      }
    }
  }
}

TEST(DxbcControlFlow, NestedLoopsKeepTheirCounters) {
  // loop i0 { loop i1 { r0 += c0 } }: r0 = count0 * count1.
  enc::Program program;
  enc::ControlFlow outer = enc::cfLoopStart(0);
  outer.word0 |= 5;  // skip to cf5
  program.add(outer);                      // cf0
  enc::ControlFlow inner = enc::cfLoopStart(1);
  inner.word0 |= 4;  // skip to cf4
  program.add(inner);                      // cf1
  program.exec({AddConstant()});           // cf2
  program.add(enc::cfLoopEnd(1, 2));       // cf3
  program.add(enc::cfLoopEnd(0, 1));       // cf4
  program.exec({ExportR0()}, 2);           // cf5
  std::vector<uint32_t> microcode = program.microcode();
  for (uint32_t vendor : {0x10005u, 0x8086u}) {
    for (auto [a, b] : {std::pair{3u, 4u}, std::pair{2u, 0u}, std::pair{1u, 7u}}) {
      std::array<float, 4> c = DrawProgram(vendor, microcode, BoolLoop(0, {a, b}));
      EXPECT_EQ(c[0], float(a * b)) << "vendor " << std::hex << vendor << std::dec << " " << a << " x " << b;
    }
  }
}

// ---- vertex fetch, executed ---------------------------------------------------------------------------------------

uint32_t SwapWord(uint32_t v, uint32_t endian) {
  if (endian == 1 || endian == 2) v = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF);
  if (endian == 2 || endian == 3) v = (v << 16) | (v >> 16);
  return v;
}

float HalfToFloat(uint32_t h) {
  uint32_t sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(1024 + m, int(e) - 25);
  return float(sign ? -v : v);
}

// The fetched value of one vertex element (words w0, w1, ... as the guest stores them after the byte-order swap).
std::array<float, 4> FetchReference(uint32_t format, const uint32_t* w, bool is_signed, bool mode1, bool integer,
                                    int exp_adjust) {
  std::array<float, 4> r = {0, 0, 0, 0};
  auto normalise = [&](int64_t v, uint32_t width, bool two_bit_w) -> float {
    float f = float(v);
    if (integer) return f;
    if (!is_signed) return f * float(1.0 / (std::exp2(double(width)) - 1.0));
    if (!mode1) return std::max(f * (two_bit_w ? 1.0f : float(1.0 / (std::exp2(double(width) - 1) - 1.0))), -1.0f);
    return f * float(2.0 / (std::exp2(double(width)) - 1.0)) + float(1.0 / (std::exp2(double(width)) - 1.0));
  };
  auto field = [&](uint32_t word, uint32_t offset, uint32_t width) -> int64_t {
    uint32_t v = (word >> offset) & ((width == 32) ? ~0u : ((1u << width) - 1));
    if (is_signed && width < 32 && (v >> (width - 1)) & 1) return int64_t(v) - (int64_t(1) << width);
    return v;
  };
  struct Layout {
    uint32_t count, widths[4], offsets[4];
  };
  auto packed = [&](const Layout& l, bool two_words) {
    for (uint32_t i = 0; i < l.count; ++i) {
      uint32_t word = two_words && i >= 2 ? w[1] : w[0];
      r[i] = normalise(field(word, l.offsets[i], l.widths[i]), l.widths[i], format == 7 && i == 3);
    }
  };
  switch (format) {
    case 6: packed({4, {8, 8, 8, 8}, {0, 8, 16, 24}}, false); break;
    case 7: packed({4, {10, 10, 10, 2}, {0, 10, 20, 30}}, false); break;
    case 16: packed({3, {11, 11, 10}, {0, 11, 22}}, false); break;
    case 17: packed({3, {10, 11, 11}, {0, 10, 21}}, false); break;
    case 25: packed({2, {16, 16}, {0, 16}}, false); break;
    case 26: packed({4, {16, 16, 16, 16}, {0, 16, 0, 16}}, true); break;
    case 31: r[0] = HalfToFloat(w[0] & 0xFFFF), r[1] = HalfToFloat(w[0] >> 16); break;
    case 32:
      r[0] = HalfToFloat(w[0] & 0xFFFF), r[1] = HalfToFloat(w[0] >> 16);
      r[2] = HalfToFloat(w[1] & 0xFFFF), r[3] = HalfToFloat(w[1] >> 16);
      break;
    case 33: case 34: case 35: {
      uint32_t n = format == 33 ? 1 : format == 34 ? 2 : 4;
      for (uint32_t i = 0; i < n; ++i) {
        float f = is_signed ? float(int32_t(w[i])) : float(w[i]);
        if (!integer) {
          f = !is_signed ? f * std::ldexp(1.0f, -32)
              : !mode1   ? f * std::ldexp(1.0f, -31)
                         : f * std::ldexp(1.0f, -31) + std::ldexp(1.0f, -32);
        }
        r[i] = f;
      }
      break;
    }
    case 36: case 37: case 38: case 57: {
      uint32_t n = format == 36 ? 1 : format == 37 ? 2 : format == 57 ? 3 : 4;
      for (uint32_t i = 0; i < n; ++i) r[i] = Float(w[i]);
      break;
    }
    default: break;
  }
  if (exp_adjust) {
    for (auto& v : r) v *= std::ldexp(1.0f, exp_adjust);
  }
  return r;
}

TEST(DxbcVertexFetch, EveryFormatAndEndianMode) {
  struct Variant {
    bool is_signed, mode1, integer;
    int exp_adjust;
  };
  const Variant variants[] = {{false, false, false, 0}, {true, false, false, 0}, {true, true, false, 0},
                              {false, false, true, 0},  {true, false, true, 0},  {false, false, false, 3}};
  const uint32_t formats[] = {6, 7, 16, 17, 25, 26, 31, 32, 33, 34, 35, 36, 37, 38, 57, 12};
  std::mt19937 random(120);
  constexpr uint32_t kStride = 4, kVertices = 64;
  for (uint32_t format : formats) {
    for (const Variant& v : variants) {
      bool half_or_float = format == 31 || format == 32 || (format >= 36 && format <= 38) || format == 57;
      if (half_or_float && (v.is_signed || v.integer || v.mode1)) continue;
      ParsedVertexFetchInstruction fetch;
      fetch.result.storage_target = ResultTarget::kRegister;
      fetch.result.storage_index = 1;
      fetch.result.original_write_mask = 0xF;
      fetch.operand_count = 2;
      fetch.operands[0] = Reg(0, "xxxx");
      fetch.operands[1].storage_source = OperandSource::kVertexFetchConstant;
      fetch.operands[1].storage_index = 0;
      fetch.attributes.data_format = format;
      fetch.attributes.stride = kStride;
      fetch.attributes.offset = 0;
      fetch.attributes.is_signed = v.is_signed;
      fetch.attributes.signed_rf_mode = v.mode1;
      fetch.attributes.is_integer = v.integer;
      fetch.attributes.exp_adjust = v.exp_adjust;

      T translator(0x10005, false, false, true, true, 1, 1);
      T::ShaderAnalysis shader;
      shader.register_count = 2;
      translator.BeginTranslation(shader, 0, 2);
      translator.Reset();
      Access::SetUpControl(translator);
      Access::SetUpFetch(translator);
      translator.ProcessVertexFetchInstruction(fetch);
      std::vector<uint32_t> code = Access::Body(translator);

      Kernel kernel;
      kernel.temps = 16;
      kernel.cbuffer_vectors = sizeof(DxbcSystemConstants) / 16;
      kernel.fetch_cbuffer_vectors = 48;
      kernel.emit = [&](DxbcCodeWriter& a) {
        S tid = S::VThreadID(kDxbcSwizzleXXXX);
        a.EmitDestSrc(DxbcOpcode::kUToF, D::R(0, kDxbcMaskX), tid, false, 1);
        a.code().insert(a.code().end(), code.begin(), code.end());
        a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(15, kDxbcMaskX), tid, S::LU(4), false, 0b11);
        a.EmitStoreRaw(D::U(0, 0), S::R(15, kDxbcSwizzleXXXX), S::R(1));
      };
      // Every endian mode for the first variant, the full swap for the others.
      for (uint32_t endian = &v == variants ? 0 : 2; endian < (&v == variants ? 4u : 3u); ++endian) {
        std::vector<uint32_t> words(kVertices * kStride);
        for (auto& w : words) {
          w = random();
          // No NaN halves or floats: their bits may change on the way.
          if (format == 31 || format == 32) {
            for (uint32_t shift : {0u, 16u}) {
              if (((w >> (shift + 10)) & 31) == 31) w &= ~(1u << (shift + 14));
            }
          }
          if (format >= 36 && ((w >> 23) & 0xFF) == 0xFF) w &= ~(1u << 30);
        }
        Dispatch dispatch;
        for (uint32_t w : words) dispatch.input.push_back(SwapWord(w, endian));
        dispatch.cbuffer.assign(sizeof(DxbcSystemConstants) / 4, 0);
        dispatch.fetch_cbuffer = {0, endian};  // vertex fetch constant 0: address 0, the endian mode
        dispatch.output_words = kVertices * 4;
        std::vector<uint32_t> out = RunKernel(kernel, dispatch);
        ASSERT_EQ(out.size(), kVertices * 4) << format;
        for (uint32_t i = 0; i < kVertices; ++i) {
          std::array<float, 4> e =
              FetchReference(format, &words[i * kStride], v.is_signed, v.mode1, v.integer, v.exp_adjust);
          for (uint32_t k = 0; k < 4; ++k) {
            float got = Float(out[i * 4 + k]);
            if (got == e[k]) continue;  // infinities from the exponent adjust included
            ASSERT_NEAR(got, e[k], std::fabs(e[k]) * 2e-7f)
                << "format " << format << " endian " << endian << " signed " << v.is_signed << " mode1 " << v.mode1
                << " integer " << v.integer << " vertex " << i << " component " << k << " word " << std::hex
                << words[i * kStride];
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace ziv::graphics

namespace ziv::graphics::test {
namespace {

// An ordered-access pixel shader declaring colour 0 (and r0, c0..c2): `body` writes the first instructions after the
// start, then colour 0 = r0.x * c1 + c2 unless `store_color` is off, and depth the same with `store_depth`.
// Empty, with the test failed, when the compilers refuse it.
std::vector<uint32_t> RovPixelShader(T& translator, T::ShaderAnalysis shader,
                                     const std::function<void(DxbcCodeWriter&)>& body, bool store_color = true,
                                     bool store_depth = false) {
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  shader.register_count = 1;
  shader.float_constants_used = 3;
  shader.float_bitmap[0] = 0b111;
  translator.BeginTranslation(shader, 0, 1);
  translator.Reset();
  translator.StartTranslation();
  if (body) body(Access::Code(translator));
  if (store_color) translator.ProcessAluInstruction(Mad(ResultTarget::kColor, 0, 1, 2), 0);
  if (store_depth) translator.ProcessAluInstruction(Mad(ResultTarget::kDepth, 0, 1, 2), 0);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  EXPECT_TRUE(translator.translation_errors().empty());
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  for (const std::string& fault : ResourceDefinitionFaults(bytes)) ADD_FAILURE() << fault;
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return run.ok() && spirv.ok() ? spirv.spirv : std::vector<uint32_t>();
}

// The ordered-access output merger on lavapipe, for one triangle over 8 pixels (no two invocations share a sample,
// so the ordering the device ignores does not matter). The test fills the merge state itself in place of the
// ordered-access start: sample 0 covered, pixel x at dword x of a 32-bit and 2x of a 64-bit surface. Colour 0 of
// pixel x is the guest's r0.x * c1 + c2 with r0.x = x: 8-bit codes (8x + 3, 8x + 5, 8x + 7, 255 - 16x).
TEST(DxbcEdramColorMerge, FormatsBlendingAndKeepMaskOnLavapipe) {
  constexpr uint32_t kPixels = 8, kBase = 16, kWords = 64;
  auto old_word = [](uint32_t w) { return 0x80402010u + w * 0x01010101u; };
  auto byte = [](uint32_t word, uint32_t i) { return (word >> (8 * i)) & 0xFF; };
  auto code = [](uint32_t x, uint32_t i) { return i < 3 ? 8 * x + 3 + 2 * i : 255 - 16 * x; };
  struct Case {
    const char* name;
    uint32_t format_flags;
    uint32_t blend;
    uint32_t keep;
    // The expected dwords at the pixel's address (64-bit formats two of them); tolerance in 8-bit codes, or for
    // float words in units in the last place (the colour's multiply-add may be fused).
    std::function<void(uint32_t x, uint32_t old0, uint32_t old1, uint32_t out[2])> expected;
    uint32_t tolerance;
    bool float_words = false;
  };
  const Case cases[] = {
      {"8_8_8_8 stored", 96, 0x00010001, 0,
       [&](uint32_t x, uint32_t, uint32_t, uint32_t out[2]) {
         out[0] = code(x, 0) | code(x, 1) << 8 | code(x, 2) << 16 | code(x, 3) << 24;
       },
       0},
      // Colour: source alpha and one minus it; alpha: one and zero.
      {"8_8_8_8 alpha blended", 96, 6 | 7 << 8 | 1 << 16, 0,
       [&](uint32_t x, uint32_t old0, uint32_t, uint32_t out[2]) {
         float a = float(code(x, 3)) / 255.0f;
         out[0] = code(x, 3) << 24;
         for (uint32_t i = 0; i < 3; ++i) {
           float v = float(code(x, i)) / 255.0f * a + float(byte(old0, i)) / 255.0f * (1.0f - a);
           out[0] |= uint32_t(std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)) << (8 * i);
         }
       },
       1},
      {"8_8_8_8 keep mask", 96, 0x00010001, 0x00FF00FF,
       [&](uint32_t x, uint32_t old0, uint32_t, uint32_t out[2]) {
         uint32_t packed = code(x, 0) | code(x, 1) << 8 | code(x, 2) << 16 | code(x, 3) << 24;
         out[0] = (packed & ~0x00FF00FFu) | (old0 & 0x00FF00FFu);
       },
       0},
      // 32_32 float: two dwords, the float bits of red and green.
      {"32_32 float", 0x10 | 5, 0x00010001, 0,
       [&](uint32_t x, uint32_t, uint32_t, uint32_t out[2]) {
         for (uint32_t i = 0; i < 2; ++i) out[i] = std::bit_cast<uint32_t>(float(code(x, i)) / 255.0f);
       },
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T translator(0x10005, false, true, true, true, 1, 1);
    const std::vector<uint32_t> ps = RovPixelShader(translator, {}, [&](DxbcCodeWriter& a) {
      uint32_t position = Access::PixelPosition(translator, kDxbcMaskX);
      uint32_t state = Access::EdramState(translator);
      a.EmitDestSrc(DxbcOpcode::kFToU, D::R(state, kDxbcMaskZ), S::V(position, kDxbcSwizzleXXXX));
      a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(state, kDxbcMaskW), S::R(state, kDxbcSwizzleZZZZ), S::LU(1), false,
                       0b11);
      a.EmitMov(D::R(state, kDxbcMaskX), S::LU(1));
      a.EmitDestSrc(DxbcOpcode::kRoundNI, D::R(0, kDxbcMaskX), S::V(position, kDxbcSwizzleXXXX));
    });
    ASSERT_FALSE(ps.empty());

    Draw draw;
    draw.width = kPixels;
    const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // Alpha test function "always" (flags bits 7-9).
    draw.cbuffer = SystemConstants(7u << 7, 0.0f, bias);
    auto sys = [&](size_t offset) -> uint32_t& { return draw.cbuffer[offset / 4]; };
    sys(offsetof(DxbcSystemConstants, edram_rt_base_dwords_scaled)) = kBase;
    sys(offsetof(DxbcSystemConstants, edram_rt_format_flags)) = c.format_flags;
    sys(offsetof(DxbcSystemConstants, edram_rt_blend_factors_ops)) = c.blend;
    sys(offsetof(DxbcSystemConstants, edram_rt_keep_mask)) = c.keep;
    const float clamp[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::memcpy(&sys(offsetof(DxbcSystemConstants, edram_rt_clamp)), clamp, sizeof(clamp));
    const float c1[4] = {8.0f / 255, 8.0f / 255, 8.0f / 255, -16.0f / 255},
                c2[4] = {3.0f / 255, 5.0f / 255, 7.0f / 255, 1.0f};
    draw.float_constants.assign(4, 0);
    for (const float* v : {c1, c2}) {
      for (uint32_t k = 0; k < 4; ++k) draw.float_constants.push_back(std::bit_cast<uint32_t>(v[k]));
    }
    for (uint32_t w = 0; w < kWords; ++w) draw.edram.push_back(old_word(w));
    DrawResult result;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(VertexShader(), ps, draw, &result, &error)) << error;
    ASSERT_EQ(result.edram.size(), kWords);
    const bool wide = (c.format_flags & 0x10) != 0;
    std::vector<uint32_t> expected(kWords);
    for (uint32_t w = 0; w < kWords; ++w) expected[w] = old_word(w);
    for (uint32_t x = 0; x < kPixels; ++x) {
      uint32_t at = kBase + (wide ? 2 * x : x), out[2] = {};
      c.expected(x, old_word(at), old_word(at + 1), out);
      expected[at] = out[0];
      if (wide) expected[at + 1] = out[1];
    }
    for (uint32_t w = 0; w < kWords; ++w) {
      if (c.float_words) {
        EXPECT_LE(std::abs(int64_t(result.edram[w]) - int64_t(expected[w])), int64_t(c.tolerance))
            << "word " << w << std::hex << ": " << result.edram[w] << " expected " << expected[w];
        continue;
      }
      for (uint32_t i = 0; i < 4; ++i) {
        int difference = int(byte(result.edram[w], i)) - int(byte(expected[w], i));
        EXPECT_LE(std::abs(difference), int(c.tolerance)) << "word " << w << std::hex << ": " << result.edram[w]
                                                           << " expected " << expected[w];
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

using edram_test::EdramModel;

// An EDRAM word's host pixel, guest sample and word within the sample, by the model, for a render target at
// base_tiles with rows of rt_pitch tiles; inside when the pixel is in the width x height target.
struct EdramPlace {
  bool inside;
  uint32_t px, py, sample, word;
};
EdramPlace PlaceInEdram(const EdramModel& model, uint32_t base_tiles, uint32_t rt_pitch, uint32_t w, uint32_t width,
                        uint32_t height) {
  const uint32_t row = kEdramTileWidthSamples * model.scale_x, tile_dwords = row * kEdramTileHeightSamples * model.scale_y;
  uint32_t tile = w / tile_dwords, within = w % tile_dwords;
  uint32_t ey = within / row, ex = within % row;
  EdramPlace p = {};
  p.word = model.is_64bpp ? ex & 1 : 0;
  if (model.is_64bpp) ex >>= 1;
  uint32_t shifted = model.is_depth ? (ex + model.tile_width() / 2) % model.tile_width() : ex;
  model.Pixel((tile - base_tiles) & (kEdramTileCount - 1), rt_pitch, ex, ey, p.px, p.py);
  p.sample = model.Sample(shifted, ey);
  p.inside = p.px < width && p.py < height;
  return p;
}

// The system constants and float constants c1, c2 of an ordered-access draw: colour 0 unblended, unclamped, at
// the given base and format flags; the rest zero but the exponent bias (1).
DxbcSystemConstants& SetUpRovDraw(Draw& draw, uint32_t flags, uint32_t color_base_dwords, uint32_t format_flags,
                                  const float c1[4], const float c2[4]) {
  const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  draw.cbuffer = SystemConstants(flags, 0.0f, bias);
  DxbcSystemConstants& sys = *reinterpret_cast<DxbcSystemConstants*>(draw.cbuffer.data());
  sys.edram_rt_base_dwords_scaled[0] = color_base_dwords;
  sys.edram_rt_format_flags[0] = format_flags;
  sys.edram_rt_blend_factors_ops[0] = 0x00010001;
  const float clamp[4] = {-1e30f, -1e30f, 1e30f, 1e30f};
  std::memcpy(sys.edram_rt_clamp[0], clamp, sizeof(clamp));
  draw.float_constants.assign(4, 0);
  for (const float* v : {c1, c2}) {
    for (uint32_t k = 0; k < 4; ++k) draw.float_constants.push_back(std::bit_cast<uint32_t>(v[k]));
  }
  return sys;
}

// The ordered-access start on lavapipe, for one triangle (no two invocations share a sample): where each covered
// guest sample's colour lands in the EDRAM, read back whole and compared, word by word, with the tile layout model
// of the render-target tests. Colour 0 of host pixel (x, y) is v = x + 256 y (32 bits), and v, 2v + 1 (64 bits);
// or, in the depth-address cases, the EDRAM address of the pixel's sample 0 in the depth buffer.
TEST(DxbcEdramRovStart, SampleAddressesAndCoverageOnLavapipe) {
  constexpr uint32_t kWidth = 96, kHeight = 20;
  struct Case {
    const char* name;
    uint32_t scale_x, scale_y;
    uint32_t msaa;  // 0 1x, 1 2x, 2 4x
    bool is_64bpp;
    uint32_t base_tiles, depth_base_tiles;
    bool depth_address;
    float extent_x = 4.0f, extent_y = 4.0f;  // of the triangle, in clip space
  };
  const Case cases[] = {
      {"1x, 32 bits, wrapping at the end of the EDRAM", 1, 1, 0, false, 2046, 0, false},
      {"4x, 64 bits", 1, 1, 2, true, 100, 0, false},
      {"2x, 32 bits, scale 2x2", 2, 2, 1, false, 7, 0, false},
      {"1x, depth address with the row halves exchanged, wrapping", 1, 1, 0, false, 0, 2047, true},
      {"4x, depth address at scale 2x1", 2, 1, 2, false, 3, 1000, true},
      {"4x, partly covered pixels", 1, 1, 2, false, 20, 0, false, 1.37f, 1.71f},
      {"2x, partly covered pixels, 64 bits", 1, 1, 1, true, 20, 0, false, 1.61f, 1.29f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t width = kWidth * c.scale_x, height = kHeight * c.scale_y;
    T translator(0x10005, false, true, true, true, c.scale_x, c.scale_y);
    std::vector<uint32_t> ps = RovPixelShader(translator, {}, [&](DxbcCodeWriter& a) {
      if (c.depth_address) {
        a.EmitDestSrc(DxbcOpcode::kUToF, D::R(0, kDxbcMaskX), S::R(Access::EdramState(translator), kDxbcSwizzleYYYY));
        return;
      }
      uint32_t position = Access::PixelPosition(translator, 0b0011);
      a.EmitDestSrc(DxbcOpcode::kRoundNI, D::R(0, 0b0011), S::V(position));
      a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(0, kDxbcMaskX), S::R(0, kDxbcSwizzleYYYY), S::LF(256.0f),
                          S::R(0, kDxbcSwizzleXXXX));
    });
    ASSERT_FALSE(ps.empty());

    const uint32_t tile_dwords = kEdramTileWidthSamples * kEdramTileHeightSamples * c.scale_x * c.scale_y;
    const uint32_t pitch_tiles = GetSurfacePitchTiles(kWidth, c.msaa);
    Draw draw;
    draw.width = width;
    draw.height = height;
    draw.samples = c.msaa ? 4 : 1;
    const float c1[4] = {1.0f, 2.0f, 1.0f, 1.0f}, c2[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    // 32_32 and 32 float: the colour's bits.
    DxbcSystemConstants& sys =
        SetUpRovDraw(draw, 7u << 7, c.base_tiles * tile_dwords, c.is_64bpp ? 0x1F : 0x0E, c1, c2);
    sys.sample_count_log2[0] = c.msaa == 2 ? 1 : 0;
    sys.sample_count_log2[1] = c.msaa ? 1 : 0;
    sys.edram_32bpp_tile_pitch_dwords_scaled = pitch_tiles * tile_dwords;
    sys.edram_depth_base_dwords_scaled = c.depth_base_tiles * tile_dwords;
    const uint32_t words = kEdramTileCount * tile_dwords;
    auto old_word = [](uint32_t w) { return w * 0x9E3779B1u ^ 0x01020304u; };
    draw.edram.resize(words);
    for (uint32_t w = 0; w < words; ++w) draw.edram[w] = old_word(w);
    DrawResult result;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(VertexShader(c.extent_x, c.extent_y), ps, draw, &result, &error)) << error;
    ASSERT_EQ(result.edram.size(), words);

    auto place = [&](const EdramModel& model, uint32_t base_tiles, uint32_t rt_pitch, uint32_t w) {
      return PlaceInEdram(model, base_tiles, rt_pitch, w, width, height);
    };
    const EdramModel color{c.scale_x, c.scale_y, c.msaa, c.is_64bpp, false};
    std::vector<uint32_t> depth_address;
    if (c.depth_address) {
      const EdramModel depth{c.scale_x, c.scale_y, c.msaa, false, true};
      depth_address.assign(size_t(width) * height, ~0u);
      for (uint32_t w = 0; w < words; ++w) {
        EdramPlace p = place(depth, c.depth_base_tiles, pitch_tiles, w);
        if (p.inside && p.sample == 0) depth_address[p.py * width + p.px] = w;
      }
    }
    // Coverage of a guest sample: the host's standard 4x positions (row-major), guest 2x on its samples 0 and 3.
    static constexpr float kPositions[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};
    auto edge = [&](uint32_t px, uint32_t py, uint32_t sample) {
      float sx = 0.5f, sy = 0.5f;
      if (c.msaa) {
        uint32_t host = c.msaa == 2 ? (sample & 1) * 2 + (sample >> 1) : sample * 3;
        sx = kPositions[host][0];
        sy = kPositions[host][1];
      }
      return (float(px) + sx) / (c.extent_x * 0.5f * width) + (float(py) + sy) / (c.extent_y * 0.5f * height);
    };
    uint32_t mismatches = 0, written = 0, uncovered = 0;
    for (uint32_t w = 0; w < words && mismatches < 8; ++w) {
      uint32_t expected = old_word(w);
      EdramPlace p = place(color, c.base_tiles, pitch_tiles << (c.is_64bpp ? 1 : 0), w);
      if (p.inside && p.sample < (1u << c.msaa)) {
        float e = edge(p.px, p.py, p.sample);
        if (std::abs(e - 1.0f) < 1e-3f) continue;  // on the edge: either
        if (e < 1.0f) {
          float v = c.depth_address ? float(depth_address[p.py * width + p.px]) : float(p.px + 256 * p.py);
          expected = std::bit_cast<uint32_t>(p.word ? 2.0f * v + 1.0f : v);
          ++written;
        } else {
          ++uncovered;
        }
      }
      if (result.edram[w] != expected) {
        ++mismatches;
        ADD_FAILURE() << "word " << w << " (pixel " << p.px << ", " << p.py << ", sample " << p.sample << ", word "
                      << p.word << "): " << std::hex << result.edram[w] << " expected " << expected;
      }
    }
    EXPECT_GT(written, 0u);
    if (c.extent_x < 4.0f) {
      EXPECT_GT(uncovered, 0u);
    }
  }
}


// The ordered-access depth/stencil test on lavapipe, 1x over a 96 x 20 target (one triangle, z = x / 4 + 1/2 in
// clip space): every depth word of the EDRAM and every word of colour target 0 (1.0 where a pixel passed) against
// a scalar model of the guest's test, at the start (writes deferred to the merge), late (a shader that can kill),
// and in the depth-only shader.
TEST(DxbcEdramRovStart, DepthStencilTestOnLavapipe) {
  constexpr uint32_t kWidth = 96, kHeight = 20, kDepthBase = 10, kColorBase = 200;
  // kColorUnwritten: colour 0 is declared but never stored, under an alpha test that never passes.
  enum class Kind { kEarly, kLate, kDepthOnly, kShaderDepth, kColorUnwritten };
  struct Stencil {
    uint32_t ref = 0, read_mask = 0xFF, write_mask = 0xFF, function = 7, fail = 0, pass = 0, depth_fail = 0;
    uint32_t ops() const { return function | fail << 3 | pass << 6 | depth_fail << 9; }
  };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t depth_function;  // guest bits: 1 less, 2 equal, 4 greater
    bool depth_write, float24, stencil_test;
    Stencil stencil;
  };
  const Case cases[] = {
      {"depth less with writes, at the start", Kind::kEarly, 1, true, false, false, {}},
      {"depth greater or equal without writes, stencil replace / increment on depth fail, late", Kind::kLate, 6,
       false, false, true, {0x5A, 0xFF, 0xF0, 7, 0, 2, 3}},
      {"stencil equal under a read mask, invert on fail, decrement wrapping on pass, depth-only", Kind::kDepthOnly,
       7, false, false, true, {0x03, 0x03, 0xFF, 2, 5, 7, 0}},
      {"24-bit float depth less, stencil decrement saturating on depth fail", Kind::kEarly, 1, true, true, true,
       {0, 0xFF, 0x0F, 7, 0, 0, 4}},
      // The shader's depth 1.0 (code 0xFFFFFF) against the old 0 and all ones.
      {"shader depth greater with writes, late", Kind::kShaderDepth, 4, true, false, false, {}},
      {"colour 0 not stored: no alpha test, depth less with writes", Kind::kColorUnwritten, 1, true, false, false,
       {}},
  };
  const uint32_t tile_dwords = kEdramTileWidthSamples * kEdramTileHeightSamples;
  const uint32_t words = kEdramTileCount * tile_dwords, pitch_tiles = GetSurfacePitchTiles(kWidth, 0);
  const EdramModel depth_model{1, 1, 0, false, true}, color_model{1, 1, 0, false, false};
  // Old depth: near or far by pixel; old stencil from the pixel.
  auto old_depth = [](uint32_t px, uint32_t py) { return ((px / 3 + py) & 1) ? 0xFFFFFFu : 0u; };
  auto old_stencil = [](uint32_t px, uint32_t py) { return (px * 7 + py * 13) & 0xFF; };
  auto noise = [](uint32_t w) { return w * 0x9E3779B1u ^ 0x01020304u; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T translator(0x10005, false, true, true, true, 1, 1);
    std::vector<uint32_t> ps;
    if (c.kind == Kind::kDepthOnly) {
      std::vector<uint8_t> bytes = translator.TranslateDepthOnlyPixelShader();
      CompilerRun run = RunVkd3dCompiler(bytes);
      ASSERT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
      SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
      ASSERT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
      ps = spirv.spirv;
    } else {
      T::ShaderAnalysis shader;
      shader.kills_pixels = c.kind == Kind::kLate;
      shader.writes_depth = c.kind == Kind::kShaderDepth;
      ps = RovPixelShader(translator, shader, nullptr, c.kind != Kind::kColorUnwritten, c.kind == Kind::kShaderDepth);
      ASSERT_FALSE(ps.empty());
    }

    Draw draw;
    draw.width = kWidth;
    draw.height = kHeight;
    uint32_t flags = (c.kind == Kind::kColorUnwritten ? 0u : 7u << 7) | T::kSysFlagEdramDepthStencil |
                     c.depth_function << T::kSysFlagDepthFunctionShift;
    if (c.depth_write) flags |= T::kSysFlagDepthWrite;
    if (c.float24) flags |= T::kSysFlagDepthFloat24;
    if (c.stencil_test) flags |= T::kSysFlagStencilTest;
    // Colour = r0.x * 0 + 1.
    const float c1[4] = {}, c2[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    DxbcSystemConstants& sys = SetUpRovDraw(draw, flags, kColorBase * tile_dwords, 0x0E, c1, c2);
    sys.edram_32bpp_tile_pitch_dwords_scaled = pitch_tiles * tile_dwords;
    sys.edram_depth_base_dwords_scaled = kDepthBase * tile_dwords;
    // Front and back the same: the triangle's facing is not what is under test here.
    for (uint32_t face = 0; face < 2; ++face) {
      const uint32_t v[4] = {c.stencil.ref, c.stencil.read_mask, c.stencil.write_mask, c.stencil.ops()};
      std::memcpy(&sys.edram_stencil[4 * face], v, sizeof(v));
    }
    draw.edram.resize(words);
    for (uint32_t w = 0; w < words; ++w) {
      EdramPlace p = PlaceInEdram(depth_model, kDepthBase, pitch_tiles, w, kWidth, kHeight);
      draw.edram[w] = p.inside ? old_depth(p.px, p.py) << 8 | old_stencil(p.px, p.py) : noise(w);
    }
    DrawResult result;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(VertexShader(), ps, draw, &result, &error)) << error;
    ASSERT_EQ(result.edram.size(), words);

    // The model: one pass/fail and one new word per pixel.
    auto model = [&](uint32_t px, uint32_t py, uint32_t& word, bool& pass) {
      double z = ((double(px) + 0.5) / kWidth * 2.0 - 1.0) / 4.0 + 0.5;
      uint32_t old_d = old_depth(px, py), old_s = old_stencil(px, py);
      // New depth codes are far from the old ones (0 and all ones), so rounding does not decide the test.
      uint32_t new_d = c.float24 ? 0x800000u : uint32_t(std::lround(z * 16777215.0));
      if (c.kind == Kind::kShaderDepth) new_d = 0xFFFFFF;
      uint32_t relation = new_d < old_d ? 1 : new_d == old_d ? 2 : 4;
      bool depth_pass = (relation & c.depth_function) != 0;
      uint32_t op = c.stencil.pass;
      bool stencil_pass = true;
      if (c.stencil_test) {
        uint32_t a = c.stencil.ref & c.stencil.read_mask, b = old_s & c.stencil.read_mask;
        uint32_t stencil_relation = a < b ? 1 : a == b ? 2 : 4;
        stencil_pass = (stencil_relation & c.stencil.function) != 0;
        op = !stencil_pass ? c.stencil.fail : !depth_pass ? c.stencil.depth_fail : c.stencil.pass;
      }
      uint32_t s = old_s;
      if (c.stencil_test) {
        switch (op) {
          case 0: break;
          case 1: s = 0; break;
          case 2: s = c.stencil.ref; break;
          case 3: s = std::min(old_s + 1, 255u); break;
          case 4: s = old_s ? old_s - 1 : 0; break;
          case 5: s = ~old_s & 0xFF; break;
          case 6: s = (old_s + 1) & 0xFF; break;
          default: s = (old_s - 1) & 0xFF; break;
        }
        s = (s & c.stencil.write_mask) | (old_s & ~c.stencil.write_mask & 0xFF);
      }
      pass = depth_pass && stencil_pass;
      word = (pass && c.depth_write ? new_d : old_d) << 8 | s;
    };
    uint32_t mismatches = 0, passed = 0, failed = 0;
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t expected = noise(w), got = result.edram[w];
      EdramPlace d = PlaceInEdram(depth_model, kDepthBase, pitch_tiles, w, kWidth, kHeight);
      EdramPlace k = PlaceInEdram(color_model, kColorBase, pitch_tiles, w, kWidth, kHeight);
      bool depth_code = false;
      if (d.inside) {
        bool pass;
        model(d.px, d.py, expected, pass);
        depth_code = c.depth_write && pass && !c.float24;
        (pass ? passed : failed) += 1;
        if (c.float24 && c.depth_write && pass) {
          // The 20e4 code of z in [0.375, 0.625]: exponent 13 or 14 (0.25 .. 1).
          EXPECT_EQ(got & 0xFF, expected & 0xFF);
          uint32_t code = got >> 8;
          EXPECT_TRUE(code >= 0xD00000u && code < 0xF00000u) << std::hex << code;
          continue;
        }
      } else if (k.inside && c.kind != Kind::kDepthOnly && c.kind != Kind::kColorUnwritten) {
        uint32_t word;
        bool pass;
        model(k.px, k.py, word, pass);
        if (pass) expected = std::bit_cast<uint32_t>(1.0f);
      }
      bool same = depth_code ? got >> 8 == expected >> 8 || (got >> 8) + 1 == expected >> 8 ||
                                   got >> 8 == (expected >> 8) + 1
                             : got == expected;
      if (depth_code) same = same && (got & 0xFF) == (expected & 0xFF);
      if (!same && ++mismatches <= 4) {
        ADD_FAILURE() << "word " << w << " (depth pixel " << d.inside << " " << d.px << ", " << d.py << "): "
                      << std::hex << got << " expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(passed, 0u);
    EXPECT_GT(failed, 0u);
  }
}

// Alpha to coverage on the ordered-access path drops guest samples from the merge, and their deferred depth
// writes with them: 4x and 2x (on host 4x), alpha rising with x, colour 0 of 32 bits (alpha's bits) and depth
// written always, both checked word by word.
TEST(DxbcEdramRovStart, AlphaToCoverageDropsSamplesOnLavapipe) {
  constexpr uint32_t kWidth = 96, kHeight = 4, kDepthBase = 10, kColorBase = 200;
  const uint32_t tile_dwords = kEdramTileWidthSamples * kEdramTileHeightSamples, words = kEdramTileCount * tile_dwords;
  for (uint32_t msaa : {2u, 1u}) {
    SCOPED_TRACE(msaa);
    const uint32_t samples = 1u << msaa, pitch_tiles = GetSurfacePitchTiles(kWidth, msaa);
    T translator(0x10005, false, true, true, true, 1, 1);
    std::vector<uint32_t> ps = RovPixelShader(translator, {}, [&](DxbcCodeWriter& a) {
      uint32_t position = Access::PixelPosition(translator, kDxbcMaskX);
      a.EmitDestSrc(DxbcOpcode::kRoundNI, D::R(0, kDxbcMaskX), S::V(position, kDxbcSwizzleXXXX));
    });
    ASSERT_FALSE(ps.empty());

    Draw draw;
    draw.width = kWidth;
    draw.height = kHeight;
    draw.samples = 4;
    // Colour = (x / 96, 0, 0, x / 96); depth always passes and is written.
    const float c1[4] = {1.0f / kWidth, 0.0f, 0.0f, 1.0f / kWidth}, c2[4] = {};
    DxbcSystemConstants& sys = SetUpRovDraw(
        draw, 7u << 7 | T::kSysFlagEdramDepthStencil | 7u << T::kSysFlagDepthFunctionShift | T::kSysFlagDepthWrite,
        kColorBase * tile_dwords, 0x0E, c1, c2);
    sys.alpha_to_mask = 0x100;  // no dither
    sys.sample_count_log2[0] = msaa == 2 ? 1 : 0;
    sys.sample_count_log2[1] = 1;
    sys.edram_32bpp_tile_pitch_dwords_scaled = pitch_tiles * tile_dwords;
    sys.edram_depth_base_dwords_scaled = kDepthBase * tile_dwords;
    auto noise = [](uint32_t w) { return w * 0x9E3779B1u ^ 0x01020304u; };
    draw.edram.resize(words);
    for (uint32_t w = 0; w < words; ++w) draw.edram[w] = noise(w);
    DrawResult result;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(VertexShader(), ps, draw, &result, &error)) << error;
    ASSERT_EQ(result.edram.size(), words);

    const EdramModel depth_model{1, 1, msaa, false, true}, color_model{1, 1, msaa, false, false};
    // Sample s of n is kept when alpha reaches (4s + 0.5) / 4n.
    auto kept = [&](uint32_t px, uint32_t s) {
      return float(px) * (1.0f / kWidth) >= (4.0f * float(s) + 0.5f) / float(4 * samples);
    };
    uint32_t mismatches = 0, dropped = 0;
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t expected = noise(w), got = result.edram[w];
      EdramPlace d = PlaceInEdram(depth_model, kDepthBase, pitch_tiles, w, kWidth, kHeight);
      EdramPlace k = PlaceInEdram(color_model, kColorBase, pitch_tiles, w, kWidth, kHeight);
      bool depth_word = d.inside && d.sample < samples;
      bool color_word = k.inside && k.sample < samples;
      EdramPlace p = depth_word ? d : k;
      if ((depth_word || color_word) && !kept(p.px, p.sample)) ++dropped;
      if (color_word && kept(k.px, k.sample)) expected = std::bit_cast<uint32_t>(float(k.px) * (1.0f / kWidth));
      if (depth_word && kept(d.px, d.sample)) {
        // The depth code (z = x / 4 + 1/2 in clip space at the sample's host 4x position) within one of the exact
        // one, the old stencil kept.
        static constexpr double kPositionX[4] = {0.375, 0.875, 0.125, 0.625};
        uint32_t host = msaa == 2 ? (d.sample & 1) * 2 + (d.sample >> 1) : d.sample * 3;
        double z = ((double(d.px) + kPositionX[host]) / kWidth * 2.0 - 1.0) / 4.0 + 0.5;
        int64_t code = std::lround(z * 16777215.0);
        if ((got & 0xFF) == (expected & 0xFF) && std::abs(int64_t(got >> 8) - code) <= 1) continue;
        expected = uint32_t(code) << 8 | (expected & 0xFF);
      }
      if (got != expected && ++mismatches <= 4) {
        ADD_FAILURE() << "word " << w << " (pixel " << p.px << ", " << p.py << ", sample " << p.sample << "): "
                      << std::hex << got << " expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(dropped, 0u);
  }
}
}  // namespace
}  // namespace ziv::graphics::test
