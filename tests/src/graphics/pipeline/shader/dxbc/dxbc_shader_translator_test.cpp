// The translator object: modifications, the temporary stack, settings, and the layout of the system constants.
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "cvar/cvar.h"
#include "dxbc_translator_test_access.h"
#include "settings_defaults.h"

namespace ziv::graphics {
namespace {

using Type = DxbcShaderTranslator::HostVertexShaderType;

// Drives the translator object by hand and checks its bookkeeping through return values and
// accessors, without running a shader. BeginTranslation takes the analysis, the modification and
// the register count, and Reset follows it before temporaries, constants or bindings are
// requested. The fetch test goes further, with StartTranslation, the instruction and
// CompleteTranslation in that order. Settings are shared by the whole process, so the tests that
// change them restore the defaults at both ends.
TEST(DxbcShaderTranslator, DefaultModifications) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  EXPECT_EQ(translator.MakeDefaultVertexShaderModification(0, uint32_t(Type::kVertex)), 0xFFFFu);
  // The expected value is 0xFFFF in the low half, bit 28 from the register count (64 << 22), and
  // bits 32 and 33 from the domain shader type.
  EXPECT_EQ(translator.MakeDefaultVertexShaderModification(64, uint32_t(Type::kTriangleDomainCPIndexed)),
            0x31000FFFFull);
  EXPECT_EQ(translator.MakeDefaultPixelShaderModification(0), 0xFFFFu);
  // The pixel shader count sits at bit 38 and is held to eight bits, so 0x1FF yields 0xFF and does
  // not spill into the bits above.
  EXPECT_EQ(translator.MakeDefaultPixelShaderModification(0x1FF), (0xFFull << 38) | 0xFFFF);

  DxbcShaderTranslator::ShaderAnalysis vertex;
  // The modification carries 77 while the register count argument is 4, which shows that the
  // getter decodes the modification. Vertex and pixel modifications keep the count at different
  // bits, so the getter depends on the shader kind given here.
  translator.BeginTranslation(vertex, translator.MakeDefaultVertexShaderModification(77, 0), 4);
  EXPECT_EQ(translator.GetModificationRegisterCount(), 77u);
  DxbcShaderTranslator::ShaderAnalysis pixel;
  pixel.is_pixel_shader = true;
  translator.BeginTranslation(pixel, translator.MakeDefaultPixelShaderModification(12), 4);
  EXPECT_EQ(translator.GetModificationRegisterCount(), 12u);
}

TEST(DxbcShaderTranslator, TemporariesAreAStackAboveTheGuestRegisters) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator::ShaderAnalysis shader;
  translator.BeginTranslation(shader, 0, 5);
  translator.Reset();
  // Five guest registers occupy r0 to r4, so a block of two temporaries takes r5 and r6 and the
  // next one starts at r7.
  EXPECT_EQ(translator.AllocateSystemTemps(0, 2), 5u);
  EXPECT_EQ(translator.AllocateSystemTemps(0), 7u);
  translator.FreeSystemTemps(10);  // more than allocated: the count stops at 0
  EXPECT_EQ(translator.AllocateSystemTemps(0), 5u);
  // With registers addressed dynamically the guest registers live in x0 and temporaries start at r0.
  shader.uses_register_dynamic_addressing = true;
  translator.BeginTranslation(shader, 0, 5);
  translator.Reset();
  EXPECT_EQ(translator.AllocateSystemTemps(0), 0u);
}

