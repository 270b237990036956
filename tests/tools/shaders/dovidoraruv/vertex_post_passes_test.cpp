// The vertex post-passes: the light copy after shadow-map dot products and the two-call motion wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "fixture_corpus.h"
#include "test_support.h"
#include "vertex_post_passes.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LightPass, CopiesShadowMapAxesIntoTheLight) {
  std::string text = "\t\tr1.y = dot(r0, shadowMapV);\n\tr2.x = dot(r0.xyzw, shadowMapU.xyzw);\n\tr3.z = dot(r0, shadowMapZed);\nlast";
  applyLightPass(text);
  EXPECT_EQ(text, "\t\tr1.y = dot(r0, shadowMapV);\n\t\tkxLight.y = r1.y;\n\tr2.x = dot(r0.xyzw, shadowMapU.xyzw);\n\tkxLight.x = r2.x;\n"
                  "\tr3.z = dot(r0, shadowMapZed);\nlast\n");
  // Without shadowMapU anywhere the text is left alone, even with other axes in it.
  std::string untouched = "\tr1.y = dot(r0, shadowMapV);";
  applyLightPass(untouched);
  EXPECT_EQ(untouched, "\tr1.y = dot(r0, shadowMapV);");

  const std::string shader = translate(fixture("vs_light").bytes).out;
  EXPECT_THAT(shader, HasSubstr("\t\tr5.z = dot(r1.xyzw, shadowMapZ.xyzw);\n\t\tkxLight.z = r5.z;\n"));
}

TEST(WrapperPass, RunsTheShaderWithPreviousAndCurrentConstants) {
  std::string text =
      "head\n#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n\tin float4 iPosition0 : POSITION0,\n"
      "\tin uint iVertexId : SV_VertexID,\n\tout precise float4 oPos : SV_Position,\n\tout float4 oTexCoord0 : TEXCOORD0,\n"
      "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(20)]]\n#endif\n\tout float4 oKxLight : KXLIGHT0)\n{\n\tbody;\n}";
  wrapVertexMain(text);
  EXPECT_EQ(text,
            "head\nvoid kxVsMain(\n\tin float4 iPosition0 : POSITION0,\n\tin uint iVertexId : SV_VertexID,\n\tout precise float4 oPos : "
            "SV_Position,\n\tout float4 oTexCoord0 : TEXCOORD0,\n#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n"
            "[[vk::location(20)]]\n#endif\n\tout float4 oKxLight : KXLIGHT0)\n{\n\tbody;\n}"
            "\n\n#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n\tin float4 iPosition0 : POSITION0,\n"
            "\tin uint iVertexId : SV_VertexID,\n\tout precise float4 oPos : SV_Position,\n\tout float4 oTexCoord0 : TEXCOORD0,\n"
            "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(21)]]\n#endif\n\tout float4 oKxMotionPrev : KX_MOTION0,\n"
            "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(22)]]\n#endif\n\tout float4 oKxMotionCur : KX_MOTION1,\n"
            "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(20)]]\n#endif\n\tout float4 oKxLight : KXLIGHT0)\n{\n"
            "\tfloat4 kxPrev_oPos;\n\tfloat4 kxPrev_oTexCoord0;\n\tfloat4 kxPrev_oKxLight;\n\tkxPrev_oPos = 0.0;\n"
            "\t[branch] if (g_KxMotionValid != 0)\n\t{\n\t\tkxPrevConsts = true;\n"
            "\t\tkxVsMain(iPosition0, iVertexId, kxPrev_oPos, kxPrev_oTexCoord0, kxPrev_oKxLight);\n\t}\n"
            "\tkxPrevConsts = false;\n\tkxVsMain(iPosition0, iVertexId, oPos, oTexCoord0, oKxLight);\n"
            "\toKxMotionPrev = kxPrev_oPos;\n\toKxMotionCur = oPos;\n}");
  for (std::string unchanged : {std::string("void main(\n\tin uint i : X)\n{\n}"), std::string("#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n")}) {
    const std::string before = unchanged;
    wrapVertexMain(unchanged);
    EXPECT_EQ(unchanged, before);
  }
}

