// The pipeline description's tables and keys.
#include "graphics/pipeline/shader/pipeline_description.h"

#include <gtest/gtest.h>

namespace ziv::graphics {
namespace {

TEST(PipelineDescription, BlendFactorTables) {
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
  EXPECT_FALSE(MakeGeometryShaderKey(0, ~0ull, ~0ull, key));
  // Interpolators 0, 3, 9; 3 clip planes, cull, kill AND, point size; bits 30-31 = 2; point coordinates.
  const uint64_t vertex = 0x0209u | (3ull << 16) | (1ull << 19) | (1ull << 20) | (1ull << 21) | (2ull << 30);
  ASSERT_TRUE(MakeGeometryShaderKey(1, vertex, 1ull << 37, key));
  EXPECT_EQ(key.type(), 1u);
  EXPECT_EQ(key.interpolator_count(), 3u);
  EXPECT_EQ(key.user_clip_plane_count(), 3u);
  EXPECT_TRUE(key.user_clip_plane_cull());
  EXPECT_TRUE(key.has_vertex_kill_and());
  EXPECT_TRUE(key.has_point_size());
  EXPECT_TRUE(key.has_point_coordinates());
  EXPECT_EQ(key.point_distances_mode(), 2u);
  ASSERT_TRUE(MakeGeometryShaderKey(3, 0xFFFF, 0, key));
  EXPECT_EQ(key.key, 3u | 16u << 2);
}

TEST(PipelineDescription, ComparedAndHashedAsItsBytes) {
  PipelineDescription a, b;
  EXPECT_EQ(a, b);
  b.render_targets[3] = 1;
  EXPECT_FALSE(a == b);
  EXPECT_NE(HashPipelineDescription(a), HashPipelineDescription(b));
}

}  // namespace
}  // namespace ziv::graphics
