// Every shader of the fixture corpus (microcode built by the shader tool's test encoder) translated through the
// translator driver, in both dispatch forms, and accepted by vkd3d-compiler, the SPIR-V validator and
// libvkd3d-shader.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "base/string_buffer.h"
#include "dxbc_harness.h"
#include "fixture_corpus.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

namespace ziv::graphics::test {
namespace {

uint32_t BigEndian(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// The microcode words of a container as stored (big-endian).
std::vector<uint32_t> Microcode(const std::vector<uint8_t>& bytes) {
  uint32_t data = BigEndian(bytes, 4), shader = BigEndian(bytes, 24);
  uint32_t offset = data + BigEndian(bytes, shader), size = BigEndian(bytes, shader + 4);
  std::vector<uint32_t> words(size / 4);
  std::memcpy(words.data(), bytes.data() + offset, size);
  return words;
}

TEST(DxbcFixtureCorpus, EveryShaderTranslatesAndIsAccepted) {
  const auto& corpus = shadesmith::test::fixtureCorpus();
  ASSERT_FALSE(corpus.empty());
  uint32_t translated = 0;
  for (uint32_t vendor : {0x10005u, 0x8086u}) {
    DxbcShaderTranslator translator(vendor, false, false, true, true, 1, 1);
    for (const auto& fixture : corpus) {
      std::vector<uint32_t> words = Microcode(fixture.bytes);
      DxbcShader shader(fixture.vertex ? ShaderType::kVertex : ShaderType::kPixel, translated, words.data(),
                        words.size(), true);
      string::StringBuffer disassembly;
      shader.AnalyzeUcode(disassembly);
      uint64_t modification = fixture.vertex ? translator.MakeDefaultVertexShaderModification(64, 0)
                                             : translator.MakeDefaultPixelShaderModification(64);
      Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
      translator.TranslateAnalyzedShader(*translation);
      ASSERT_TRUE(translation->is_translated()) << fixture.name;
      // The one expected error: a texture fetch opcode the guest does not have, which is fatal.
      const bool unknown_fetch = fixture.name == std::string_view("ps_texture");
      for (const auto& e : translation->errors()) {
        if (!unknown_fetch || e.message != "Unknown texture fetch operation") {
          ADD_FAILURE() << fixture.name << ": " << e.message;
        }
      }
      EXPECT_EQ(translation->is_valid(), !unknown_fetch) << fixture.name;
      const std::vector<uint8_t>& bytes = translation->translated_binary();
      CompilerRun run = RunVkd3dCompiler(bytes);
      EXPECT_TRUE(run.ok()) << fixture.name << " vendor " << std::hex << vendor << ": " << run.compiler.output
                            << run.validator.output;
      for (const std::string& fault : ResourceDefinitionFaults(bytes)) ADD_FAILURE() << fixture.name << ": " << fault;
      // In-process only what the program accepted: a failing assertion in the library ends the process.
      if (run.ok()) {
        SpirvResult spirv = CompileDxbc(bytes, fixture.vertex ? Stage::kVertex : Stage::kPixel);
        EXPECT_TRUE(spirv.ok()) << fixture.name << ": " << spirv.messages << spirv.validation;
      }
      ++translated;
    }
  }
  EXPECT_EQ(translated, 2 * corpus.size());
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// With source maps, each translated instruction is preceded by its disassembly as a comment; the compilers skip
// the comments.
TEST(DxbcFixtureCorpus, SourceMapComments) {
  const auto& corpus = shadesmith::test::fixtureCorpus();
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1, true);
  ASSERT_TRUE(translator.emits_source_map());
  uint32_t comments = 0;
  for (const auto& fixture : corpus) {
    std::vector<uint32_t> words = Microcode(fixture.bytes);
    DxbcShader shader(fixture.vertex ? ShaderType::kVertex : ShaderType::kPixel, 0, words.data(), words.size(),
                      true);
    string::StringBuffer disassembly;
    shader.AnalyzeUcode(disassembly);
    Shader::Translation* translation = shader.GetOrCreateTranslation(
        fixture.vertex ? translator.MakeDefaultVertexShaderModification(64, 0)
                       : translator.MakeDefaultPixelShaderModification(64));
    translator.TranslateAnalyzedShader(*translation);
    const std::vector<uint8_t>& bytes = translation->translated_binary();
    CompilerRun run = RunVkd3dCompiler(bytes);
    EXPECT_TRUE(run.ok()) << fixture.name << ": " << run.compiler.output << run.validator.output;
    // Walk the shader code for comments: customdata (53) of class 0, its text starting with no blank.
    const auto* w = reinterpret_cast<const uint32_t*>(bytes.data());
    uint32_t count = w[7];
    for (uint32_t c = 0; c < count; ++c) {
      uint32_t at = w[8 + c] / 4;
      if (w[at] != DxbcFourCC('S', 'H', 'E', 'X')) continue;
      uint32_t end = at + 2 + w[at + 1] / 4;
      for (uint32_t i = at + 4; i < end;) {
        uint32_t token = w[i];
        if ((token & 0x7FF) == 53) {
          const char* text = reinterpret_cast<const char*>(w + i + 2);
          EXPECT_NE(text[0], ' ') << fixture.name;
          EXPECT_GT(std::strlen(text), 0u);
          ++comments;
          i += w[i + 1];
        } else {
          uint32_t length = (token >> 24) & 0x7F;
          ASSERT_GT(length, 0u) << fixture.name;
          i += length;
        }
      }
    }
  }
  EXPECT_GT(comments, corpus.size());
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// The first valid translation of a shader publishes its bindings; later ones leave them as they are.
TEST(DxbcFixtureCorpus, BindingsArePublishedOnce) {
  const auto& fixture = shadesmith::test::fixtureCorpus().front();
  std::vector<uint32_t> words = Microcode(fixture.bytes);
  DxbcShader shader(fixture.vertex ? ShaderType::kVertex : ShaderType::kPixel, 0, words.data(), words.size(), true);
  string::StringBuffer disassembly;
  shader.AnalyzeUcode(disassembly);
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  uint64_t first = fixture.vertex ? translator.MakeDefaultVertexShaderModification(0, 0)
                                  : translator.MakeDefaultPixelShaderModification(0);
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*shader.GetOrCreateTranslation(first)));
  EXPECT_EQ(shader.bindings_setup_entered().load(), 1u);
  // Whatever the pipeline side did with the published lists stays.
  shader.texture_bindings_for_host().push_back({7, 3, 1, true});
  shader.used_texture_mask() = 1u << 3;
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*shader.GetOrCreateTranslation(first ^ 0x1)));
  ASSERT_EQ(shader.texture_bindings_for_host().size(), 1u);
  EXPECT_EQ(shader.texture_bindings_for_host()[0].bindless_descriptor_index, 7u);
  EXPECT_EQ(shader.used_texture_mask(), 1u << 3);
}

}  // namespace
}  // namespace ziv::graphics::test
