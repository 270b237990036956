/*
 * Fills the shader constant block from guest registers, per-draw inputs and a fake data source,
 * then compares single fields with values worked out by hand. One test instead checks the
 * translator's offset table against fixed numbers. The block is zeroed once per test and not
 * before each fill, so several tests use what an earlier fill, or the test itself, left there to
 * tell a kept field from a rewritten one. The order of the fills inside a test therefore matters.
 */
#include "graphics/d3d12/system_constants.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "graphics/d3d12/command_processor.h"

namespace ziv::graphics::d3d12 {
namespace {

using Path = RenderTargetCache::Path;

// Tests write the bindings straight into the public array, which is indexed by fetch constant
// without a range check, so an index must stay below 32.
class FakeSources : public SystemConstantsSources {
 public:
  TextureBinding GetTextureBinding(uint32_t fetch_constant) const override { return textures[fetch_constant]; }
  void GetPsiColorClampsAndKeepMasks(uint32_t format, uint32_t write_mask, float clamp_out[4],
                                     uint32_t keep_mask_out[2]) const override {
    // Each value encodes both the format and the component, so a mixed-up index shows: format 5,
    // component 3 gives 5.75.
    for (int i = 0; i < 4; ++i) clamp_out[i] = float(format) + 0.25f * float(i);
    // A target whose write mask is zero keeps every bit (is not written).
    keep_mask_out[0] = write_mask ? 0 : UINT32_MAX;
    keep_mask_out[1] = write_mask ? 0 : UINT32_MAX;
  }
  TextureBinding textures[32] = {};
};

class SystemConstantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    regs.Clear();
    // The block has no initializer of its own, and the expectations of zero in the tests count on
    // this clear.
    std::memset(&block, 0, sizeof(block));
    // The input keeps a pointer to the fixture's viewport, so a test can change the viewport's
    // size between fills without setting the pointer again.
    input.viewport = &viewport;
  }
  // The result says whether the fill changed the block; tests that look only at field values
  // ignore it.
  bool Fill() { return FillSystemConstants(regs, input, sources, block); }

