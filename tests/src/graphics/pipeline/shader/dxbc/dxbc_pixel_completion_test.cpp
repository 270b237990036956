// The vertex index sequence run as a kernel over many indices, and translated vertex and pixel shaders drawn
// on lavapipe: the alpha test functions, the colour exponent bias and
// gamma, and the 24-bit float depth modes, each against a scalar reference. The microcode body that would export
// colour and position is stood in for by a few instructions written into the translation between its start and
// its completion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "dxbc_harness.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "settings_defaults.h"

namespace ziv::graphics {

struct DxbcShaderTranslatorTestAccess {
  static DxbcCodeWriter& Code(DxbcShaderTranslator& t) { return t.a_; }
  static uint32_t Color(DxbcShaderTranslator& t, uint32_t i) { return t.system_temps_color_[i]; }
  static uint32_t Position(DxbcShaderTranslator& t) { return t.system_temp_position_; }
  static void VertexIndex(DxbcShaderTranslator& t, DxbcCodeWriter& a, const DxbcDestOperand& dest,
                          const DxbcSrcOperand& vertex_id, uint32_t temp) {
    t.EmitVertexIndex(a, dest, vertex_id, temp);
  }
  static uint32_t PixelPosition(DxbcShaderTranslator& t, uint32_t used) {
    t.in_position_used_ |= used;
    return t.in_reg_ps_position_;
  }
};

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

// A vertex shader drawing a triangle over the whole target, with z = x / 4 + 1/2 across it.
std::vector<uint32_t> VertexShader() {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.register_count = 1;
  translator.BeginTranslation(shader, translator.MakeDefaultVertexShaderModification(0, 0) & ~uint64_t(0xFFFF), 1);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  uint32_t p = Access::Position(translator);
  uint32_t t = translator.AllocateSystemTemps(0);
  // r0.x is the vertex index as a float: x = (i & 1) * 4 - 1, y = (i >> 1) * 4 - 1.
  a.EmitDestSrc(DxbcOpcode::kFToU, D::R(t, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX));
  a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(t, kDxbcMaskY), S::R(t, kDxbcSwizzleXXXX), S::LU(1), false, 0b11);
  a.EmitDestSrcSrc(DxbcOpcode::kUShR, D::R(t, kDxbcMaskZ), S::R(t, kDxbcSwizzleXXXX), S::LU(1), false, 0b11);
  a.EmitDestSrc(DxbcOpcode::kUToF, D::R(t, 0b0110), S::R(t), false, 1);
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(p, 0b0011), S::R(t, DxbcSwizzle(1, 2, 2, 2)), S::LF(4.0f), S::LF(-1.0f));
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(p, kDxbcMaskZ), S::R(p, kDxbcSwizzleXXXX), S::LF(0.25f),
                      S::LF(0.5f));
  a.EmitMov(D::R(p, kDxbcMaskW), S::LF(1.0f));
  translator.FreeSystemTemps();
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kVertex);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return spirv.spirv;
}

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

std::vector<uint32_t> SystemConstants(uint32_t flags, float alpha_reference, const float exp_bias[4]) {
  DxbcSystemConstants constants = {};
  constants.flags = flags;
  constants.ndc_scale[0] = constants.ndc_scale[1] = constants.ndc_scale[2] = 1.0f;
  constants.vertex_index_min_max[1] = 0xFFFFFF;
  constants.alpha_test_reference = alpha_reference;
  std::memcpy(constants.color_exp_bias, exp_bias, sizeof(constants.color_exp_bias));
  std::vector<uint32_t> words(sizeof(constants) / 4);
  std::memcpy(words.data(), &constants, sizeof(constants));
  return words;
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

}  // namespace
}  // namespace test
}  // namespace ziv::graphics
