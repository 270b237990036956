// The pipeline description's tables and keys.
#include "graphics/pipeline/shader/pipeline_description.h"

#include <gtest/gtest.h>

namespace ziv::graphics {
namespace {

TEST(PipelineDescription, BlendFactorTables) {
  // Seventeen entries are given and the language sets the other fifteen to 0, so the loop also
  // requires guest values 17 to 31 to map to 0. Guest 4 and 5 give 2 and 3 for colour but 4 and 5
  // for alpha, the same results that guest 6 and 7 give in both tables.
  const uint32_t color[32] = {0, 1, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 12};
  const uint32_t alpha[32] = {0, 1, 0, 0, 4, 5, 4, 5, 8, 9, 8, 9, 10, 11, 10, 11, 12};
  for (uint32_t guest = 0; guest < 32; ++guest) {
    EXPECT_EQ(GuestColorBlendFactorToPipeline(guest), color[guest]) << guest;
    EXPECT_EQ(GuestAlphaBlendFactorToPipeline(guest), alpha[guest]) << guest;
  }
  // A bound target with nothing written: {used, format, one, zero, add, one, zero, add, mask 0}.
  EXPECT_EQ(pipeline_state::MakeRenderTarget(6, 1, 0, 0, 1, 0, 0, 0), 1u | 6u << 1 | 1u << 5 | 1u << 16);
}

TEST(PipelineDescription, GeometryShaderKey) {
  GeometryShaderKey key;
  // Type 0 must be refused even when every bit of the other two arguments is set.
  EXPECT_FALSE(MakeGeometryShaderKey(0, ~0ull, ~0ull, key));
  // Interpolators 0, 3, 9; 3 clip planes, cull, kill AND, point size; bits 30-31 = 2; point coordinates.
  const uint64_t vertex = 0x0209u | (3ull << 16) | (1ull << 19) | (1ull << 20) | (1ull << 21) | (2ull << 30);
  // The low 16 bits are a mask that the key keeps as a count: 0x0209 has three bits set, hence the
  // 3 below.
  ASSERT_TRUE(MakeGeometryShaderKey(1, vertex, 1ull << 37, key));
  EXPECT_EQ(key.type(), 1u);
  EXPECT_EQ(key.interpolator_count(), 3u);
  EXPECT_EQ(key.user_clip_plane_count(), 3u);
  EXPECT_TRUE(key.user_clip_plane_cull());
  EXPECT_TRUE(key.has_vertex_kill_and());
  EXPECT_TRUE(key.has_point_size());
  EXPECT_TRUE(key.has_point_coordinates());
  EXPECT_EQ(key.point_distances_mode(), 2u);
  // The key object still holds the first result, so comparing the whole word also shows that
  // nothing of it is left behind. Sixteen interpolators sit above the two type bits: 3 | 16 << 2
  // is 67.
  ASSERT_TRUE(MakeGeometryShaderKey(3, 0xFFFF, 0, key));
  EXPECT_EQ(key.key, 3u | 16u << 2);
}

TEST(PipelineDescription, ComparedAndHashedAsItsBytes) {
  PipelineDescription a, b;
  EXPECT_EQ(a, b);
  // One changed target word has to show in both the comparison and the hash, since the two must
  // look at the same bytes to work together as a key.
  b.render_targets[3] = 1;
  EXPECT_FALSE(a == b);
  EXPECT_NE(HashPipelineDescription(a), HashPipelineDescription(b));
}

}  // namespace
}  // namespace ziv::graphics

