// The microcode of the test title's emulation scene as the emulation reads it: the vertex shader fetches the
// triangle's positions from its fetch constant and exports them, the pixel shader writes colour target 0 and
// nothing else; both translate without errors, and vkd3d-compiler, the SPIR-V validator and libvkd3d-shader accept
// the translations.
#include <gtest/gtest.h>

#include "base/string_buffer.h"
#include "dxbc_harness.h"
#include "emulation_shaders.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

namespace ziv::graphics::test {
namespace {

TEST(DxbcTestTitleShaders, TheEmulationScenesShadersReadAsDrawnAndTranslateToAcceptedContainers) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  for (bool vertex : {true, false}) {
    SCOPED_TRACE(vertex ? "vertex shader" : "pixel shader");
    const std::vector<uint32_t> words =
        vertex ? test_title::emulation::VertexShader() : test_title::emulation::PixelShader();
    DxbcShader shader(vertex ? ShaderType::kVertex : ShaderType::kPixel, vertex ? 1 : 2, words.data(), words.size(),
                      false);
    string::StringBuffer disassembly;
    shader.AnalyzeUcode(disassembly);
    EXPECT_FALSE(shader.has_exec_beyond_ucode()) << shader.ucode_disassembly();
    if (vertex) {
      ASSERT_EQ(shader.vertex_bindings().size(), 1u) << shader.ucode_disassembly();
      const Shader::VertexBinding& binding = shader.vertex_bindings()[0];
      EXPECT_EQ(binding.fetch_constant, test_title::emulation::kTriangleFetchConstant);
      EXPECT_EQ(binding.stride_words, 4u);
      ASSERT_EQ(binding.attributes.size(), 1u);
      EXPECT_EQ(binding.attributes[0].attributes.data_format, 38u);  // four 32-bit floats
      EXPECT_EQ(shader.writes_interpolators(), 0u);
    } else {
      EXPECT_TRUE(shader.vertex_bindings().empty());
      EXPECT_EQ(shader.writes_color_targets(), 0b0001u) << shader.ucode_disassembly();
      EXPECT_FALSE(shader.kills_pixels());
      EXPECT_FALSE(shader.writes_depth());
    }
    EXPECT_TRUE(shader.texture_bindings().empty());
    const uint64_t modification = vertex ? translator.MakeDefaultVertexShaderModification(2, 0)
                                         : translator.MakeDefaultPixelShaderModification(1);
    Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
    translator.TranslateAnalyzedShader(*translation);
    ASSERT_TRUE(translation->is_translated());
    for (const auto& error : translation->errors()) ADD_FAILURE() << error.message;
    EXPECT_TRUE(translation->is_valid());
    const std::vector<uint8_t>& bytes = translation->translated_binary();
    CompilerRun run = RunVkd3dCompiler(bytes);
    ASSERT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
    SpirvResult spirv = CompileDxbc(bytes, vertex ? Stage::kVertex : Stage::kPixel);
    EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  }
}

}  // namespace
}  // namespace ziv::graphics::test
