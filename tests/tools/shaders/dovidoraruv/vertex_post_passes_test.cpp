// The vertex post-passes: the light copy after shadow-map dot products and the two-call motion wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