TEST(DxbcShaderTranslator, SwitchSettingAndAdapterVendor) {
  test_support::ResetSettingsToDefaults();
  DxbcShaderTranslator other(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator intel(0x8086, false, false, true, true, 1, 1);
  EXPECT_TRUE(other.UseSwitchForControlFlow());
  // The setting alone does not decide: adapter vendor 0x8086 gets ifs even while switches are
  // enabled.
  EXPECT_FALSE(intel.UseSwitchForControlFlow());
  // The call succeeds for "on", yet the flag becomes false, whereas "yes" below makes it true.
  // Both translators were built before the change, so the setting is read at each query and not
  // captured by the constructor.
  ASSERT_TRUE(cvar::SetFlagByName("dxbc_switch", "on"));
  EXPECT_FALSE(other.UseSwitchForControlFlow());
  ASSERT_TRUE(cvar::SetFlagByName("dxbc_switch", "yes"));
  EXPECT_TRUE(other.UseSwitchForControlFlow());
  EXPECT_FALSE(intel.UseSwitchForControlFlow());
  // The flag reads back in its canonical spelling, not as the text "yes" that was set.
  EXPECT_EQ(cvar::GetFlagByName("dxbc_switch"), "true");
  EXPECT_EQ(cvar::GetFlagByName("dxbc_source_map"), "false");
  for (const auto& entry : cvar::GetRegistry()) {
    if (entry.name == "dxbc_switch") {
      EXPECT_EQ(entry.category, "GPU/Shader");
      EXPECT_EQ(entry.description, "Use switch statements in DXBC");
    }
    if (entry.name == "dxbc_source_map") {
      EXPECT_EQ(entry.description, "Generate source maps for DXBC");
    }
  }
  test_support::ResetSettingsToDefaults();
}

TEST(DxbcShaderTranslator, SystemConstantLayout) {
  using T = DxbcShaderTranslator;
  // 464 bytes are 29 whole 16-byte constant vectors.
  EXPECT_EQ(sizeof(DxbcSystemConstants), 464u);
  // These entries pin selected names and offsets. The loop over the full table further down covers
  // the remaining constants by requiring each to start where its predecessor ends.
  const struct {
    T::SystemConstantId constant;
    const char* name;
    uint32_t offset;
  } expected[] = {
      {T::kSysFlags, "ziv_flags", 0},
      {T::kSysTessellationFactorRange, "ziv_tessellation_factor_range", 4},
      {T::kSysVertexIndexMinMax, "ziv_vertex_index_min_max", 24},
      {T::kSysUserClipPlanes, "ziv_user_clip_planes", 32},
      {T::kSysPointVertexDiameterMin, "ziv_point_vertex_diameter_min", 140},
      {T::kSysPointVertexDiameterMax, "ziv_point_vertex_diameter_max", 156},
      {T::kSysTextureSwizzledSigns, "ziv_texture_swizzled_signs", 176},
      {T::kSysSampleCountLog2, "ziv_sample_count_log2", 212},
      {T::kSysEdramDepthBaseDwordsScaled, "ziv_edram_depth_base_dwords_scaled", 232},
      {T::kSysColorExpBias, "ziv_color_exp_bias", 240},
      {T::kSysEdramStencil, "ziv_edram_stencil", 272},
      {T::kSysEdramRTClamp, "ziv_edram_rt_clamp", 336},
      {T::kSysEdramRTKeepMask, "ziv_edram_rt_keep_mask", 400},
      {T::kSysEdramBlendConstant, "ziv_edram_blend_constant", 448},
  };
  for (const auto& e : expected) {
    EXPECT_STREQ(T::kSystemConstants[e.constant].name, e.name);
    EXPECT_EQ(T::kSystemConstants[e.constant].offset, e.offset) << e.name;
  }
  // The variables tile the buffer in order, with only the four bytes before the colour exponent bias unused.
  uint32_t end = 0;
  for (uint32_t i = 0; i < T::kSysCount; ++i) {
    // The subtraction is unsigned, so an overlap wraps to a huge gap and fails as well. Before the
    // colour exponent bias the previous variable ends at 236 and the bias starts at 240, which
    // gives the gap of 4. The loop also requires the identifiers to follow buffer order.
    uint32_t gap = T::kSystemConstants[i].offset - end;
    EXPECT_EQ(gap, i == T::kSysColorExpBias ? 4u : 0u) << T::kSystemConstants[i].name;
    end = T::kSystemConstants[i].offset + T::kSystemConstants[i].size;
  }
  EXPECT_EQ(end, 464u);

  // A read marks the constant used and addresses b0[offset / 16] at component offset % 16 / 4.
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  translator.BeginTranslation({}, 0, 0);
  translator.Reset();
  DxbcSrcOperand op = translator.SystemConstant(T::kSysSampleCountLog2, 1);
  EXPECT_EQ(op.type, DxbcOperandType::kConstantBuffer);
  EXPECT_EQ(op.index[2].immediate, 13u);
  // The constant starts at byte 212, which is vector 13, component 1 (212 = 13 * 16 + 4). The
  // component argument 1 is added to that, so the first swizzle selector is 2.
  EXPECT_EQ(op.swizzle & 3, 2u);
  // The used mask has one bit per constant identifier, and the 1 is widened to 64 bits before the
  // shift to match it.
  EXPECT_EQ(translator.system_constants_used(), uint64_t(1) << T::kSysSampleCountLog2);
}

}  // namespace
}  // namespace ziv::graphics

