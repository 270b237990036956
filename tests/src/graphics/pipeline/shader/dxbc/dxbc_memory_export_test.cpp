// Memory export drawn on lavapipe: a translated vertex shader writes eA from a stream constant and two export data
// registers per vertex; the words read back from the guest memory view equal a CPU packing of the same values.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics::test {
namespace {

using T = DxbcShaderTranslator;
using VOp = ucode::AluVectorOpcode;

constexpr uint32_t kBaseDwords = 8;
constexpr uint32_t kUavWords = 64;
constexpr uint32_t kVertices = 3;

// eA = r0.x * c1 + c0 with c1 = (0, 2, 0, 0): element 2i of the stream; eM0 = r0.x * c2 + c3, eM1 = r0.x * c2 + c4.
// In one block, stored after the instruction that completes it; or in two, eM0 stored at the alloc that opens the
// second and eM1 at the end of the shader, each block storing only what it wrote.
std::vector<uint32_t> ExportingVertexShader(bool two_blocks) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.register_count = 1;
  shader.memexport_eM_written = 0b11;
  shader.float_constants_used = 5;
  shader.float_bitmap[0] = 0b11111;
  translator.BeginTranslation(shader, translator.MakeDefaultVertexShaderModification(0, 0) & ~uint64_t(0xFFFF), 1);
  translator.Reset();
  translator.StartTranslation();
  translator.ProcessAluInstruction(Mad(ResultTarget::kExportAddress, 0, 1, 0), 0);
  translator.ProcessAluInstruction(Mad(ResultTarget::kExportData, 0, 2, 3), 0);
  if (two_blocks) {
    ParsedAllocInstruction alloc;
    alloc.type = ucode::AllocType::kMemory;
    translator.ProcessAllocInstruction(alloc, 0b01);
    translator.ProcessAluInstruction(Mad(ResultTarget::kExportAddress, 0, 1, 0), 0);
  }
  translator.ProcessAluInstruction(Mad(ResultTarget::kExportData, 1, 2, 4), two_blocks ? 0b10 : 0b01);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  EXPECT_TRUE(translator.translation_errors().empty());
  SpirvResult spirv = CompileDxbc(bytes, Stage::kVertex);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  return spirv.spirv;
}

std::vector<uint32_t> EmptyPixelShader() {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  translator.BeginTranslation(shader, 0, 0);
  translator.Reset();
  translator.StartTranslation();
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return spirv.spirv;
}

// ---- the reference: the guest's element layouts --------------------------------------------------------------------

uint32_t FloatBits(float v) { return std::bit_cast<uint32_t>(v); }

// Exact for the half-representable values the cases use.
uint32_t Half(float v) {
  uint32_t b = FloatBits(v);
  uint32_t sign = (b >> 16) & 0x8000;
  if (v == 0.0f) return sign;
  int exponent = int((b >> 23) & 0xFF) - 127 + 15;
  return sign | uint32_t(exponent) << 10 | ((b >> 13) & 0x3FF);
}

// The scaling and the rounding bias in float32, as the shader has them.
uint32_t Integer(float v, uint32_t width, bool is_signed, bool normalised) {
  float x = v;
  if (is_signed) {
    float max = float(std::ldexp(1.0, int(width) - 1) - 1.0);
    if (normalised) x = std::clamp(x, -1.0f, 1.0f) * max;
    x = std::clamp(x, -max - 1.0f, max);
    int64_t i = int64_t(x < 0 ? x - 0.5f : x + 0.5f);
    return uint32_t(i) & uint32_t((uint64_t(1) << width) - 1);
  }
  float max = float(std::ldexp(1.0, int(width)) - 1.0);
  if (normalised) x = std::clamp(x, 0.0f, 1.0f) * max;
  x = std::clamp(x, 0.0f, max);
  return uint32_t(uint64_t(x + 0.5f));
}

