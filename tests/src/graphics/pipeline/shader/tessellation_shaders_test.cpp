// The generated tessellation vertex and hull shaders go through vkd3d-compiler, libvkd3d-shader and the SPIR-V
// validator, and the hull shaders' SPIR-V writes exactly the tessellation levels of their domain.
#include "graphics/pipeline/shader/tessellation_shaders.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "dxbc/dxbc_harness.h"

namespace ziv::graphics {
namespace {

std::vector<uint32_t> Accepted(const std::vector<uint32_t>& words, test::Stage stage, const std::string& what) {
  const std::vector<uint8_t> bytes = test::ToBytes(words);
  const test::CompilerRun run = test::RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << what << "\n" << run.compiler.output << run.validator.output;
  // vkd3d goes on past what it cannot translate; such a shader would lose inputs or factors.
  EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos) << what << "\n" << run.compiler.output;
  const test::SpirvResult spirv = test::CompileDxbc(bytes, stage);
  EXPECT_TRUE(spirv.ok()) << what << "\n" << spirv.messages << spirv.validation;
  return spirv.spirv;
}

// The (outer or inner, index) tessellation levels that the SPIR-V addresses through constant indices.
std::set<std::pair<char, uint32_t>> TessLevelsWritten(const std::vector<uint32_t>& spirv) {
  constexpr uint32_t kOpConstant = 43, kOpAccessChain = 65, kOpInBoundsAccessChain = 66, kOpDecorate = 71;
  constexpr uint32_t kDecorationBuiltIn = 11, kBuiltInTessLevelOuter = 11, kBuiltInTessLevelInner = 12;
  std::map<uint32_t, char> levels;  // variable id -> 'o' / 'i'
  std::map<uint32_t, uint32_t> constants;
  std::set<std::pair<char, uint32_t>> written;
  for (size_t at = 5; at < spirv.size();) {
    const uint32_t op = spirv[at] & 0xFFFF, count = spirv[at] >> 16;
    if (!count) break;
    const uint32_t* w = &spirv[at];
    if (op == kOpDecorate && count >= 4 && w[2] == kDecorationBuiltIn) {
      if (w[3] == kBuiltInTessLevelOuter) levels[w[1]] = 'o';
      if (w[3] == kBuiltInTessLevelInner) levels[w[1]] = 'i';
    } else if (op == kOpConstant && count == 4) {
      constants[w[2]] = w[3];
    } else if ((op == kOpAccessChain || op == kOpInBoundsAccessChain) && count >= 5) {
      const auto level = levels.find(w[3]);
      const auto index = constants.find(w[4]);
      if (level != levels.end() && index != constants.end()) written.insert({level->second, index->second});
    }
    at += count;
  }
  return written;
}

TEST(TessellationShaders, EveryShaderCompilesValidatesAndWritesItsLevels) {
  Accepted(GetTessellationVertexShader(false), test::Stage::kVertex, "indexed vertex shader");
  Accepted(GetTessellationVertexShader(true), test::Stage::kVertex, "adaptive vertex shader");
  const std::set<std::pair<char, uint32_t>> triangle = {{'o', 0}, {'o', 1}, {'o', 2}, {'i', 0}};
  const std::set<std::pair<char, uint32_t>> quad = {{'o', 0}, {'o', 1}, {'o', 2}, {'o', 3}, {'i', 0}, {'i', 1}};
  size_t hull_shaders = 0;
  for (uint32_t mode = 0; mode < 3; ++mode) {
    for (uint32_t kind = 0; kind <= 10; ++kind) {
      const std::vector<uint32_t>* hs = GetTessellationHullShader(kind, TessellationMode(mode));
      // Only triangle and quad domains have hull shaders, and adaptive factors come per patch.
      const bool expected = kind >= 3 && kind <= 6 && (mode != 2 || kind == 4 || kind == 6);
      ASSERT_EQ(hs != nullptr, expected) << "kind " << kind << " mode " << mode;
      if (!hs) continue;
      const std::string what = "hull shader kind " + std::to_string(kind) + " mode " + std::to_string(mode);
      const std::vector<uint32_t> spirv = Accepted(*hs, test::Stage::kHull, what);
      EXPECT_EQ(TessLevelsWritten(spirv), kind >= 5 ? quad : triangle) << what;
      ++hull_shaders;
    }
  }
  EXPECT_EQ(hull_shaders, 10u);
}

}  // namespace
}  // namespace ziv::graphics
