// Every shader shadesmith writes for the fixture corpus compiles with glslang in each setting of the shared
// header, and the SPIR-V passes spirv-val.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "fixture_corpus.h"
#include "hlsl_compiler.h"
#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;

// The parameter is a fixture's name, so each container becomes a test of its own and a failure
// names the shader.
class CorpusCompile : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusCompile, CompilesInEverySetting) {
  HlslCompiler h;
  const Fixture& f = fixture(GetParam());
  const std::filesystem::path hlsl = h.translate(f.name, f.bytes);
  // The checks are EXPECTs, so a setting that fails does not hide the ones after it. When glslang
  // fails, compile leaves the validator's exit code at 0, and the setting is reported once.
  for (Variant v : {Variant::VulkanBuffers, Variant::Vulkan, Variant::Dxil, Variant::VulkanDrawBlock}) {
    const Compiled c = h.compile(hlsl, f.vertex, v);
    EXPECT_EQ(c.glslang.exitCode, 0) << "variant " << int(v) << "\n" << c.glslang.out << c.glslang.err;
    EXPECT_EQ(c.validator.exitCode, 0) << "variant " << int(v) << "\n" << c.validator.out << c.validator.err;
  }
}

std::vector<std::string> corpusNames() {
  std::vector<std::string> names;
  for (const Fixture& f : fixtureCorpus()) names.push_back(f.name);
  return names;
}

// The name goes unchanged into the test's name, so fixture names have to be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, CorpusCompile, ::testing::ValuesIn(corpusNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A vertex input the Vulkan buffer layout has no place for stops that build only.
TEST(HlslCompileOracle, UnplacedVertexInputFailsOnlyTheBufferLayout) {
  ContainerPlan plan;
  plan.vertex = true;
  Program p;
  // The exec clause is kept because the vertex element below has to point at the slot of the fetch
  // instruction inside it.
  const uint32_t exec = p.exec({fetch(VertexFetch{1, 0, 0})});
  p.exec({alu(Alu{.vectorOp = 2, .vectorDest = 62, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, 2);
  plan.vertexElements = {vertexElement(4, 0, p.instructionSlot(exec, 0))};
  plan.microcode = p.microcode();
  HlslCompiler h;
  const std::filesystem::path hlsl = h.translate("point_size", encode(plan).bytes);
  const Compiled buffers = h.compile(hlsl, true, Variant::VulkanBuffers);
  EXPECT_NE(buffers.glslang.exitCode, 0);
  EXPECT_THAT(buffers.glslang.out + buffers.glslang.err, HasSubstr("Unsupported KX Vulkan vertex semantic"));
  for (Variant v : {Variant::Vulkan, Variant::Dxil}) {
    const Compiled c = h.compile(hlsl, true, v);
    EXPECT_EQ(c.glslang.exitCode + c.validator.exitCode, 0) << c.glslang.out << c.validator.out;
  }
}

// Uniform member offsets as glslang reflects them: name -> byte offset.
std::map<std::string, int> reflectedOffsets(const std::string& reflection) {
  std::map<std::string, int> offsets;
  // A line starting "a.b: offset 16," gives the entry "a.b" -> 16. Dots are accepted because
  // members of a named block are listed with the block's name in front.
  static const std::regex member(R"(^([A-Za-z_][\w.]*): offset (\d+),)");
  std::istringstream lines(reflection);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, member)) offsets[m[1]] = std::stoi(m[2]);
  }
  return offsets;
}

// The constant-buffer branch places every descriptor index and shared constant at the byte offset the SPIR-V
// branch reads it from.
TEST(HlslCompileOracle, BothBranchesAgreeOnTheSharedConstantsLayout) {
  HlslCompiler h;
  const Fixture& f = fixture("ps_texture");
  const std::filesystem::path hlsl = h.translate(f.name, f.bytes);
  // glslang prints its reflection for -q, and it needs the link step of -l for that.
  const Compiled dxil = h.compile(hlsl, false, Variant::Dxil, {"-l", "-q"});
  const Compiled vulkan = h.compile(hlsl, false, Variant::Vulkan, {"-l", "-q"});
  ASSERT_EQ(dxil.glslang.exitCode, 0) << dxil.glslang.out;
  ASSERT_EQ(vulkan.glslang.exitCode, 0) << vulkan.glslang.out;
  const std::map<std::string, int> cbuffer = reflectedOffsets(dxil.glslang.out);

  int indices = 0;
  // Takes the index name and the byte offset from the text shadesmith wrote, which is then
  // compared with the offset glslang reflected.
  static const std::regex define(R"(#define (\w+DescriptorIndex) KX_SHARED_UINT\((\d+)\))");
  const std::string text = readFile(hlsl);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), define); it != std::sregex_iterator(); ++it) {
    const auto found = cbuffer.find((*it)[1]);
    if (found == cbuffer.end()) continue;  // declared but not read by this shader
    EXPECT_EQ(found->second, std::stoi((*it)[2])) << (*it)[1];
    ++indices;
  }
  // The lower bound keeps the test from passing with nothing compared, for instance when the
  // define's spelling changes and the pattern no longer matches.
  EXPECT_GE(indices, 8);

  int shared = 0;
  for (const auto& [name, offset] : reflectedOffsets(vulkan.glslang.out)) {
    const std::string_view prefix = "kxSharedConstants.";
    // The descriptor indices were compared one by one above. For the others the names differ by
    // prefix: "kxSharedConstants.x" is looked up as "g_x".
    if (!name.starts_with(prefix) || name == "kxSharedConstants.descriptorIndices") continue;
    const auto found = cbuffer.find("g_" + name.substr(prefix.size()));
    ASSERT_NE(found, cbuffer.end()) << name;
    EXPECT_EQ(found->second, offset) << name;
    ++shared;
  }
  EXPECT_GE(shared, 5);
}

}  // namespace
}  // namespace shadesmith::test