std::vector<uint32_t> Pack(uint32_t format, bool is_signed, bool normalised, const float v[4]) {
  auto bits = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> fields, uint32_t first = 0) {
    uint32_t word = 0, c = first;
    for (auto [width, offset] : fields) word |= Integer(v[c++], width, is_signed, normalised) << offset;
    return word;
  };
  switch (format) {
    case 2:
      return {bits({{8, 0}})};
    case 10:
      return {bits({{8, 0}, {8, 8}})};
    case 3:
      return {bits({{5, 0}, {5, 5}, {5, 10}, {1, 15}})};
    case 4:
      return {bits({{5, 0}, {6, 5}, {5, 11}})};
    case 5:
      return {bits({{5, 0}, {5, 5}, {6, 10}})};
    case 24:
      return {bits({{16, 0}})};
    case 30:
      return {Half(v[0])};
    case 6:
      return {bits({{8, 0}, {8, 8}, {8, 16}, {8, 24}})};
    case 7:
      return {bits({{10, 0}, {10, 10}, {10, 20}, {2, 30}})};
    case 25:
      return {bits({{16, 0}, {16, 16}})};
    case 26:
      return {bits({{16, 0}, {16, 16}}), bits({{16, 0}, {16, 16}}, 2)};
    case 32:
      return {Half(v[0]) | Half(v[1]) << 16, Half(v[2]) | Half(v[3]) << 16};
    case 36:
      return {FloatBits(v[0])};
    case 37:
      return {FloatBits(v[0]), FloatBits(v[1])};
    case 38:
      return {FloatBits(v[0]), FloatBits(v[1]), FloatBits(v[2]), FloatBits(v[3])};
    default:
      return {};
  }
}

uint32_t ElementBytes(uint32_t format) {
  switch (format) {
    case 2:
      return 1;
    case 3:
    case 4:
    case 5:
    case 10:
    case 24:
    case 30:
      return 2;
    case 26:
    case 32:
    case 37:
      return 8;
    case 38:
      return 16;
    default:
      return 4;
  }
}

// The stream's swap applied to memory words from a 16-byte aligned start: 8-in-64 and 8-in-128 reverse the dwords
// of each 8- or 16-byte unit and swap their bytes.
void Swap(uint32_t endian, std::vector<uint32_t>& words) {
  if (endian == 4 || endian == 5) {
    size_t unit = endian == 4 ? 2 : 4;
    for (size_t i = 0; i + unit <= words.size(); i += unit) std::reverse(words.begin() + i, words.begin() + i + unit);
  }
  for (uint32_t& w : words) {
    switch (endian) {
      case 1:
        w = ((w & 0x00FF00FF) << 8) | ((w >> 8) & 0x00FF00FF);
        break;
      case 3:
        w = (w << 16) | (w >> 16);
        break;
      case 2:
      case 4:
      case 5:
        w = __builtin_bswap32(w);
        break;
      default:
        break;
    }
  }
}

struct ExportCase {
  const char* name;
  uint32_t format, endian;
  bool is_signed, normalised;
  float scale[4], bias0[4], bias1[4];  // c2, c3, c4
  uint32_t size = 64;                  // elements in the stream
  uint32_t tag = 1;                    // bits 30-31 of eA.x
  bool enabled = true;                 // the guest memory is bound for writing
};

