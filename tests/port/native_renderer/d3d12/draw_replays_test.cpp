// The draw replays' tables: host topologies, strip-cut rules, quad expansion, rectangle lists and the upload sizes
// that a huge guest count must not wrap.
#include "native_renderer/d3d12/draw_replays.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {
namespace {

TEST(DrawReplays, NeutralPrimitivesMapToHostTopologies) {
  const struct {
    uint32_t neutral;
    D3D_PRIMITIVE_TOPOLOGY topology;
    D3D12_PRIMITIVE_TOPOLOGY_TYPE type;
    bool quads;
  } cases[] = {{0, D3D_PRIMITIVE_TOPOLOGY_POINTLIST, D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT, false},
               {1, D3D_PRIMITIVE_TOPOLOGY_LINELIST, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, false},
               {2, D3D_PRIMITIVE_TOPOLOGY_LINESTRIP, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, false},
               {3, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false},
               {4, D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false},
               {5, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, true},
               {6, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false}};
  for (const auto& c : cases) {
    const auto host = MapNeutralPrimitive(c.neutral);
    ASSERT_TRUE(host) << c.neutral;
    EXPECT_EQ(host->topology, c.topology) << c.neutral;
    EXPECT_EQ(host->type, c.type) << c.neutral;
    EXPECT_EQ(host->quad_list, c.quads) << c.neutral;
  }
  EXPECT_FALSE(MapNeutralPrimitive(7));
}

TEST(DrawReplays, StripCutRules) {
  EXPECT_EQ(IndexedDrawStripCut(-1, false), 0u);
  EXPECT_EQ(IndexedDrawStripCut(-1, true), 0u);
  EXPECT_EQ(IndexedDrawStripCut(0xFFFF, false), 1u);
  EXPECT_EQ(IndexedDrawStripCut(0, true), 2u);
  // Only strips keep it: a triangle list given one reaches the pipeline with none.
  EXPECT_EQ(PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2), 0u);
  EXPECT_EQ(PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY_LINELIST, 1), 0u);
  EXPECT_EQ(PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, 2), 2u);
  EXPECT_EQ(PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY_LINESTRIP, 1), 1u);
}

TEST(DrawReplays, TenQuadVerticesGiveTwelveIndices) {
  // Non-indexed: 32-bit indices from the start vertex; the last two vertices are not drawn.
  const auto bytes32 = QuadIndexBytes(10, 4);
  ASSERT_TRUE(bytes32);
  EXPECT_EQ(*bytes32, 48u);
  std::vector<uint32_t> indices(size_t(*bytes32 / 4));
  WriteQuadIndices32(100, indices);
  EXPECT_EQ(indices, (std::vector<uint32_t>{100, 101, 102, 100, 102, 103, 104, 105, 106, 104, 106, 107}));
  // Inline: 16-bit indices from 0.
  const auto bytes16 = QuadIndexBytes(10, 2);
  ASSERT_TRUE(bytes16);
  EXPECT_EQ(*bytes16, 24u);
  std::vector<uint16_t> small(size_t(*bytes16 / 2));
  WriteQuadIndices16(small);
  EXPECT_EQ(small, (std::vector<uint16_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
}

TEST(DrawReplays, SizesThatWouldWrapIn32BitsAreRefused) {
  // 0x0AAAAAAB quads of 24 bytes are 0x100000008 bytes: 8 in 32 bits, which the index writes would overrun.
  EXPECT_FALSE(QuadIndexBytes(0x2AAAAAACu, 4));
  EXPECT_FALSE(QuadIndexBytes(0xFFFFFFFFu, 2));
  // 0x10000 vertices of 0x10000 bytes are 4 GiB: 0 in 32 bits.
  EXPECT_FALSE(InlineVertexBytes(0x10000, 0x10000));
  // The ring itself still fits; one byte more does not.
  EXPECT_EQ(InlineVertexBytes(0x800000, 16), std::optional<uint64_t>(0x8000000));
  EXPECT_FALSE(InlineVertexBytes(0x8000001, 1));
}

TEST(DrawReplays, ARectangleGivesSixVerticesWithTheFourthCorner) {
  using graphics::guest::DeclElement;
  // Position float2 (type 0x2C23A5) at 0 and a float2 coordinate at 8; B is the right-angle corner.
  const std::vector<DeclElement> elements = {{0, 0, 0x2C23A5, 0, 0}, {0, 8, 0x2C23A5, 5, 0}};
  const float abc[3][4] = {{10, 0, 1, 0}, {0, 0, 0, 0}, {0, 20, 0, 1}};
  std::vector<uint8_t> bytes(sizeof(abc) + 16);  // one trailing vertex, dropped
  std::memcpy(bytes.data(), abc, sizeof(abc));
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(graphics::guest::ExpandRectangleList(bytes, 4, 16, elements, out, error)) << error;
  ASSERT_EQ(out.size(), 6u * 16);
  std::vector<float> floats(out.size() / 4);
  std::memcpy(floats.data(), out.data(), out.size());
  // c = B, p = C, q = A: B C A A C fourth, fourth = C + A - B.
  EXPECT_EQ(floats, (std::vector<float>{0, 0, 0, 0, 0, 20, 0, 1, 10, 0, 1, 0, 10, 0, 1, 0, 0, 20, 0, 1, 10, 20, 1, 1}));
  EXPECT_FALSE(graphics::guest::ExpandRectangleList(bytes, 5, 16, elements, out, error));
  EXPECT_EQ(error, "Rectangle vertex range invalid");
  EXPECT_FALSE(graphics::guest::ExpandRectangleList(bytes, 3, 0, elements, out, error));
}

}  // namespace
}  // namespace aerolith::native
