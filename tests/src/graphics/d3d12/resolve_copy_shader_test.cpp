// Resolve copy shaders: every generated shader goes through vkd3d-compiler and the SPIR-V validator.
#include "graphics/d3d12/resolve_copy_shader.h"

#include <gtest/gtest.h>

#include <string>

#include "../pipeline/shader/dxbc/dxbc_harness.h"

namespace ziv::graphics::d3d12 {
namespace {

TEST(ResolveCopyShader, EveryAvailableShaderCompilesAndValidates) {
  std::vector<uint32_t> words;
  uint32_t generated = 0;
  for (uint32_t shader = 0; shader < 9; ++shader) {
    if (!IsResolveCopyShaderAvailable(shader, false)) continue;
    GenerateResolveCopyShader(shader, words);
    ++generated;
    const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
    EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos) << run.compiler.output;
    EXPECT_TRUE(run.ok()) << "shader " << shader << "\n" << run.compiler.output << run.validator.output;
  }
  EXPECT_EQ(generated, 4u);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
