// The head of a generated shader: constant declarations, the entry signature and the register set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_corpus.h"
#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<Instruction> moveToColour() {
  return {alu(Alu{.vectorOp = 2, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})};
}

// The given list replaces the plan's constants instead of adding to them. A test that wants to
// keep the plan's own entries passes plan.constants back in.
std::string pixelText(std::vector<ContainerPlan::Constant> constants, ContainerPlan plan = pixelShaderPlan()) {
  plan.constants = std::move(constants);
  return translate(pixelShader(moveToColour(), plan)).out;
}

ContainerPlan vertexShaderPlan(std::vector<uint32_t> elements = {}) {
  ContainerPlan plan;
  plan.vertex = true;
  plan.vertexElements = std::move(elements);
  return plan;
}

std::string vertexText(ContainerPlan plan) {
  Program p;
  p.exec({alu(Alu{.vectorOp = 2, .vectorDest = 62, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, 2);
  plan.microcode = p.microcode();
  return translate(encode(plan).bytes).out;
}

// The part of the text between two markers.
std::string between(const std::string& text, std::string_view from, std::string_view to) {
  // The result includes the first marker and stops before the second, which is searched for from
  // the first onwards. If either is absent the result is empty, so a HasSubstr check on it fails.
  const size_t begin = text.find(from);
  const size_t end = text.find(to, begin);
  return begin == std::string::npos || end == std::string::npos ? "" : text.substr(begin, end - begin);
}

TEST(ConstantDeclarations, SingleRegistersArraysSamplersAndBooleans) {
  // Register 5 lies at byte 5 * 16 = 80. Sampler slot 5 has its cube index at 128 + 5 * 4 = 148
  // and its sampler index at 192 + 5 * 4 = 212; the packoffsets name the same bytes, since c9.y is
  // 9 * 16 + 4 = 148 and c13.y is 13 * 16 + 4 = 212. The two branches must agree on this layout.
  // Pixel booleans follow 128 others, so bit 3 becomes 131.
  const std::string ps = pixelText({{"gFoo", kFloat4, 5}, {"s", kSampler, 5}, {"gFlag", kBool, 3}, {"gInts", kInt4, 0}});
  const std::string spirv = between(ps, "#ifdef __spirv__\n\n#define", "#else");
  const std::string cbuffers = between(ps, "#else\n\ncbuffer", "#endif");
  EXPECT_THAT(spirv, HasSubstr("#define gFoo KX_LOAD_FLOAT4(Pixel, 80)\n"));
  EXPECT_THAT(cbuffers, HasSubstr("#define gFoo g_PixelShaderConstantsArr[5]\n"));
  EXPECT_THAT(spirv, HasSubstr("#define s_TextureCubeDescriptorIndex KX_SHARED_UINT(148)\n"));
  EXPECT_THAT(spirv, HasSubstr("#define s_SamplerDescriptorIndex KX_SHARED_UINT(212)\n"));
  EXPECT_THAT(cbuffers, HasSubstr("\tuint s_TextureCubeDescriptorIndex : packoffset(c9.y);\n"));
  EXPECT_THAT(cbuffers, HasSubstr("\tuint s_SamplerDescriptorIndex : packoffset(c13.y);\n"));
  EXPECT_THAT(ps, HasSubstr("#endif\n\t#define gFlag BOOL_BIT(131)\n\n"));
  // Integer constants in the table get no declaration.
  EXPECT_THAT(ps, Not(HasSubstr("gInts")));
  // Buffer-load defines keep the table's order across register sets.
  EXPECT_THAT(pixelText({{"sFirst", kSampler, 2}, {"gAfter", kFloat4, 6}}),
              HasSubstr("#define sFirst_SamplerDescriptorIndex KX_SHARED_UINT(200)\n#define gAfter KX_LOAD_FLOAT4(Pixel, 96)\n"));
  EXPECT_THAT(cbuffers, HasSubstr("cbuffer PixelShaderConstants : register(b1, space4)\n{\n\tfloat4 g_PixelShaderConstantsArr[256] : packoffset(c0);\n};\n"));

  ContainerPlan vs = vertexShaderPlan();
  vs.constants = {{"gBones", kFloat4, 10, 40}, {"gFlag", kBool, 3}};
  const std::string text = vertexText(vs);
  // The bound comes from the 256 registers, not from the declared count of 40: an array at
  // register 10 can reach index 245, because 10 + 245 = 255. Larger indices yield 0.0.
  EXPECT_THAT(text, HasSubstr("#define gBones(INDEX) select((INDEX) < 246, KX_LOAD_FLOAT4(Vertex, (10 + min(INDEX, 245)) * 16), 0.0)\n"));
  EXPECT_THAT(text, HasSubstr("#define gBones(INDEX) CONST_REL(10 + (INDEX))\n"));
  EXPECT_THAT(text, HasSubstr("\t#define gFlag BOOL_BIT(3)\n"));
}

TEST(ConstantDeclarations, VertexShaderWithoutConstantsStillDeclaresBothBranches) {
  const std::string text = vertexText(vertexShaderPlan());
  EXPECT_THAT(text, HasSubstr("\n\nstatic bool kxPrevConsts = false;\n\n#ifdef __spirv__\n\n"));
  // The cast turns a negative index into a huge one, so a single comparison covers both ends. The
  // min is needed as well, because select evaluates both operands and the load would otherwise run
  // with the bad index.
  EXPECT_THAT(text, HasSubstr("#define CONST_REL(INDEX) select((uint)(INDEX) < 256, KX_LOAD_FLOAT4(Vertex, min((uint)(INDEX), 255) * 16), 0.0)\n"));
  EXPECT_THAT(text, HasSubstr("#define CONST_REL(INDEX) select((uint)(INDEX) < 256, kxVsc(min((uint)(INDEX), 255)), 0.0)\n"));
  EXPECT_THAT(text, HasSubstr("cbuffer VertexShaderConstants : register(b0, space4)\n"));
  // Constant reads in the cbuffer branch go through this function, so setting kxPrevConsts
  // switches the same shader code to the previous constants.
  EXPECT_THAT(text, HasSubstr("float4 kxVsc(uint i) { return kxPrevConsts ? g_VertexShaderConstantsPrevArr[i] : g_VertexShaderConstantsArr[i]; }\n\n"));
  EXPECT_THAT(text, HasSubstr("cbuffer SharedConstants : register(b2, space4)\n{\n\tDEFINE_SHARED_CONSTANTS();\n};\n\n#endif\n\n"));
}

TEST(ConstantDeclarations, FadeRangeIsWrappedOnlyBesideShadowMapOffsets) {
  const ContainerPlan::Constant fade{"depthBias_FadeRange_FalloffStart_FalloffRate", kFloat4, 7};
  const std::string plain = pixelText({fade});
  EXPECT_THAT(plain, HasSubstr("#define depthBias_FadeRange_FalloffStart_FalloffRate KX_LOAD_FLOAT4(Pixel, 112)\n"));
  // The second constant is what triggers the wrapping. Both branches must wrap the value, or the
  // two builds would fade differently.
  const std::string wrapped = pixelText({fade, {"shadowMapOffsetScales", kFloat4, 8}});
  EXPECT_THAT(wrapped, HasSubstr("#define depthBias_FadeRange_FalloffStart_FalloffRate kxRtFade(KX_LOAD_FLOAT4(Pixel, 112))\n"));
  EXPECT_THAT(wrapped, HasSubstr("#define depthBias_FadeRange_FalloffStart_FalloffRate kxRtFade(g_PixelShaderConstantsArr[7])\n"));
}

TEST(EntrySignature, PixelShaderOutputsFollowTheMaskAndLightFollowsShadowOffsets) {
  ContainerPlan plan = pixelShaderPlan();
  // Bit 0 asks for colour 0 and bit 4 for depth, so 0x11 gives oC0 and oDepth and no other colour.
  // The motion output does not depend on the mask and stays at target 4.
  plan.outputMask = 0x11;
  const std::string ps = pixelText(plan.constants, plan);
  EXPECT_THAT(ps, HasSubstr("#ifndef __spirv__\n[shader(\"pixel\")]\n#endif\nvoid main(\n\tin float4 iPos : SV_Position,\n"
                            "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(0)]]\n#endif\n"
                            "\tin float4 iTexCoord0 : TEXCOORD0,\n"));
  // The plan uses three interpolators, yet the signature lists the whole fixed set at locations 0
  // to 19, which keeps the numbering the same from shader to shader. The light input comes after
  // them at 20.
  EXPECT_THAT(ps, HasSubstr("[[vk::location(19)]]\n#endif\n\tin float4 iNormal1 : NORMAL1,\n"));
  EXPECT_THAT(ps, HasSubstr("\tin uint iFace : SV_IsFrontFace\n#endif\n,\n\tout float4 oC0 : SV_Target0,\n\tout float oDepth : "
                            "SV_Depth,\n\tout float4 oKxMotion : SV_Target4)\n{\n\toKxMotion = kxMotionNdc(iKxMotionPrev, iKxMotionCur);\n"));
  EXPECT_THAT(ps, Not(HasSubstr("iKxLight")));
  EXPECT_THAT(pixelText({{"shadowMapOffsetScales", kFloat4, 8}}),
              HasSubstr("[[vk::location(20)]]\n#endif\n\tin float4 iKxLight : KXLIGHT0,\n#ifdef __spirv__\n"));
}

TEST(EntrySignature, VertexInputsTakeTheirLocationsOnce) {
  ContainerPlan plan = vertexShaderPlan({vertexElement(5, 0, 1), vertexElement(5, 0, 2), vertexElement(5, 9, 3),
                                         vertexElement(4, 0, 4), vertexElement(3, 0, 5), vertexElement(5, 7, 6),
                                         vertexElement(0, 1, 7)});
  const std::string text = vertexText(plan);
  const std::string inputs = between(text, "void kxVsMain(\n", "\tin uint iVertexId");
  EXPECT_EQ(inputs.find("iTexCoord0"), inputs.rfind("iTexCoord0")) << "declared twice";
  EXPECT_THAT(inputs, HasSubstr("\t#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(13)]] \n#else\n"
                                "[[vk::location(4)]] \n#endif\nin float4 iTexCoord0 : TEXCOORD0,\n"));
  // The first number is for the buffer build, the second for the plain layout. There 0 is the
  // lowest free location; 1 belongs to Normal0, although that element comes later in the list, so
  // PointSize0 gets 2 and Position1 gets 3.
  EXPECT_THAT(inputs, HasSubstr("[[vk::location(22)]] \n#else\n[[vk::location(0)]] \n#endif\nin float4 iTexCoord9 : TEXCOORD9,\n"));
  EXPECT_THAT(inputs, HasSubstr("\t#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n\n#error Unsupported KX Vulkan vertex "
                                "semantic\n\n#else\n[[vk::location(2)]] \n#endif\nin float4 iPointSize0 : PSIZE0,\n"));
  EXPECT_THAT(inputs, HasSubstr("[[vk::location(5)]] \n#else\n[[vk::location(1)]] \n#endif\nin uint4 iNormal0 : NORMAL0,\n"));
  // TexCoord7 keeps the plain layout's location 15; Position1, which the table also puts there, takes the lowest
  // location none of this shader's inputs has in the table, as TexCoord9 and PointSize did: all stay below the 16
  // vertex attributes every Vulkan device offers.
  EXPECT_THAT(inputs, HasSubstr("[[vk::location(20)]] \n#else\n[[vk::location(15)]] \n#endif\nin float4 iTexCoord7 : TEXCOORD7,\n"));
  EXPECT_THAT(inputs, HasSubstr("[[vk::location(1)]] \n#else\n[[vk::location(3)]] \n#endif\nin float4 iPosition1 : POSITION1,\n"));

  ShaderRecompiler recompiler = translate([&] {
    Program p;
    p.exec({}, 2);
    plan.microcode = p.microcode();
    return encode(plan).bytes;
  }());
  // The second TexCoord0 is left out of the signature but not out of this map. It is keyed by the
  // third argument of vertexElement(), so both entries can still be looked up.
  EXPECT_EQ(recompiler.vertexElements.size(), 7u);
  EXPECT_EQ(recompiler.vertexElements.at(2), vertexElement(5, 0, 2));

  plan.constants = {{"instance_data", kFloat4, 20, 4}};
  // A constant named instance_data removes the vertex inputs although the plan still has its
  // elements; the vertex ID is the one input left.
  EXPECT_EQ(between(vertexText(plan), "void kxVsMain(\n", "\tout precise"), "void kxVsMain(\n\tin uint iVertexId : SV_VertexID,\n");
}

TEST(RegisterSetup, DefinitionsBecomeLocals) {
  ContainerPlan plan = pixelShaderPlan();
  plan.floatDefinitions = {{260, 4, {floatBits(1.0f), 0, 0, 0}}, {261, 4, {floatBits(750.0f), floatBits(1.0f), 0, 0}}};
  // The bytes of a value are read from the low end as signed numbers: 0x00FF0A05 gives 5, 10, then
  // 0xFF as -1, then 0. The next two values fill i1 and i2. For 8989, (8989 - 8992) / 4 truncates
  // to 0, so it overwrites i0 in a plain assignment, because the variable is already declared.
  plan.integerDefinitions = {{8992, {0x00FF0A05u, 1, 2}}, {9000, {3}}, {8989, {4}}};
  const std::string ps = pixelText(plan.constants, plan);
  EXPECT_THAT(ps, HasSubstr("{\n\toKxMotion = kxMotionNdc(iKxMotionPrev, iKxMotionCur);\n"
                            "\tfloat4 c4 = asfloat(uint4(0x3F800000, 0x0, 0x0, 0x0));\n"
                            "\tfloat4 c5 = asfloat(uint4(0x443B8000, 0x3F800000, 0x0, 0x0));\n"));
  EXPECT_THAT(ps, HasSubstr("\tint4 i0 = int4(5, 10, -1, 0);\n\tint4 i1 = int4(1, 0, 0, 0);\n\tint4 i2 = int4(2, 0, 0, 0);\n"
                            "\ti2 = int4(3, 0, 0, 0);\n\ti0 = int4(4, 0, 0, 0);\n\n"));
  // Register 9000 starts at loop constant 2 and 8989 truncates to 0; the later value wins.
  EXPECT_EQ(translate(pixelShader(moveToColour(), plan)).loopConstantText(2), "0x3u");
  EXPECT_EQ(translate(pixelShader(moveToColour(), plan)).loopConstantText(0), "0x4u");
  EXPECT_EQ(translate(pixelShader(moveToColour(), plan)).loopConstantText(3), "g_LoopConstant(3)");

  // Beside this constant, the 750.0 (0x443B8000) in c5 is multiplied by the shadow range scale,
  // and the max with 1.0 keeps the scale from shrinking it. The other three components keep their
  // exact bits through asfloat.
  plan.constants.push_back({"shadowMapOffsetScales", kFloat4, 8});
  EXPECT_THAT(pixelText(plan.constants, plan),
              HasSubstr("\tfloat4 c5 = float4((asfloat(0x443B8000u) * max(kxRtShadowRangeScale(g_ShadowRange), 1.0)), "
                        "asfloat(0x3F800000u), asfloat(0x0u), asfloat(0x0u));\n"));
}

TEST(RegisterSetup, ShadowAtlasOffsetsAreScaledAndRotated) {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back({"g_ShadowMapTextureAtlas", kSampler, 0});
  // The values of c4 are 1 and -2 steps of 1/4096 and are treated as texel offsets. In c5, 9/16384
  // is 2.25 such steps, and c6 is all zero; both are written out unchanged.
  plan.floatDefinitions = {{260, 4, {floatBits(1.0f / 4096), floatBits(-2.0f / 4096), 0, 0}},
                           {261, 4, {floatBits(9.0f / 16384), 0, 0, 0}},
                           {262, 4, {0, 0, 0, 0}}};
  const std::string ps = pixelText(plan.constants, plan);
  EXPECT_THAT(ps, HasSubstr("\tfloat4 c4 = asfloat(uint4(0x39800000, 0xBA000000, 0x0, 0x0)) * g_ShadowAtlasTexelScale;\n"
                            "\tfloat4 c5 = asfloat(uint4(0x3A100000, 0x0, 0x0, 0x0));\n"
                            "\tfloat4 c6 = asfloat(uint4(0x0, 0x0, 0x0, 0x0));\n\n"
                            "\t[branch] if (g_ShadowSoftness > 0.0)\n\t{\n"));
  // The register holds two offsets, xy and zw, and each is turned by the same angle: x' = x * cos
  // - y * sin, y' = x * sin + y * cos. The right side is one expression, so the old c4 is read in
  // full before it is replaced.
  EXPECT_THAT(ps, HasSubstr("\t\tc4 = float4(c4.x * varekCS.x - c4.y * varekCS.y, c4.x * varekCS.y + c4.y * varekCS.x, "
                            "c4.z * varekCS.x - c4.w * varekCS.y, c4.z * varekCS.y + c4.w * varekCS.x);\n\t}\n\n"));
  EXPECT_THAT(ps, Not(HasSubstr("\t\tc5 = ")));
}

TEST(RegisterSetup, InterpolatorsPositionAndTemporaries) {
  ContainerPlan plan = pixelShaderPlan();
  plan.positionRegister = 2;  // also Color0's register: the interpolator keeps it
  plan.interpolators.push_back(interpolator(5, 1, 2));  // a second interpolator into r2: the later one wins
  const std::string ps = pixelText(plan.constants, plan);
  // The second write to r2 has no type, since declaring the name twice would not compile.
  // Registers that no input fills are declared as 0.0, so code may read them before writing.
  EXPECT_THAT(ps, HasSubstr("\tfloat4 r1 = iTexCoord0;\n\tfloat4 r2 = iColor0;\n\tfloat4 r3 = iNormal1;\n\tr2 = iTexCoord1;\n"
                            "\tfloat4 r0 = 0.0;\n\tfloat4 r4 = 0.0;\n"));
  EXPECT_THAT(ps, Not(HasSubstr("iPos.xy * g_PixelPosScale")));
  plan.positionRegister = 6;
  // Subtracting 0.5 turns the pixel centre into whole pixel coordinates, and the sign of x carries
  // the facing: negative means a back face. The scale must be applied before the 0.5 is taken off.
  EXPECT_THAT(pixelText(plan.constants, plan),
              HasSubstr("\tfloat4 r6 = \n#ifdef VAREK_RECOMP\n\t\tfloat4((iPos.xy * g_PixelPosScale - 0.5) * float2(iFace ? 1.0 : -1.0, "
                        "1.0), 0.0, 0.0);\n#else\n\t\tfloat4((iPos.xy - 0.5) * float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0);\n#endif\n"
                        "\tfloat4 r7 = 0.0;\n"));
  EXPECT_THAT(ps, HasSubstr("\tfloat4 r127 = 0.0;\n\tfloat kxVertexIndex = 0.0f;\n\tint a0 = 0;\n\tint aL = 0;\n\tbool p0 = false;\n"
                            "\tfloat ps = 0.0;\n\tfloat2 pixelCoord = 0.0;\n\tCubeMapData cubeMapData = (CubeMapData)0;\n"));

  ContainerPlan vs = vertexShaderPlan();
  vs.interpolators = {interpolator(5, 0, 0), interpolator(10, 1, 0)};
  const ShaderRecompiler recompiler = translate([&] {
    Program p;
    p.exec({}, 2);
    vs.microcode = p.microcode();
    return encode(vs).bytes;
  }());
  // The key is the export number, which is the position in the interpolator list, so an export
  // instruction finds its output name here.
  EXPECT_EQ(recompiler.interpolators.at(0), "oTexCoord0");
  EXPECT_EQ(recompiler.interpolators.at(1), "oColor1");
  // Outputs are cleared first, including those this shader does not declare, such as oNormal1, so
  // the next stage reads defined values.
  EXPECT_THAT(recompiler.out, HasSubstr("\toPos = 0.0;\n\toTexCoord0 = 0.0;\n"));
  // The mask keeps 24 bits, the largest range of whole numbers that a float holds without gaps.
  EXPECT_THAT(recompiler.out, HasSubstr("\toNormal1 = 0.0;\n\toKxLight = 0.0;\n\tfloat3 kxLight = 0.0;\n\n"
                                        "\tfloat4 r0 = float4(float(iVertexId & 0xFFFFFFu), 0.0f, 0.0f, 0.0f);\n"));
  EXPECT_THAT(recompiler.out, Not(HasSubstr("pixelCoord")));
}

TEST(RegisterSetup, RayTracingStateOfShadowAndWaterShaders) {
  // When a shader has both constants, the shadow set-up wins: the position comes from the light
  // input and no camera position is written. With the water constant alone, the position is taken
  // from TexCoord4 and the camera from the w column of the inverse view matrix.
  EXPECT_THAT(pixelText({{"shadowMapOffsetScales", kFloat4, 8}, {"gWaterSpec", kFloat4, 9}}),
              HasSubstr("\tfloat ps = 0.0;\n\tg_kxRtPixelPos = kxRtWorldPos(iKxLight.xyz);\n\tg_kxRtShadowVis = "
                        "kxRtShadowsReplace() ? kxRtVisibilitySoft(g_kxRtPixelPos) : -1.0;\n\tfloat2 pixelCoord"));
  EXPECT_THAT(pixelText({{"gWaterSpec", kFloat4, 9}}),
              HasSubstr("\tg_kxRtPixelPos = iTexCoord4.xyz;\n\tg_kxRtCameraPos = float3(ViewInvMat(0).w, ViewInvMat(1).w, "
                        "ViewInvMat(2).w);\n"));
}

}  // namespace
}  // namespace shadesmith::test