namespace ziv::graphics {
namespace {

PipelineDrawInputs ColorDraw() {
  // Bit 0 of the bound targets is depth and bit n + 1 is colour target n, so this binds colour
  // target 0 alone. The colour mask has four bits per target, and 0xF writes all four components
  // of that one.
  PipelineDrawInputs d;
  d.host_primitive_type = 4;
  d.bound_render_targets = 1u << 1;
  d.normalized_color_mask = 0xF;
  return d;
}

TEST(PipelineDescriptionBuild, RasterizationDisabled) {
  PipelineRegisters regs;
  regs.vgt_draw_initiator = 4;
  PipelineDrawInputs draw = ColorDraw();
  draw.rasterization_enabled = false;
  draw.bound_render_targets = 3;
  draw.normalized_depth_control = 0x77;
  PipelineDescription d;
  // With rasterization off the third argument decides: true makes the build fail, false lets it
  // succeed with both faces culled (3). The depth and colour targets bound above and the depth
  // control must then leave no trace in the state.
  EXPECT_FALSE(BuildPipelineFixedFunctionState(regs, draw, true, false, false, d));
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, false, false, false, d));
  EXPECT_EQ(pipeline_state::CullMode(d.state_a), 3u);
  EXPECT_EQ(pipeline_state::DepthFunction(d.state_a), 0u);
  EXPECT_EQ(d.state_b, 0u);
  EXPECT_EQ(d.render_targets[0], 0u);
}

TEST(PipelineDescriptionBuild, PrimitivesAndExpansion) {
  // Primitives 1, 13 and 8 are expanded by geometry shaders 1, 3 and 2, the others by none. The
  // topology is that of the vertices going in, so 13 shares topology 1 with 2 and 21 although its
  // expansion differs.
  const struct {
    uint32_t host_primitive;
    uint32_t topology;
    uint32_t geometry;
  } cases[] = {{1, 0, 1}, {2, 1, 0}, {13, 1, 3}, {8, 2, 2}, {4, 2, 0}, {21, 1, 0}};
  for (const auto& c : cases) {
    PipelineDrawInputs draw = ColorDraw();
    draw.host_primitive_type = c.host_primitive;
    PipelineDescription d;
    ASSERT_TRUE(BuildPipelineFixedFunctionState({}, draw, true, false, false, d));
    EXPECT_EQ(pipeline_state::Topology(d.state_a), c.topology) << c.host_primitive;
    EXPECT_EQ(pipeline_state::GeometryShader(d.state_a), c.geometry) << c.host_primitive;
  }
  // Tessellated: the mode in bits 2-3, no expansion; strip cut by index size.
  PipelineDrawInputs draw = ColorDraw();
  // Primitive 13 gave topology 1 and geometry shader 3 in the table above. With this vertex shader
  // kind the topology field holds the tessellation mode instead, here 2.
  draw.host_vertex_shader_kind = 4;
  draw.tessellation_mode = 2;
  draw.host_primitive_type = 13;
  draw.host_primitive_reset_enabled = true;
  draw.host_index_format = 1;
  PipelineDescription d;
  ASSERT_TRUE(BuildPipelineFixedFunctionState({}, draw, true, false, true, d));
  EXPECT_EQ(pipeline_state::Topology(d.state_a), 2u);
  EXPECT_EQ(pipeline_state::GeometryShader(d.state_a), 0u);
  EXPECT_EQ(pipeline_state::StripCut(d.state_a), 2u);
  EXPECT_TRUE(pipeline_state::Wireframe(d.state_a));  // the tessellation wireframe setting
}