namespace ziv::graphics {
namespace {

// Sets the shader kind alone; the other analysis fields keep their defaults.
DxbcShaderTranslator::ShaderAnalysis PixelShader() {
  DxbcShaderTranslator::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  return shader;
}

// A binding is keyed by fetch constant, dimension and signedness. A known key returns its existing
// index and a new one is appended, so the five calls below leave four bindings.
TEST(DxbcShaderTranslatorBindings, TextureKeysAndNames) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  translator.BeginTranslation(PixelShader(), 0, 0);
  translator.Reset();
  // 1D is bound as 2D: the same binding.
  EXPECT_EQ(translator.FindOrAddTextureBinding(5, 0, false), 0u);
  EXPECT_EQ(translator.FindOrAddTextureBinding(5, 1, false), 0u);
  EXPECT_EQ(translator.FindOrAddTextureBinding(5, 1, true), 1u);
  EXPECT_EQ(translator.FindOrAddTextureBinding(7, 3, false), 2u);
  EXPECT_EQ(translator.FindOrAddTextureBinding(2, 2, true), 3u);
  const auto& t = translator.texture_bindings();
  ASSERT_EQ(t.size(), 4u);
  // The name spells out the key: dimensions 1, 2 and 3 become 2d, 3d and cube, and the suffix
  // tells the unsigned view from the signed one.
  EXPECT_STREQ(t[0].bindful_name, "ziv_texture5_2d_u");
  EXPECT_STREQ(t[1].bindful_name, "ziv_texture5_2d_s");
  EXPECT_STREQ(t[2].bindful_name, "ziv_texture7_cube_u");
  EXPECT_STREQ(t[3].bindful_name, "ziv_texture2_3d_s");
  // Textures follow the guest memory view t0.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].bindful_srv_index, i + 1);
    EXPECT_EQ(translator.TextureBindingIndexBySrv(i + 1), i);
  }
  // View 0 is the guest memory, which has no texture binding, so the reverse lookup reports ~0u.
  EXPECT_EQ(translator.TextureBindingIndexBySrv(0), ~0u);
}

TEST(DxbcShaderTranslatorBindings, SamplerKeysAndNames) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  translator.BeginTranslation(PixelShader(), 0, 0);
  translator.Reset();
  EXPECT_EQ(translator.FindOrAddSamplerBinding(3, 1, 1, 0, 0), 0u);
  // Anisotropic filtering forces linear filters: these two differ only in mip filter.
  EXPECT_EQ(translator.FindOrAddSamplerBinding(3, 0, 1, 0, 4), 1u);
  // The first two filters are swapped and the mip filter is 2 instead of 0, yet index 1 comes
  // back. The filters are normalised before the key is compared, and the name ziv_sampler3_a8
  // carries no filter letters.
  EXPECT_EQ(translator.FindOrAddSamplerBinding(3, 1, 0, 2, 4), 1u);
  EXPECT_EQ(translator.FindOrAddSamplerBinding(0, 3, 2, 1, 7), 2u);
  EXPECT_EQ(translator.FindOrAddSamplerBinding(1, 0, 0, 0, 6), 3u);  // capped at 16:1
  const auto& s = translator.sampler_bindings();
  EXPECT_STREQ(s[0].bindful_name, "ziv_sampler3_llp_a0");
  EXPECT_STREQ(s[1].bindful_name, "ziv_sampler3_a8");
  // The letters follow the filter arguments 3, 2 and 1 in order. With anisotropy value 7 the name
  // has no ratio suffix.
  EXPECT_STREQ(s[2].bindful_name, "ziv_sampler0_fbl");
  EXPECT_STREQ(s[3].bindful_name, "ziv_sampler1_a16");
  // The requested value 6 is stored as 5, and the name gives the ratio 1 << (5 - 1) = 16. In the
  // same way, value 4 above is named a8.
  EXPECT_EQ(s[3].aniso_filter, 5u);
}