TEST(DxbcMemoryExport, ExportedWordsMatchTheGuestLayout) {
  const ExportCase cases[] = {
      {"8888 unorm",
       6,
       0,
       false,
       true,
       {0.25f, -0.1f, 0.05f, 0.0f},
       {0.1f, 0.5f, 0.9f, 1.2f},
       {-0.5f, 0.25f, 0.7f, 0.0f}},
      {"8888 snorm, 8-in-32",
       6,
       2,
       true,
       true,
       {-0.4f, 0.3f, 0.1f, 0.0f},
       {0.1f, -0.5f, -1.5f, 0.3f},
       {0.9f, -0.2f, 0.45f, -1.0f}},
      {"2_10_10_10 uint, 8-in-16",
       7,
       1,
       false,
       false,
       {1.0f, 7.0f, 20.0f, 1.0f},
       {5.0f, 1000.0f, 1.4f, 1.0f},
       {1030.0f, 0.6f, 300.0f, 7.0f}},
      {"16_16 sint, 16-in-32",
       25,
       3,
       true,
       false,
       {-1.25f, 100.0f, 0, 0},
       {-3.5f, 40000.0f, 0, 0},
       {2.5f, -40000.0f, 0, 0}},
      {"16_16_16_16 unorm, 8-in-64",
       26,
       4,
       false,
       true,
       {0.125f, 0.25f, -0.25f, 0.0f},
       {0.0f, 0.5f, 1.0f, 0.3333f},
       {0.75f, 0.1f, 0.6f, 2.0f}},
      {"16_16_16_16 float, 8-in-32",
       32,
       2,
       false,
       false,
       {0.5f, -2.0f, 1.0f, 0.0f},
       {1.5f, -2.25f, 0.125f, 1024.0f},
       {-0.5f, 64.0f, 3.0f, 0.0f}},
      {"32_32_32_32 float, 8-in-128",
       38,
       5,
       false,
       false,
       {1.0f, -3.0f, 0.5f, 2.0f},
       {0.1f, 2.0f, -7.25f, 1e6f},
       {3.0f, 0.3f, 0.0f, -1.0f}},
      {"8 unorm", 2, 0, false, true, {0.25f, 0, 0, 0}, {0.1f, 0, 0, 0}, {0.6f, 0, 0, 0}},
      {"8 sint, 8-in-16", 2, 1, true, false, {-20.0f, 0, 0, 0}, {3.0f, 0, 0, 0}, {100.0f, 0, 0, 0}},
      {"8_8 uint, 8-in-32", 10, 2, false, false, {3.0f, 5.0f, 0, 0}, {1.0f, 250.0f, 0, 0}, {7.0f, 2.0f, 0, 0}},
      {"16 snorm, 8-in-16", 24, 1, true, true, {-0.5f, 0, 0, 0}, {0.25f, 0, 0, 0}, {0.75f, 0, 0, 0}},
      {"16 float, 16-in-32", 30, 3, false, false, {1.5f, 0, 0, 0}, {-2.0f, 0, 0, 0}, {0.25f, 0, 0, 0}},
      {"8 unorm, 8-in-64", 2, 4, false, true, {0.25f, 0, 0, 0}, {0.1f, 0, 0, 0}, {0.6f, 0, 0, 0}},
      {"8_8 uint, 8-in-128", 10, 5, false, false, {3.0f, 5.0f, 0, 0}, {1.0f, 250.0f, 0, 0}, {7.0f, 2.0f, 0, 0}},
      {"1_5_5_5 unorm, 8-in-16", 3, 1, false, true, {0.25f, 0.1f, -0.2f, 0.6f}, {0.1f, 0.5f, 0.9f, 0.0f},
       {0.3f, 0.2f, 0.05f, 0.2f}},
      {"5_6_5 unorm", 4, 0, false, true, {0.25f, 0.1f, -0.2f, 0}, {0.1f, 0.5f, 0.9f, 0}, {0.3f, 0.2f, 0.05f, 0}},
      {"6_5_5 sint, 8-in-32", 5, 2, true, false, {-3.0f, 2.0f, 9.0f, 0}, {1.0f, -7.0f, 20.0f, 0},
       {2.0f, 4.0f, -40.0f, 0}},
      // Elements smaller than the swapped unit move to the mirrored place in it.
      {"32 float, 8-in-64", 36, 4, false, false, {1.5f, 0, 0, 0}, {0.25f, 0, 0, 0}, {-4.0f, 0, 0, 0}},
      {"32_32 float, 8-in-128", 37, 5, false, false, {1.5f, -2.0f, 0, 0}, {0.25f, 8.0f, 0, 0}, {-4.0f, 1.0f, 0, 0}},
      {"32 float past the stream end", 36, 0, false, false, {1.5f, 0, 0, 0}, {0.25f, 0, 0, 0}, {-4.0f, 0, 0, 0}, 3},
      {"wrong address tag", 36, 0, false, false, {1.0f, 0, 0, 0}, {1.0f, 0, 0, 0}, {1.0f, 0, 0, 0}, 64, 2},
      {"export not enabled", 36, 0, false, false, {1.0f, 0, 0, 0}, {1.0f, 0, 0, 0}, {1.0f, 0, 0, 0}, 64, 1, false},
  };
  const std::vector<uint32_t> shaders[2] = {ExportingVertexShader(false), ExportingVertexShader(true)};
  const std::vector<uint32_t> ps = EmptyPixelShader();
  const float exp_bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (uint32_t blocks = 0; blocks < 2; ++blocks) {
    const std::vector<uint32_t>& vs = shaders[blocks];
    for (const ExportCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocks ? ", two blocks" : ""));
      Draw draw;
      draw.width = 4;
      draw.uav_words = kUavWords;
      draw.cbuffer = SystemConstants((c.enabled ? 1u : 0u) | 7u << 7, 0.0f, exp_bias);
      const uint32_t z =
          0x4B000000u | c.endian | c.format << 8 | (c.is_signed ? 1u << 16 : 0u) | (c.normalised ? 1u << 19 : 0u);
      const uint32_t stream[4] = {c.tag << 30 | kBaseDwords, 0x4B000000u, z, 0x4B000000u | c.size};
      draw.float_constants.assign(stream, stream + 4);
      for (const float* v : {(const float*)nullptr, c.scale, c.bias0, c.bias1}) {
        for (uint32_t k = 0; k < 4; ++k) {
          draw.float_constants.push_back(v ? FloatBits(v[k]) : (k == 1 ? FloatBits(2.0f) : 0u));
        }
      }
      DrawResult result;
      std::string error;
      ASSERT_TRUE(DrawOnLavapipe(vs, ps, draw, &result, &error)) << error;
      ASSERT_EQ(result.uav.size(), kUavWords);

      // The elements laid out unswapped, then the stream's swap over the memory words; bytes no element covers
      // keep what was there.
      std::vector<uint32_t> image(kUavWords, 0), written(kUavWords, 0);
      if (c.enabled && c.tag == 1) {
        const uint32_t bytes = ElementBytes(c.format);
        for (uint32_t i = 0; i < kVertices; ++i) {
          for (uint32_t m = 0; m < 2; ++m) {
            const float* bias = m ? c.bias1 : c.bias0;
            float v[4];
            for (uint32_t k = 0; k < 4; ++k) v[k] = float(i) * c.scale[k] + bias[k];
            std::vector<uint32_t> words = Pack(c.format, c.is_signed, c.normalised, v);
            uint32_t element = 2 * i + m;
            if (element >= c.size) continue;
            uint32_t offset = kBaseDwords * 4 + element * bytes;
            for (uint32_t k = 0; k < bytes; ++k) {
              uint32_t at = offset + k;
              image[at / 4] |= ((words[k / 4] >> (8 * (k & 3))) & 0xFF) << (8 * (at & 3));
              written[at / 4] |= 0xFFu << (8 * (at & 3));
            }
          }
        }
      }
      Swap(c.endian, image);
      Swap(c.endian, written);
      std::vector<uint32_t> expected(kUavWords);
      for (uint32_t w = 0; w < kUavWords; ++w) expected[w] = (0xDEADBEEF & ~written[w]) | (image[w] & written[w]);
      for (uint32_t w = 0; w < kUavWords; ++w) {
        EXPECT_EQ(result.uav[w], expected[w])
            << "word " << w << std::hex << " got 0x" << result.uav[w] << " expected 0x" << expected[w];
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// Draws the pixel shader over `columns` pixels with export enabled and the float constants c0 = a float4 stream
// at kBaseDwords of 64 elements, then `constants` as c1, c2, ...; the guest memory words come back in result.uav.
void DrawExport(const std::vector<uint32_t>& pixel_spirv, uint32_t columns, uint32_t samples,
                std::initializer_list<const float*> constants, DrawResult* result) {
  Draw draw;
  draw.width = columns;
  draw.samples = samples;
  draw.uav_words = kUavWords;
  const float exp_bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  draw.cbuffer = SystemConstants(1u | 7u << 7, 0.0f, exp_bias);
  const uint32_t stream[4] = {1u << 30 | kBaseDwords, 0x4B000000u, 0x4B000000u | 36u << 8, 0x4B000000u | 64u};
  draw.float_constants.assign(stream, stream + 4);
  for (const float* v : constants) {
    for (uint32_t k = 0; k < 4; ++k) draw.float_constants.push_back(FloatBits(v[k]));
  }
  std::string error;
  ASSERT_TRUE(DrawOnLavapipe(VertexShader(), pixel_spirv, draw, result, &error)) << error;
  ASSERT_EQ(result->uav.size(), kUavWords);
}

// A pixel shader exports eM0 = x * c2 + c3 to element x (the pixel column) and kills the pixels right of 3.5 after
// that: a killed pixel's export still reaches memory, the others' at the end of the shader.
TEST(DxbcMemoryExport, PixelShaderExportsBeforeItsKill) {
  constexpr uint32_t kColumns = 8;
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  shader.kills_pixels = true;
  shader.register_count = 1;
  // eM1 is never written: the block is complete only at the kill or the end.
  shader.memexport_eM_written = 0b11;
  shader.float_constants_used = 6;
  shader.float_bitmap[0] = 0b111111;
  translator.BeginTranslation(shader, 0, 1);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = DxbcShaderTranslatorTestAccess::Code(translator);
  uint32_t position = DxbcShaderTranslatorTestAccess::PixelPosition(translator, kDxbcMaskX);
  a.EmitDestSrcSrc(DxbcOpcode::kAdd, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::V(position, kDxbcSwizzleXXXX),
                   DxbcSrcOperand::LF(-0.5f));
  translator.ProcessAluInstruction(Mad(ResultTarget::kExportAddress, 0, 1, 0), 0);
  ParsedAluInstruction kill = Mad(ResultTarget::kNone, 0, 5, 5);
  kill.vector_opcode = VOp::kKillGt;
  kill.vector_operand_count = 2;
  kill.vector_and_constant_result.original_write_mask = 0;
  ParsedAluInstruction data = Mad(ResultTarget::kExportData, 0, 2, 3);
  translator.ProcessAluInstruction(data, 0);
  translator.ProcessAluInstruction(kill, 0b01);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  EXPECT_TRUE(translator.translation_errors().empty());
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  ASSERT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;

  const float c1[4] = {0.0f, 1.0f, 0.0f, 0.0f}, c2[4] = {0.5f, 0, 0, 0}, c3[4] = {-1.0f, 0, 0, 0},
              c5[4] = {3.5f, 3.5f, 3.5f, 3.5f};
  DrawResult result;
  DrawExport(spirv.spirv, kColumns, 1, {c1, c2, c3, c5, c5}, &result);
  if (HasFatalFailure()) return;
  for (uint32_t w = 0; w < kUavWords; ++w) {
    uint32_t x = w - kBaseDwords;
    uint32_t expected = w >= kBaseDwords && x < kColumns ? FloatBits(float(x) * 0.5f - 1.0f) : 0xDEADBEEF;
    EXPECT_EQ(result.uav[w], expected) << "word " << w;
  }
  // Killed pixels write no colour.
  ASSERT_EQ(result.color.size(), kColumns * 4);
  for (uint32_t x = 0; x < kColumns; ++x) EXPECT_EQ(result.color[x * 4] == -1.0f, x > 3) << "column " << x;
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// A pixel shader exports eM0 = (x - 0.5) * 0.5 - 1 to element x, x its position (per sample where the shader runs
// per sample). One invocation per guest sample exports: at draw resolution scale 2 across, only the centre (odd)
// host column of each guest pixel. At 4x MSAA with a per-sample depth mode only the first covered sample would, but
// the device gives a per-sample invocation only its own coverage bit, so each covered sample passes that test:
// element x holds the value of one of the four sample positions 0.375, 0.875, 0.125, 0.625 across the pixel.
TEST(DxbcMemoryExport, PixelShaderExportsOncePerGuestSample) {
  constexpr uint32_t kColumns = 8;
  struct Case {
    const char* name;
    uint32_t scale_x;
    uint32_t samples;
    uint32_t depth_mode;
    bool shader_depth;
    std::function<bool(uint32_t column)> exported;
    std::vector<float> positions_in_pixel;  // of the invocations that may export
  };
  const std::vector<float> samples = {0.375f, 0.875f, 0.125f, 0.625f};
  const Case cases[] = {
      {"resolution scale 2", 2, 1, 0, false, [](uint32_t x) { return (x & 1) != 0; }, {0.5f}},
      {"4x, truncating 24-bit depth", 1, 4, 2, false, [](uint32_t) { return true; }, samples},
      {"4x, rounding 24-bit depth", 1, 4, 3, false, [](uint32_t) { return true; }, samples},
      // The shader's own depth: one invocation per pixel, at its centre.
      {"4x, rounding 24-bit depth, shader depth", 1, 4, 3, true, [](uint32_t) { return true; }, {0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T translator(0x10005, false, false, true, true, c.scale_x, 1);
    T::ShaderAnalysis shader;
    shader.is_pixel_shader = true;
    shader.color_targets_written = 1;
    shader.register_count = 1;
    shader.writes_depth = c.shader_depth;
    shader.memexport_eM_written = 0b1;
    shader.float_constants_used = 4;
    shader.float_bitmap[0] = 0b1111;
    translator.BeginTranslation(shader, uint64_t(c.depth_mode) << 46, 1);
    translator.Reset();
    translator.StartTranslation();
    DxbcCodeWriter& a = DxbcShaderTranslatorTestAccess::Code(translator);
    uint32_t position = DxbcShaderTranslatorTestAccess::PixelPosition(translator, kDxbcMaskX);
    a.EmitDestSrcSrc(DxbcOpcode::kAdd, DxbcDestOperand::R(0, kDxbcMaskX),
                     DxbcSrcOperand::V(position, kDxbcSwizzleXXXX), DxbcSrcOperand::LF(-0.5f));
    translator.ProcessAluInstruction(Mad(ResultTarget::kExportAddress, 0, 1, 0), 0);
    translator.ProcessAluInstruction(Mad(ResultTarget::kExportData, 0, 2, 3), 0);
    std::vector<uint8_t> bytes = translator.CompleteTranslation();
    EXPECT_TRUE(translator.translation_errors().empty());
    CompilerRun run = RunVkd3dCompiler(bytes);
    ASSERT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
    SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
    ASSERT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;

    const float c1[4] = {0.0f, 1.0f, 0.0f, 0.0f}, c2[4] = {0.5f, 0, 0, 0}, c3[4] = {-1.0f, 0, 0, 0};
    DrawResult result;
    DrawExport(spirv.spirv, kColumns, c.samples, {c1, c2, c3}, &result);
    if (HasFatalFailure()) return;
    for (uint32_t w = 0; w < kUavWords; ++w) {
      uint32_t x = w - kBaseDwords;
      if (!(w >= kBaseDwords && x < kColumns && c.exported(x))) {
        EXPECT_EQ(result.uav[w], 0xDEADBEEF) << "word " << w;
        continue;
      }
      bool found = false;
      for (float p : c.positions_in_pixel) found |= result.uav[w] == FloatBits((float(x) + p - 0.5f) * 0.5f - 1.0f);
      EXPECT_TRUE(found) << "word " << w << ": " << std::hex << result.uav[w];
    }
    if (c.samples > 1 && !c.shader_depth) {
      // The sample index sits beside the front face, the one element the per-sample test adds to the inputs.
      bool ok = false;
      std::vector<SignatureEntry> inputs = ParseInputSignature(bytes, &ok);
      ASSERT_TRUE(ok);
      ASSERT_EQ(inputs.size(), 3u);
      EXPECT_EQ(inputs[2].name, "SV_SampleIndex");
      EXPECT_EQ(inputs[2].system_value, 10u);
      EXPECT_EQ(inputs[2].reg, inputs[1].reg);
      EXPECT_EQ(inputs[2].mask, kDxbcMaskY);
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::test
