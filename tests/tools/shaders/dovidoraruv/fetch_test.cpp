// Fetch translation: vertex fetches through the vertex elements, texture fetches through the descriptor indices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A vertex shader whose first exec holds the fetches, each reading the element given for it.
ShaderRecompiler vertexShader(const std::vector<std::pair<VertexFetch, uint32_t>>& fetches,
                              std::vector<ContainerPlan::Constant> constants = {}) {
  // The program has to be assembled before the vertex elements, because each element names the
  // microcode slot of its fetch and that slot is known only once the exec exists.
  ContainerPlan plan;
  plan.vertex = true;
  plan.constants = std::move(constants);
  Program p;
  std::vector<Instruction> instructions;
  for (const auto& [f, element] : fetches) instructions.push_back(fetch(f));
  const uint32_t exec = p.exec(instructions);
  // Opcode 2 is max, so a source paired with itself acts as a plain move, here of r1 into export
  // 62, the position. The trailing 2 makes this exec the one that ends the shader.
  p.exec({alu(Alu{.vectorOp = 2, .vectorDest = 62, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, 2);
  for (size_t i = 0; i < fetches.size(); ++i) {
    // 0x52 splits into usage 5 and index 2, the iTexCoord2 input. The same packed number appears
    // in decimal in the generated calls, as in kxVertexInput(82, iTexCoord2).
    const uint32_t usageIndex = fetches[i].second;  // usage << 4 | index
    plan.vertexElements.push_back(vertexElement(usageIndex >> 4, usageIndex & 0xF, p.instructionSlot(exec, uint32_t(i))));
  }
  plan.microcode = p.microcode();
  return translate(encode(plan).bytes);
}

TEST(VertexFetch, InputsByUsage) {
  // In the selectors a letter picks a fetched component, 0 and 1 write that constant on a line of
  // its own, and an underscore leaves the component untouched. So "xyz1" gives one assignment to
  // r1.xyz and another of 1.0 to r1.w.
  const ShaderRecompiler r = vertexShader({{VertexFetch{1, 0, 0, selectors("xyz1")}, 0x00},
                                           {VertexFetch{2, 0, 0, selectors("zyx_")}, 0x30},
                                           {VertexFetch{3, 0, 0, selectors("xy00")}, 0x52},
                                           {VertexFetch{4, 0, 0}, 0x20},
                                           {VertexFetch{5, 0, 0, selectors("____")}, 0xA0}});
  const std::string text = bodyOf(r.out);
  // One substring covers all four fetches, so it also pins their order and rules out extra lines
  // between them.
  EXPECT_THAT(text, HasSubstr("\tr1.xyz = kxVertexInput(0, iPosition0).xyz;\n\tr1.w = 1.0;\n"
                              "\tr2.xyz = tfetchR11G11B10(iNormal0).zyx;\n"
                              "\tr3.xy = tfetchTexcoord(g_SwappedTexcoords, kxVertexInput(82, iTexCoord2), 2).xy;\n\tr3.z = 0.0;\n\tr3.w = 0.0;\n"
                              "\tr4.xyzw = iBlendIndices0.xyzw;\n"));
  // Nothing to assign: the fetch writes no line at all.
  EXPECT_THAT(text, Not(HasSubstr("r5.")));
  // Bit 0 depends on which elements are fetched: it is set for this mix of inputs and stays clear
  // for a shader that reads nothing but the position.
  EXPECT_EQ(r.specConstantsMask & 1, 1u);
  EXPECT_EQ(vertexShader({{VertexFetch{1, 0, 0}, 0x00}}).specConstantsMask & 1, 0u);
}

TEST(VertexFetch, InstancedShadersFetchTheirOwnVertices) {
  // The last two numbers are the index register and its component: 4 and 2 read the vertex index
  // from r4.z.
  VertexFetch position{1, 4, 2};
  // Rounding adds 0.5 before the floor, while the uv fetch below, without the flag, gets a bare
  // floor(r6.x).
  position.rounded = true;
  VertexFetch normal{2, 4, 2, selectors("xyz_")};
  // No new kxVertexIndex line is expected for this fetch; it relies on the value the position
  // fetch has just computed, so the two must stay in this order.
  normal.reusesIndex = true;
  VertexFetch uv{3, 6, 0, selectors("xy__")};
  // Adding the instance_data constant turns the inputs into kxVertexFetch calls. Their first
  // argument is the packed usage and index in decimal, 0x30 as 48 and 0x50 as 80.
  const std::string text = bodyOf(vertexShader({{position, 0x00}, {normal, 0x30}, {uv, 0x50}}, {{"instance_data", kFloat4, 20, 4}}).out);
  EXPECT_THAT(text, HasSubstr("\tkxVertexIndex = floor(r4.z + 0.5f);\n\tr1.xyzw = kxVertexFetch(0, kxVertexIndex, false).xyzw;\n"
                              "\tr2.xyz = tfetchR11G11B10(asuint(kxVertexFetch(48, kxVertexIndex, true))).xyz;\n"
                              "\tkxVertexIndex = floor(r6.x);\n"
                              "\tr3.xy = tfetchTexcoord(g_SwappedTexcoords, kxVertexFetch(80, kxVertexIndex, false), 0).xy;\n"));
}

TEST(VertexFetch, PredicatedAndMissingElements) {
  VertexFetch f{1, 0, 0};
  // The condition is left at its default, which yields the negated test on p0.
  f.predicated = true;
  EXPECT_THAT(bodyOf(vertexShader({{f, 0x00}}).out), HasSubstr("\tif (!p0)\n\t{\n\t\tr1.xyzw = kxVertexInput(0, iPosition0).xyzw;\n\t}\n"));

  ContainerPlan plan;
  plan.vertex = true;
  Program p;
  // The plan gets no vertex elements, so the lookup for this fetch has to fail. It is the first
  // instruction of the only exec and yet is reported as slot 1, not 0.
  p.exec({fetch(VertexFetch{1, 0, 0})}, 2);
  plan.microcode = p.microcode();
  // Catching by hand lets the test compare the exact message, which EXPECT_THROW alone would not
  // do. The failure inside the try block covers the case where nothing is thrown.
  try {
    translate(encode(plan).bytes);
    ADD_FAILURE() << "a fetch without element was translated";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "vertex fetch at slot 1 has no vertex element");
  }
}

ContainerPlan samplerPlan() {
  ContainerPlan plan = pixelShaderPlan();
  // Slots 0, 2 and 6 get names. Slot 3 must stay free, because the test of default names relies on
  // it.
  plan.constants.push_back({"gDiffuse", kSampler, 0});
  plan.constants.push_back({"gCube", kSampler, 2});
  plan.constants.push_back({"gVolume", kSampler, 6});
  return plan;
}

std::string textureBody(const std::vector<TextureFetch>& fetches, ContainerPlan plan = samplerPlan()) {
  std::vector<Instruction> instructions;
  for (const TextureFetch& f : fetches) instructions.push_back(fetch(f));
  return bodyOf(translate(pixelShader(instructions, plan)).out);
}

TEST(TextureFetch, DimensionsOffsetsAndTheWeights) {
  // Offsets are given in half texels, so -3 and 5 become -1.5 and 2.5. The "yx" swizzle applies to
  // the coordinate, both in the fetch and in getPixelCoord. The last four numbers are the mag,
  // min, mip and aniso values echoed in the comment line.
  EXPECT_THAT(textureBody({TextureFetch{1, 5, 1, 0, "yx", selectors("xyzw"), 1, -3, 5, 1, 2, 1, 3}}),
              HasSubstr("// varek_tfetch slot=0 mag=1 min=2 mip=1 aniso=3\n\tpixelCoord = getPixelCoord(gDiffuse_Texture2DDescriptorIndex, r1.yx);\n"
                        "\tr5.xyzw = tfetch2D(gDiffuse_Texture2DDescriptorIndex, gDiffuse_SamplerDescriptorIndex, r1.yx, float2(-1.5, 2.5)).xyzw;\n"));
  // Opcode 19 asks for the filter weights. It still records the pixel coordinate and takes the
  // offset, 2 halves giving 1, but writes no varek_tfetch line.
  const std::string weights = textureBody({TextureFetch{19, 5, 1, 0, "xy", selectors("x_0_"), 1, 2, 0}});
  EXPECT_THAT(weights, HasSubstr("\n\tpixelCoord = getPixelCoord(gDiffuse_Texture2DDescriptorIndex, r1.xy);\n"
                                 "\tr5.x = getWeights2D(gDiffuse_Texture2DDescriptorIndex, gDiffuse_SamplerDescriptorIndex, r1.xy, "
                                 "float2(1, 0)).x;\n\tr5.z = 0.0;\n"));
  EXPECT_THAT(weights, Not(HasSubstr("varek_tfetch")));
  // The number after the selectors is the dimension: 0 for 1D, 1 for 2D, 2 for 3D and 3 for cube.
  // It picks both the function and the descriptor name.
  EXPECT_THAT(textureBody({TextureFetch{1, 5, 1, 6, "zyx", selectors("wzyx"), 2}}),
              HasSubstr("\tr5.xyzw = tfetch3D(gVolume_Texture3DDescriptorIndex, gVolume_SamplerDescriptorIndex, r1.zyx).wzyx;\n"));
  EXPECT_THAT(textureBody({TextureFetch{1, 5, 1, 2, "xyw", selectors("xyzw"), 3}}),
              HasSubstr("\tr5.xyzw = tfetchCube(gCube_TextureCubeDescriptorIndex, gCube_SamplerDescriptorIndex, r1.xyw, cubeMapData).xyzw;\n"));
  // One-dimensional textures sit in the 2D heap; only slot 0 in 2D records the pixel coordinate.
  const std::string linear = textureBody({TextureFetch{1, 5, 1, 0, "x", selectors("xxxx"), 0}});
  EXPECT_THAT(linear, HasSubstr("\tr5.xyzw = tfetch1D(gDiffuse_Texture2DDescriptorIndex, gDiffuse_SamplerDescriptorIndex, r1.x).xxxx;\n"));
  EXPECT_THAT(linear, Not(HasSubstr("pixelCoord = ")));
}

TEST(TextureFetch, UnnamedSlotsGetDefaultNamesTheDeclarationsProvide) {
  const ShaderRecompiler r = translate(pixelShader({fetch(TextureFetch{1, 5, 1, 3, "xy", selectors("xyzw"), 1})}, samplerPlan()));
  EXPECT_THAT(r.out, HasSubstr("tfetch2D(s3_Texture2DDescriptorIndex, s3_SamplerDescriptorIndex, r1.xy, float2(0, 0))"));
  // The argument 12 is slot 3 times four bytes, and the w in the packoffset below is the fourth
  // component, again slot 3.
  EXPECT_THAT(r.out, HasSubstr("#define s3_Texture2DDescriptorIndex KX_SHARED_UINT(12)\n"));
  EXPECT_THAT(r.out, HasSubstr("\tuint s3_SamplerDescriptorIndex : packoffset(c12.w);\n"));
  // Slot 16 must be refused with an exception and not be given a default name as slot 3 was.
  EXPECT_THROW(translate(pixelShader({fetch(TextureFetch{1, 5, 1, 16, "xy", selectors("xyzw"), 1})})), TranslationError);
}

TEST(TextureFetch, ConstantsPredicatesAndOtherOpcodes) {
  // With only constant selectors there is nothing to sample, so the expected block holds two
  // assignments and no tfetchCube call. The varek_tfetch line is still written, ahead of the
  // predicate's if.
  TextureFetch predicated{1, 5, 1, 2, "xyw", selectors("01__"), 3};
  predicated.predicated = true;
  predicated.condition = true;
  EXPECT_THAT(textureBody({predicated}), HasSubstr("// varek_tfetch slot=2 mag=0 min=0 mip=0 aniso=0\n\tif (p0)\n\t{\n\t\tr5.x = 0.0;\n\t\tr5.y = 1.0;\n\t}\n"));
  // Opcode 2 is neither a fetch nor a weights request, and it must leave r5 unassigned.
  const std::string other = textureBody({TextureFetch{2, 5, 1, 0, "xy", selectors("xyzw"), 1}});
  EXPECT_THAT(other, Not(HasSubstr("r5.")));
  EXPECT_THAT(other, Not(HasSubstr("varek_tfetch")));
}

TEST(TextureFetch, RayTracingWrappers) {
  ContainerPlan shadow = pixelShaderPlan();
  // This replaces the default constants, so the names listed here are what leads to the ray
  // tracing wrappers.
  shadow.constants = {{"shadowMapOffsetScales", kFloat4, 10}, {"samp_depth", kSampler, 1}, {"env_map", kSampler, 2}};
  const std::string text = textureBody({TextureFetch{1, 5, 1, 1, "xyz", selectors("xxxx"), 2},
                                        TextureFetch{1, 6, 2, 2, "zyx", selectors("zyxw"), 3},
                                        TextureFetch{1, 7, 2, 2, "xyz", selectors("xyzw"), 3},
                                        TextureFetch{19, 8, 2, 2, "xyz", selectors("xyzw"), 3}},
                                       shadow);
  EXPECT_THAT(text, HasSubstr("r5.xyzw = kxRtShadowDepth(tfetch3D(samp_depth_Texture3DDescriptorIndex, samp_depth_SamplerDescriptorIndex, r1.xyz)).xxxx;"));
  // The flag at the end is true for this fetch and false for the next. The two differ in both
  // coordinate swizzle and selectors, so these expectations do not show which one sets it.
  EXPECT_THAT(text, HasSubstr("r6.xyzw = kxRtReflect(tfetchCube(env_map_TextureCubeDescriptorIndex, env_map_SamplerDescriptorIndex, r2.zyx, "
                              "cubeMapData), r2.zyx, cubeMapData, true).zyxw;"));
  EXPECT_THAT(text, HasSubstr("r7.xyzw = kxRtReflect(tfetchCube(env_map_TextureCubeDescriptorIndex, env_map_SamplerDescriptorIndex, r2.xyz, "
                              "cubeMapData), r2.xyz, cubeMapData, false).xyzw;"));
  // Weights on the same env_map sampler are left unwrapped.
  EXPECT_THAT(text, HasSubstr("r8.xyzw = getWeightsCube(env_map_TextureCubeDescriptorIndex"));

  ContainerPlan water = pixelShaderPlan();
  // The shadow constant is present too, yet the cube fetch of samp_env must still get the water
  // wrapper.
  water.constants = {{"gWaterSpec", kFloat4, 3}, {"samp_env", kSampler, 5}, {"shadowMapOffsetScales", kFloat4, 10}};
  EXPECT_THAT(textureBody({TextureFetch{1, 6, 2, 5, "xyz", selectors("xyzw"), 3}}, water),
              HasSubstr("r6.xyzw = kxRtReflectWater(tfetchCube(samp_env_TextureCubeDescriptorIndex"));
}

TEST(TextureFetch, VertexShadersHaveNoPixelCoordinate) {
  ContainerPlan plan;
  plan.vertex = true;
  plan.constants = {{"gHeight", kSampler, 0}};
  Program p;
  // The first fetch is 2D on slot 0, the very case that records pixelCoord in a pixel shader, so
  // its absence comes from the shader being a vertex shader.
  p.exec({fetch(TextureFetch{1, 2, 1, 0, "xy", selectors("xxxx"), 1}), fetch(TextureFetch{1, 3, 1, 0, "xyz", selectors("xyzw"), 3}),
          alu(Alu{.vectorOp = 2, .vectorDest = 62, .vectorMask = 0xF, .isExport = true, .src = {temp(2), temp(2), temp(0)}})},
         2);
  plan.microcode = p.microcode();
  const std::string text = translate(encode(plan).bytes).out;
  // The search runs over the whole output and not just the body, so a leftover declaration would
  // fail as well.
  EXPECT_THAT(text, Not(HasSubstr("pixelCoord")));
  // The cube fetch needs the cube state, which vertex shaders otherwise do not declare.
  EXPECT_THAT(text, HasSubstr("\tfloat ps = 0.0;\n\tCubeMapData cubeMapData = (CubeMapData)0;\n"));
}

}  // namespace
}  // namespace shadesmith::test