TEST(DxbcShaderTranslatorBindings, LimitsReturnTheLastIndex) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  translator.BeginTranslation(PixelShader(), 0, 0);
  translator.Reset();
  for (uint32_t i = 0; i < 255; ++i) {
    // The key space of real fetch constants (32 x 3 x 2) is smaller than the limit.
    ASSERT_EQ(translator.FindOrAddTextureBinding(i, 1, false), i) << i;
  }
  // Fetch constant 300 was not used by the loop, so this is a new key arriving at a full list. It
  // gets the last index, 254, and nothing is appended.
  EXPECT_EQ(translator.FindOrAddTextureBinding(300, 3, true), 254u);
  EXPECT_EQ(translator.texture_bindings().size(), 255u);
  for (uint32_t i = 0; i < 127; ++i) {
    // Dividing by 4 and taking the remainder gives 127 distinct keys, ending with constant 31 and
    // first filter 2. The request after the loop therefore matches none of them.
    ASSERT_EQ(translator.FindOrAddSamplerBinding(i / 4, i % 4, 0, 0, 0), i) << i;
  }
  EXPECT_EQ(translator.FindOrAddSamplerBinding(31, 3, 3, 3, 0), 126u);
  EXPECT_EQ(translator.sampler_bindings().size(), 127u);
}

// Bindless descriptor-index slots count from 0 in order of addition, textures and samplers together, so that a
// shader with N bindings reads only slots 0..N-1 of its (N + 3) / 4 vectors.
TEST(DxbcShaderTranslatorBindings, BindlessSlotsStartAtZero) {
  // The second argument selects bindless mode. Textures and samplers are added alternately below,
  // so separate counters for the two kinds would give different slots.
  DxbcShaderTranslator translator(0x10005, true, false, true, true, 1, 1);
  translator.BeginTranslation(PixelShader(), 0, 0);
  translator.Reset();
  translator.FindOrAddTextureBinding(0, 1, false);
  translator.FindOrAddSamplerBinding(0, 1, 1, 1, 0);
  translator.FindOrAddTextureBinding(1, 1, false);
  translator.FindOrAddSamplerBinding(1, 1, 1, 1, 0);
  EXPECT_EQ(translator.texture_bindings()[0].bindless_descriptor_slot, 0u);
  EXPECT_EQ(translator.sampler_bindings()[0].bindless_descriptor_slot, 1u);
  EXPECT_EQ(translator.texture_bindings()[1].bindless_descriptor_slot, 2u);
  EXPECT_EQ(translator.sampler_bindings()[1].bindless_descriptor_slot, 3u);
  // Bindless textures get no view register of their own, so this index stays at ~0u.
  EXPECT_EQ(translator.texture_bindings()[0].bindful_srv_index, ~0u);
  // Four bindings need (4 + 3) / 4 = 1 vector, and slots 0 to 3 shifted right by 2 all give vector
  // 0. Counting from 1 would put the last binding at slot 4, in vector 1, outside the buffer.
  uint32_t vectors = (4 + 3) / 4;
  for (const auto& b : translator.texture_bindings()) EXPECT_LT(b.bindless_descriptor_slot >> 2, vectors);
  for (const auto& b : translator.sampler_bindings()) EXPECT_LT(b.bindless_descriptor_slot >> 2, vectors);
}

TEST(DxbcShaderTranslatorBindings, ScaledTextureOffsetsSetting) {
  test_support::ResetSettingsToDefaults();
  EXPECT_EQ(cvar::GetFlagByName("draw_resolution_scaled_texture_offsets"), "true");
  ASSERT_TRUE(cvar::SetFlagByName("draw_resolution_scaled_texture_offsets", "on"));
  // The default is true, so reading false here shows that "on" was parsed as false and not
  // ignored.
  EXPECT_EQ(cvar::GetFlagByName("draw_resolution_scaled_texture_offsets"), "false");
  test_support::ResetSettingsToDefaults();
}

}  // namespace
}  // namespace ziv::graphics