TEST(WrapperPass, OnlyVertexShadersAreWrapped) {
  EXPECT_THAT(translate(fixture("vs_basic").bytes).out, HasSubstr("void kxVsMain(\n"));
  const std::string ps = translate(fixture("ps_minimal").bytes).out;
  EXPECT_THAT(ps, Not(HasSubstr("kxVsMain")));
  EXPECT_TRUE(ps.ends_with("return;\n}"));
}

}  // namespace
}  // namespace shadesmith::test

namespace shadesmith::test {
namespace {

// Random lines built from the patterns' own pieces, so that near-misses (a missing blank, "int", "preciseX", a ';'
// before the name, an axis letter glued to a word) are common.
std::string randomText(std::mt19937& random, std::initializer_list<std::string_view> pieces, int count) {
  const std::vector<std::string_view> all(pieces);
  std::string text;
  for (int i = 0; i < count; ++i) text += all[random() % all.size()];
  return text;
}

// The light pass as a regular expression over each line: the reference the hand scan must agree with.
std::string lightPassByRegex(const std::string& text) {
  static const std::regex lightWrite(R"(^(\s*)([A-Za-z0-9_]+\.[xyzw]) = dot\([^;]*\bshadowMap([UVZ])\b)");
  std::string result;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    result += line + "\n";
    std::smatch match;
    if (std::regex_search(line, match, lightWrite)) {
      const char axis = match[3].str()[0];
      result += match[1].str() + "kxLight." + (axis == 'U' ? "x" : axis == 'V' ? "y" : "z") + " = " + match[2].str() + ";\n";
    }
    start = end + 1;
  }
  return result;
}

// The passes scan the text by hand; std::regex with the patterns they implement is the reference.
TEST(PostPassScanners, AgreeWithTheRegularExpressionsTheyImplement) {
  const std::regex parameter(R"(\b(in|out)\s+(?:precise\s+)?\w+\s+(\w+)\s*:)");
  std::mt19937 random(12345);

  for (int round = 0; round < 4000; ++round) {
    // Half the lines start as a light write would, so that what follows the "dot(" decides.
    std::string text = std::string(random() % 2 ? "\tr1.x = dot(" : "") +
        randomText(random, {" ", "\t", "r1.x", "r1", ".", "x", "w", " = dot(", "(", ";", "shadowMap", "shadowMapU", "shadowMapV", "U",
                                "Z", "_", "a", ", ", ")", "\n"},
                   1 + int(random() % 10)) +
        "\nshadowMapU";  // the pass only runs on text naming shadowMapU
    const std::string expected = lightPassByRegex(text);
    const std::string before = text;
    applyLightPass(text);
    ASSERT_EQ(text, expected) << "text: " << before;
  }

  for (int round = 0; round < 4000; ++round) {
    const std::string parameters = randomText(
        random, {"in ", "out ", "in", "out", " ", "\t", "\n", "precise ", "precise", "float4 ", "x", "_", " : ", ":", ",", "int", "o"},
        1 + int(random() % 10));
    std::vector<std::pair<bool, std::string>> expected;
    for (auto it = std::sregex_iterator(parameters.begin(), parameters.end(), parameter); it != std::sregex_iterator(); ++it)
      expected.emplace_back((*it)[1].str() == "out", (*it)[2].str());
    ASSERT_EQ(entryParameters(parameters), expected) << "parameters: " << parameters;
  }

  // And the corpus's own shaders, whose light writes are the real case.
  size_t lightShaders = 0;
  for (const auto& f : fixtureCorpus()) {
    std::string text = translate(f.bytes).out;
    if (text.find("shadowMapU") == std::string::npos) continue;
    ++lightShaders;
    const std::string expected = lightPassByRegex(text);
    applyLightPass(text);
    EXPECT_EQ(text, expected) << f.name;
  }
  EXPECT_GT(lightShaders, 0u);
}

}  // namespace
}  // namespace shadesmith::test