  RegisterFile regs;
  draw_util::HostViewport viewport = {0, 0, 1280, 720, 0.0f, 1.0f, {1.0f, -1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  SystemConstantsInput input;
  FakeSources sources;
  DxbcSystemConstants block;
};

// The translator reads the block at these byte offsets; the command processor fills DxbcSystemConstants, so both
// must agree with the block's published layout.
TEST(SystemConstantsLayoutTest, TranslatorOffsetsMatchTheBlockLayout) {
  using T = DxbcShaderTranslator;
  struct Row {
    T::SystemConstantId id;
    const char* name;
    uint32_t offset;
    uint32_t size;
  };
  // The rows are in ascending order and do not overlap. The only gap is the four bytes at 236,
  // after which the 16-byte exponent bias starts at 240, a multiple of 16. The last row ends at
  // 464.
  const Row rows[] = {
      {T::kSysFlags, "ziv_flags", 0, 4},
      {T::kSysTessellationFactorRange, "ziv_tessellation_factor_range", 4, 8},
      {T::kSysLineLoopClosingIndex, "ziv_line_loop_closing_index", 12, 4},
      {T::kSysVertexIndexEndian, "ziv_vertex_index_endian", 16, 4},
      {T::kSysVertexIndexOffset, "ziv_vertex_index_offset", 20, 4},
      {T::kSysVertexIndexMinMax, "ziv_vertex_index_min_max", 24, 8},
      {T::kSysUserClipPlanes, "ziv_user_clip_planes", 32, 96},
      {T::kSysNdcScale, "ziv_ndc_scale", 128, 12},
      {T::kSysPointVertexDiameterMin, "ziv_point_vertex_diameter_min", 140, 4},
      {T::kSysNdcOffset, "ziv_ndc_offset", 144, 12},
      {T::kSysPointVertexDiameterMax, "ziv_point_vertex_diameter_max", 156, 4},
      {T::kSysPointConstantDiameter, "ziv_point_constant_diameter", 160, 8},
      {T::kSysPointScreenDiameterToNdcRadius, "ziv_point_screen_diameter_to_ndc_radius", 168, 8},
      {T::kSysTextureSwizzledSigns, "ziv_texture_swizzled_signs", 176, 32},
      {T::kSysTexturesResolutionScaled, nullptr, 208, 4},
      {T::kSysSampleCountLog2, "ziv_sample_count_log2", 212, 8},
      {T::kSysAlphaTestReference, "ziv_alpha_test_reference", 220, 4},
      {T::kSysAlphaToMask, "ziv_alpha_to_mask", 224, 4},
      {T::kSysEdram32bppTilePitchDwordsScaled, "ziv_edram_32bpp_tile_pitch_dwords_scaled", 228, 4},
      {T::kSysEdramDepthBaseDwordsScaled, "ziv_edram_depth_base_dwords_scaled", 232, 4},
      {T::kSysColorExpBias, "ziv_color_exp_bias", 240, 16},
      {T::kSysEdramPolyOffsetFront, "ziv_edram_poly_offset_front", 256, 8},
      {T::kSysEdramPolyOffsetBack, "ziv_edram_poly_offset_back", 264, 8},
      {T::kSysEdramStencil, "ziv_edram_stencil", 272, 32},
      {T::kSysEdramRTBaseDwordsScaled, "ziv_edram_rt_base_dwords_scaled", 304, 16},
      {T::kSysEdramRTFormatFlags, "ziv_edram_rt_format_flags", 320, 16},
      {T::kSysEdramRTClamp, "ziv_edram_rt_clamp", 336, 64},
      {T::kSysEdramRTKeepMask, "ziv_edram_rt_keep_mask", 400, 32},
      {T::kSysEdramRTBlendFactorsOps, "ziv_edram_rt_blend_factors_ops", 432, 16},
      {T::kSysEdramBlendConstant, "ziv_edram_blend_constant", 448, 16},
  };
  // A constant added to the translator without a row here stops the test at this point, before the
  // loop indexes the table.
  ASSERT_EQ(std::size(rows), size_t(T::kSysCount));
  for (const Row& row : rows) {
    const T::SystemConstantInfo& info = T::kSystemConstants[row.id];
    // The trace uses the table's own name because the row's name may be null, in which case the
    // name is not compared.
    SCOPED_TRACE(info.name);
    EXPECT_EQ(info.offset, row.offset);
    EXPECT_EQ(info.size, row.size);
    if (row.name) {
      EXPECT_STREQ(info.name, row.name);
    }
  }
  EXPECT_EQ(sizeof(DxbcSystemConstants), size_t(D3D12CommandProcessor::kSystemConstantsSize));
}

// Each case sets all the registers and inputs it varies, so nothing carries over from the case
// before, and the whole flag word is compared, so a stray bit fails too.
TEST_F(SystemConstantsTest, FlagBitsFollowTheRegisters) {
  struct Case {
    const char* name;
    uint32_t draw_initiator, output_path, vte, color_control, depth_info, color_info1;
    bool uav, polygonal, unorm16;
    uint32_t expected;
  };
  // The alpha compare function sits in flag bits 7 to 9, and 7 is what a disabled alpha test must
  // produce. With the enable bit 3 set, the low three bits are used: 0b1011 gives 3, and 0b1000
  // gives 0.
  const uint32_t kAlwaysPass = 7u << 7;
  const Case cases[] = {
      {"triangle list, alpha test off", 4, 0, 0, 0, 0, 0, false, true, false, kAlwaysPass | 1u << 4},
      {"memory export and vte bits", 4, 0, 7u << 8, 0, 0, 0, true, true, false, kAlwaysPass | 0b11111},
      {"line strip", 3, 0, 0, 0, 0, 0, false, false, false, kAlwaysPass | 1u << 5},
      {"line list, type 21", 21, 0, 0, 0, 0, 0, false, false, false, kAlwaysPass | 1u << 5},
      {"tessellated line path", 16, 1, 0, 0, 0, 0, false, false, false, kAlwaysPass | 1u << 5},
      {"tessellated, other path", 16, 2, 0, 0, 0, 0, false, true, false, kAlwaysPass | 1u << 4},
      {"alpha test less-equal", 4, 0, 0, 0b1011, 0, 0, false, false, false, 3u << 7},
      {"alpha test never", 4, 0, 0, 0b1000, 0, 0, false, false, false, 0},
      {"float24 depth", 4, 0, 0, 0, 1u << 16, 0, false, false, false, kAlwaysPass | 1u << 6},
      {"gamma target 1", 4, 0, 0, 0, 0, 1u << 16, false, false, false, kAlwaysPass | 1u << 11},
      {"gamma kept as unorm16", 4, 0, 0, 0, 0, 1u << 16, false, false, true, kAlwaysPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    regs[reg::VGT_DRAW_INITIATOR] = c.draw_initiator;
    regs[reg::VGT_OUTPUT_PATH_CNTL] = c.output_path;
    regs[reg::PA_CL_VTE_CNTL] = c.vte;
    regs[reg::RB_COLORCONTROL] = c.color_control;
    regs[reg::RB_DEPTH_INFO] = c.depth_info;
    regs[reg::RB_COLOR1_INFO] = c.color_info1;
    input.shared_memory_is_uav = c.uav;
    input.primitive_polygonal = c.polygonal;
    input.gamma_render_target_as_unorm16 = c.unorm16;
    Fill();
    EXPECT_EQ(block.flags, c.expected);
  }
}

TEST_F(SystemConstantsTest, ClipPlanesArePackedAndKeptWhenClippingIsOff) {
  // Component c of plane p holds 4p + c, so a value tells where it came from: 4 is the start of
  // plane 1 and 12 the start of plane 3. With planes 1 and 3 enabled, they land in slots 0 and 1.
  for (uint32_t i = 0; i < 24; ++i) regs.SetFloat(reg::PA_CL_UCP_0_X + i, float(i));
  block.user_clip_planes[2][0] = 99.0f;
  regs[reg::PA_CL_CLIP_CNTL] = 0b1010;  // planes 1 and 3
  Fill();
  EXPECT_EQ(block.user_clip_planes[0][0], 4.0f);
  EXPECT_EQ(block.user_clip_planes[0][3], 7.0f);
  EXPECT_EQ(block.user_clip_planes[1][0], 12.0f);
  EXPECT_EQ(block.user_clip_planes[2][0], 99.0f) << "slots after the last enabled plane keep their content";

  // Plane 0 is enabled here and its first component is 0, so slot 0 would change from 4 to 0 if
  // the disable bit were ignored.
  regs[reg::PA_CL_CLIP_CNTL] = (1u << 16) | 0b1;  // clipping disabled
  Fill();
  EXPECT_EQ(block.user_clip_planes[0][0], 4.0f);
}

TEST_F(SystemConstantsTest, PointConstantsOnlyForPointLists) {
  // The low half is the minimum and the high half the maximum, in eighths of a pixel of diameter:
  // 8 becomes 1.0 and 80 becomes 10.0.
  regs[reg::PA_SU_POINT_MINMAX] = (80u << 16) | 8u;
  // The high half goes to element 0 and the low half to element 1: 16 gives 2.0 and 24 gives 3.0.
  regs[reg::PA_SU_POINT_SIZE] = (16u << 16) | 24u;
  input.draw_resolution_scale_x = 2;
  viewport.width = 640;
  viewport.height = 0;
  regs[reg::VGT_DRAW_INITIATOR] = 4;
  Fill();
  EXPECT_EQ(block.point_vertex_diameter_max, 0.0f);

  // Type 1 is the point list. The horizontal factor is the resolution scale over the viewport
  // width, 2 / 640.
  regs[reg::VGT_DRAW_INITIATOR] = 1;
  EXPECT_TRUE(Fill());
  EXPECT_EQ(block.point_vertex_diameter_min, 1.0f);
  EXPECT_EQ(block.point_vertex_diameter_max, 10.0f);
  EXPECT_EQ(block.point_constant_diameter[0], 2.0f);
  EXPECT_EQ(block.point_constant_diameter[1], 3.0f);
  EXPECT_EQ(block.point_screen_diameter_to_ndc_radius[0], 2.0f / 640.0f);
  EXPECT_EQ(block.point_screen_diameter_to_ndc_radius[1], 1.0f) << "a zero extent counts as 1";

  // Zero limits would show up as a changed maximum if type 5 were treated as points. The false
  // result also requires the rest of the block, flags included, to stay the same.
  regs[reg::PA_SU_POINT_MINMAX] = 0;
  regs[reg::VGT_DRAW_INITIATOR] = 5;
  EXPECT_FALSE(Fill()) << "other primitives leave the point constants as they were";
  EXPECT_EQ(block.point_vertex_diameter_max, 10.0f);
}

TEST_F(SystemConstantsTest, ColorExponentBias) {
  struct Case {
    Path path;
    uint32_t format;
    int32_t bias;
    bool full_range;
    float expected;
  };
  // The result is two to the power of the bias. Formats 4 and 5 are divided by a further 32 only
  // on the host path with full range on: format 4 with bias 2 gives 4 / 32 = 1/8.
  const Case cases[] = {
      {Path::kHostRenderTargets, 0, -1, true, 0.5f},
      {Path::kHostRenderTargets, 0, 3, true, 8.0f},
      {Path::kHostRenderTargets, 5, 0, true, 1.0f / 32.0f},
      {Path::kHostRenderTargets, 4, 2, true, 1.0f / 8.0f},
      {Path::kHostRenderTargets, 5, 0, false, 1.0f},
      {Path::kPixelShaderInterlock, 5, 0, true, 1.0f},
      {Path::kHostRenderTargets, 6, -32, true, std::ldexp(1.0f, -32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " bias " << c.bias);
    input.path = c.path;
    input.snorm16_render_target_full_range = c.full_range;
    // The bias is a signed six-bit field, so -1 is stored as 0x3F and -32 as 0x20; the fill has to
    // sign-extend it.
    regs[reg::RB_COLOR2_INFO] = (c.format << 16) | ((uint32_t(c.bias) & 0x3F) << 20);
    Fill();
    EXPECT_EQ(block.color_exp_bias[2], c.expected);
  }
}

TEST_F(SystemConstantsTest, TextureSignsAndResolvedMask) {
  // Each word holds four textures, one byte each, lowest first. Textures 0 and 2 are unused and
  // keep DD and BB, texture 1 replaces CC with 11, and texture 3 is used but invalid, so AA
  // becomes 00. Texture 6 is byte 2 of word 1.
  block.texture_swizzled_signs[0] = 0xAABBCCDD;
  sources.textures[1] = {true, 0x11, true};
  sources.textures[3] = {false, 0x22, true};  // an invalid binding contributes nothing
  sources.textures[6] = {true, 0x33, false};
  input.used_texture_mask = (1u << 1) | (1u << 3) | (1u << 6);
  // A stale bit for a texture outside the used mask, which has to be gone after the fill.
  block.textures_resolution_scaled = 1u << 20;
  Fill();
  EXPECT_EQ(block.texture_swizzled_signs[0], 0x00BB11DDu);
  EXPECT_EQ(block.texture_swizzled_signs[1], 0x00330000u);
  EXPECT_EQ(block.textures_resolution_scaled, 1u << 1) << "the mask is rebuilt on every call";
}

TEST_F(SystemConstantsTest, InterlockDepthStencilAndTargets) {
  input.path = Path::kPixelShaderInterlock;
  input.draw_resolution_scale_x = 2;
  input.draw_resolution_scale_y = 2;
  input.primitive_polygonal = true;
  // Depth test (less-equal) with write, stencil, back-face stencil.
  input.normalized_depth_control = 0b11 | (1u << 2) | (3u << 4) | (1u << 7) | (0xABCu << 8) | (0x123u << 20);
  // Each target has four mask bits, so 0xF is target 0 and 0xF0, used further down, is target 1.
  input.normalized_color_mask = 0xF;               // only target 0 written
  regs[reg::RB_SURFACE_INFO] = 1280 | (2u << 16);  // 4x: log2 x = 1
  regs[reg::RB_DEPTH_INFO] = 100;
  regs[reg::RB_COLOR_INFO] = 5u << 16 | 20;
  regs[reg::RB_COLOR1_INFO] = 100;  // at the depth base, but not written
  regs[reg::RB_BLENDCONTROL0] = 0xFFFFFFFF;
  regs[reg::RB_STENCILREFMASK] = 0x00332211;
  regs[reg::RB_STENCILREFMASK_BF] = 0x00665544;
  regs[reg::PA_SU_SC_MODE_CNTL] = 1u << 11;
  regs.SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, 16.0f);
  regs.SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET, 3.0f);
  regs.SetFloat(reg::RB_BLEND_ALPHA, 0.5f);
  Fill();
  // Dwords in one tile: 80 x 16 = 1280, times the 2 x 2 resolution scale. The pitch of 32 tiles
  // comes from 1280 pixels with two samples across, 2560 / 80.
  const uint32_t tile = 2 * 2 * 1280;
  EXPECT_EQ(block.flags & (0x7Fu << 14), (1u << 14) | (3u << 15) | (1u << 18) | (1u << 19) | (1u << 20));
  EXPECT_EQ(block.edram_32bpp_tile_pitch_dwords_scaled, 32 * tile);
  EXPECT_EQ(block.edram_depth_base_dwords_scaled, 100 * tile);
  EXPECT_EQ(block.edram_rt_base_dwords_scaled[0], 20 * tile);
  EXPECT_EQ(block.edram_rt_format_flags[0], 5u | 0x70u);
  EXPECT_EQ(block.edram_rt_clamp[0][3], 5.75f);
  // Each 16-bit half of the blend register keeps its low 13 bits.
  EXPECT_EQ(block.edram_rt_blend_factors_ops[0], 0x1FFF1FFFu);
  EXPECT_EQ(block.edram_rt_keep_mask[2], UINT32_MAX);
  EXPECT_EQ(block.edram_rt_base_dwords_scaled[1], 0u) << "unwritten targets get no base";
  // Front face first, then back: the three low bytes of the reference register, lowest first, then
  // the face's 12-bit field from the depth control.
  const uint32_t stencil[8] = {0x11, 0x22, 0x33, 0xABC, 0x44, 0x55, 0x66, 0x123};
  EXPECT_EQ(0, std::memcmp(block.edram_stencil, stencil, sizeof(stencil)));
  EXPECT_EQ(block.edram_poly_offset_front[0], 2.0f);
  EXPECT_EQ(block.edram_poly_offset_front[1], 3.0f);
  EXPECT_EQ(block.edram_poly_offset_back[0], 0.0f);
  EXPECT_EQ(block.edram_blend_constant[3], 0.5f);

  // A written target at the depth buffer's base turns depth and stencil emulation off.
  input.normalized_color_mask = 0xF0;
  // Target 1 has base 100, the same as depth, so writing it must clear all seven flag bits.
  Fill();
  EXPECT_EQ(block.flags & (0x7Fu << 14), 0u);

  // The host path leaves every interlock field alone.
  input.path = Path::kHostRenderTargets;
  DxbcSystemConstants before = block;
  // A base of 7 would give a different depth offset if this path still wrote the field.
  regs[reg::RB_DEPTH_INFO] = 7;
  Fill();
  EXPECT_EQ(block.edram_depth_base_dwords_scaled, before.edram_depth_base_dwords_scaled);
  EXPECT_EQ(block.flags & (0x7Fu << 14), 0u);
}

TEST_F(SystemConstantsTest, ReportsChangesOnly) {
  regs[reg::VGT_INDX_OFFSET] = 0x12345678;
  regs[reg::VGT_MAX_VTX_INDX] = 0xFFFFFFFF;
  regs.SetFloat(reg::VGT_HOS_MIN_TESS_LEVEL, 2.0f);
  // The top byte lands in the low bits of the mask constant and bit 4 moves to bit 8: 0x7F + 0x100
  // = 0x17F.
  regs[reg::RB_COLORCONTROL] = (0x7Fu << 24) | (1u << 4);
  EXPECT_TRUE(Fill());
  // Vertex offset and maximum index keep 24 bits, so the top byte 0x12 is dropped.
  EXPECT_EQ(block.vertex_index_offset, 0x345678u);
  EXPECT_EQ(block.vertex_index_min_max[1], 0xFFFFFFu);
  // The factor range is one above the register's level: 2.0 becomes 3.0.
  EXPECT_EQ(block.tessellation_factor_range[0], 3.0f);
  EXPECT_EQ(block.alpha_to_mask, 0x17Fu);
  EXPECT_FALSE(Fill());
  // Two samples are stacked vertically, so log2 is 0 across and 1 down.
  regs[reg::RB_SURFACE_INFO] = 1u << 16;
  EXPECT_TRUE(Fill());
  EXPECT_EQ(block.sample_count_log2[0], 0u);
  EXPECT_EQ(block.sample_count_log2[1], 1u);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