namespace ziv::graphics {
namespace {

// Texture fetches the translator does not sample for: the error each records and whether it is fatal; fetches of
// constants only; and the views and sampler a sampled fetch binds.
TEST(DxbcTextureFetchTranslation, ErrorsConstantResultsAndBindings) {
  using FO = ucode::FetchOpcode;
  using Dim = ucode::FetchDimension;
  struct Case {
    const char* name;
    bool pixel;
    FO opcode;
    bool computed_lod;
    // Position decides the component, not the letter: anything other than '0', '1' or '_' selects
    // the component at its own index. An underscore removes the component from the write mask.
    const char* selectors;  // the result swizzle, '0'/'1' constants
    const char* error;      // nullptr: none
    bool fatal;
    // A sampled fetch needs both the unsigned and the signed view, because the signs come from
    // constants at draw time. The LOD query needs one view, and a result with no fetched component
    // needs none.
    uint32_t textures;
  };
  const Case cases[] = {
      {"tfetch", true, FO::kTextureFetch, false, "xyzw", nullptr, false, 2},
      {"tfetch of constants only", true, FO::kTextureFetch, false, "01__", nullptr, false, 0},
      {"getCompTexLOD in a vertex shader", false, FO::kGetTextureComputedLod, true, "xyzw",
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false, 0},
      {"getCompTexLOD with an explicit LOD", true, FO::kGetTextureComputedLod, false, "xyzw",
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false, 0},
      {"getCompTexLOD", true, FO::kGetTextureComputedLod, true, "xyzw", nullptr, false, 1},
      {"getBCF", true, FO::kGetTextureBorderColorFrac, false, "xyzw", "getBCF is unimplemented", false, 0},
      {"unknown opcode", true, FO(2), false, "xyzw", "Unknown texture fetch operation", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new translator for each case keeps its errors and bindings out of the next case's counts.
    DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
    DxbcShaderTranslator::ShaderAnalysis shader;
    shader.is_pixel_shader = c.pixel;
    shader.color_targets_written = c.pixel ? 1 : 0;
    shader.register_count = 1;
    translator.BeginTranslation(shader, 0, 1);
    translator.Reset();
    translator.StartTranslation();
    ParsedTextureFetchInstruction fetch = test::TextureFetch(c.opcode, Dim::k2D);
    fetch.attributes.use_computed_lod = c.computed_lod;
    // A vertex shader has no colour target, so its result goes to a guest register, of which
    // register_count reserves one.
    if (!c.pixel) fetch.result.storage_target = ResultTarget::kRegister;
    for (uint32_t i = 0; i < 4; ++i) {
      char s = c.selectors[i];
      fetch.result.components[i] = s == '0'   ? SwizzleSource::k0
                                   : s == '1' ? SwizzleSource::k1
                                   : s == '_' ? SwizzleSource::k0
                                              : SwizzleSource(i);
      // For "01__" this leaves x and y, both constants, so no component needs a texture.
      if (s == '_') fetch.result.original_write_mask &= ~(1u << i);
    }
    translator.ProcessTextureFetchInstruction(fetch);
    // Errors are read after completion, so those raised while finishing the program are counted
    // too.
    translator.CompleteTranslation();
    const auto& errors = translator.translation_errors();
    if (c.error) {
      // This must stop the test on a mismatch, because the next lines index the first error.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, c.error);
      EXPECT_EQ(errors[0].is_fatal, c.fatal);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    ASSERT_EQ(translator.texture_bindings().size(), c.textures);
    if (c.textures == 2) {
      EXPECT_STREQ(translator.texture_bindings()[0].bindful_name, "ziv_texture5_2d_u");
      EXPECT_STREQ(translator.texture_bindings()[1].bindful_name, "ziv_texture5_2d_s");
      ASSERT_EQ(translator.sampler_bindings().size(), 1u);
      EXPECT_STREQ(translator.sampler_bindings()[0].bindful_name, "ziv_sampler5_ppp_a0");
    }
  }
}

}  // namespace
}  // namespace ziv::graphics