TEST(PipelineDescriptionBuild, DepthStencilAndTargets) {
  PipelineRegisters regs;
  regs.vgt_draw_initiator = 4;
  regs.rb_surface_info = 2u << 16;
  // Only a depth target, function always, no write, no stencil: unused, so no sample count and no format bit.
  PipelineDrawInputs draw;
  draw.bound_render_targets = 1;
  draw.bound_formats[0] = 1;
  draw.normalized_depth_control = 0x2 | 7u << 4;
  PipelineDescription d;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, false, false, false, d));
  EXPECT_EQ(pipeline_state::SampleCountLog2(d.state_a), 0u);
  EXPECT_FALSE(pipeline_state::DepthFloat24(d.state_a));

  // Stencil with back faces: RB_STENCILREFMASK_BF only when front faces are culled.
  regs.rb_stencilrefmask = 0x00AB1200;
  regs.rb_stencilrefmask_bf = 0x00CD3400;
  // Bit 0 enables stencil and bit 7 gives back faces their own state. The depth test bit (0x2) is
  // off, so stencil alone must make the depth target count as used and bring in its sample count
  // and format.
  draw.normalized_depth_control = 0x1 | 0x80 | 3u << 8 | 5u << 20;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, false, false, false, d));
  // In the register, bits 8-15 are the read mask (0x12) and bits 16-23 the write mask (0xAB); the
  // two end up in different state words.
  EXPECT_EQ(pipeline_state::StencilReadMask(d.state_a), 0x12u);
  EXPECT_EQ(d.state_b & 0xFF, 0xABu);
  EXPECT_EQ((d.state_b >> 17) & 7, 3u);  // front function
  EXPECT_EQ((d.state_b >> 29) & 7, 5u);  // back function
  EXPECT_TRUE(pipeline_state::DepthFloat24(d.state_a));
  EXPECT_EQ(pipeline_state::SampleCountLog2(d.state_a), 2u);
  regs.pa_su_sc_mode_cntl = 1;  // cull front
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, false, false, false, d));
  EXPECT_EQ(pipeline_state::StencilReadMask(d.state_a), 0x34u);
  EXPECT_EQ(d.state_b & 0xFF, 0xCDu);
  EXPECT_EQ(pipeline_state::CullMode(d.state_a), 1u);

  // A bound colour target with nothing written, and one with blending from its control register.
  regs = {};
  regs.vgt_draw_initiator = 4;
  // The colour factors 4 and 5 go through the colour table to 2 and 3, the alpha factors 14 and 15
  // through the alpha table to 10 and 11. The operations 1 and 2 pass unchanged. The mask 0x70
  // below gives this target 7 and target 0 nothing.
  regs.rb_blendcontrol[1] = 4 | 1u << 5 | 5u << 8 | 14u << 16 | 2u << 21 | 15u << 24;
  draw = {};
  draw.bound_render_targets = (1u << 1) | (1u << 2);
  draw.bound_formats[1] = 6;
  draw.bound_formats[2] = 3;
  draw.normalized_color_mask = 0x70;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, true, false, false, d));
  EXPECT_EQ(d.render_targets[0], pipeline_state::MakeRenderTarget(6, 1, 0, 0, 1, 0, 0, 0));
  EXPECT_EQ(d.render_targets[1], pipeline_state::MakeRenderTarget(3, 2, 3, 1, 10, 11, 2, 7));
  EXPECT_EQ(d.render_targets[2], 0u);
}

TEST(PipelineDescriptionBuild, DepthBiasAndTheInterlockPath) {
  PipelineRegisters regs;
  regs.vgt_draw_initiator = 4;
  regs.rb_depth_info = 1u << 16;  // float depth
  PipelineDrawInputs draw = ColorDraw();
  // Float depth scales the offset by 2^24: -3 / 2^21 * 2^24 is -24. Otherwise the scale is 2^24 -
  // 1, so that 2 / 16777215 gives 2 further down. The slope scale is divided by 16, and 2 becomes
  // 0.125.
  draw.poly_offset_offset = -3.0f / 2097152.0f;
  draw.poly_offset_scale = 2.0f;
  PipelineDescription d;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, true, false, false, d));
  EXPECT_EQ(d.depth_bias, -24);
  EXPECT_FLOAT_EQ(d.depth_bias_slope_scaled, 0.125f);
  regs.rb_depth_info = 0;
  draw.poly_offset_offset = 2.0f / 16777215.0f;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, true, false, false, d));
  EXPECT_EQ(d.depth_bias, 2);
  // The interlock path: no bias, 2 samples raised to 4, nothing of depth or targets.
  regs.rb_surface_info = 1u << 16;
  ASSERT_TRUE(BuildPipelineFixedFunctionState(regs, draw, true, true, false, d));
  // The description is the one filled by the builds above, so a build has to reset what it does
  // not use: the bias was 2 and target 0 was set a moment ago.
  EXPECT_EQ(d.depth_bias, 0);
  EXPECT_EQ(pipeline_state::SampleCountLog2(d.state_a), 2u);
  EXPECT_EQ(d.render_targets[0], 0u);
  EXPECT_TRUE(pipeline_state::DepthClip(d.state_a));
}

}  // namespace
}  // namespace ziv::graphics
