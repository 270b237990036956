// The Direct3D 12 command processor's pure parts: bindless view indices, the bindful root-signature key and the
// root parameter indices of its per-draw tables, the names of device-removal codes and the host topologies of draws.
#include <gtest/gtest.h>

#include <vector>

#include "graphics/d3d12/bindless_view_allocator.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/command_processor_draw.h"
#include "log_lines.h"

namespace {

using namespace ziv::graphics::d3d12;
using ziv::graphics::HostVertexShaderKind;
using ziv::graphics::PrimitiveProcessingResult;

TEST(BindlessViewAllocatorTest, HandsOutIndicesAfterTheSystemViewsUpToTheHeapEnd) {
  // The first argument is the lowest index handed out and the second the exclusive end. The first
  // expectation therefore also pins the number of system views at 23: adding one moves every
  // literal index in this test.
  BindlessViewAllocator indices(uint32_t(BindlessSystemView::kCount), 0x40000);
  EXPECT_EQ(indices.Allocate(), 23u);
  EXPECT_EQ(indices.Allocate(), 24u);
  // The last released is reused first, before any new one.
  indices.Release(23);
  indices.Release(24);
  EXPECT_EQ(indices.Allocate(), 24u);
  EXPECT_EQ(indices.Allocate(), 23u);
  // Both released indices are in use again, so allocation goes on from the unused part, where it
  // had stopped after 24.
  EXPECT_EQ(indices.Allocate(), 25u);
  // With the free list empty, each pass takes a fresh index and moves next_unused() up by one, so
  // the loop ends right after 0x3FFFF, the last index below the end.
  uint32_t last = 0;
  while (indices.next_unused() < 0x40000) last = indices.Allocate();
  EXPECT_EQ(last, 0x3FFFFu);
  EXPECT_EQ(indices.Allocate(), BindlessViewAllocator::kInvalidIndex);
}

TEST(BindlessViewAllocatorTest, TransientIndicesAreAllOrNothingAndFreedWithTheirSubmission) {
  BindlessViewAllocator indices(23, 30);  // 7 indices
  uint32_t taken[8];
  indices.Release(indices.Allocate());  // 23 free, 24..29 unused
  // One freed index and six unused ones make 7, one short of the 8 asked for.
  EXPECT_FALSE(indices.AllocateTransient(8, 1, taken));
  EXPECT_EQ(indices.Allocate(), 23u) << "a refused request takes nothing";
  // Puts 23 back on the free list, so that the next request has to combine a freed index with
  // fresh ones.
  indices.Release(23);
  ASSERT_TRUE(indices.AllocateTransient(3, 1, taken));
  EXPECT_EQ(std::vector<uint32_t>(taken, taken + 3), (std::vector<uint32_t>{23, 24, 25}));
  // Takes the last four, 26 to 29, for submission 2, leaving neither freed nor unused indices.
  ASSERT_TRUE(indices.AllocateTransient(4, 2, taken));
  EXPECT_EQ(indices.Allocate(), BindlessViewAllocator::kInvalidIndex);
  // Gives back only the 23, 24 and 25 taken for submission 1; submission 2 still holds its four,
  // so a request for 4 fails and one for 3 succeeds.
  indices.ReclaimTransient(1);
  EXPECT_FALSE(indices.AllocateTransient(4, 3, taken));
  ASSERT_TRUE(indices.AllocateTransient(3, 3, taken));
  // The reclaimed indices were freed in ascending order and are reused last-freed first, hence the
  // reversed order.
  EXPECT_EQ(std::vector<uint32_t>(taken, taken + 3), (std::vector<uint32_t>{25, 24, 23}));
}

TEST(BindlessViewAllocatorTest, TransientRangesAreConsecutiveFromFreeRunsOrFreshIndices) {
  BindlessViewAllocator indices(23, 33);                // 10 indices
  for (uint32_t i = 0; i < 5; ++i) indices.Allocate();  // 23..27 owned
  indices.Release(27);
  indices.Release(23);
  indices.Release(25);
  indices.Release(24);  // free: 27, 23, 25, 24 - a run of three from 23
  // The run is found by value, not by release order: 23, 25 and 24 were released in that sequence
  // with 27 before them.
  EXPECT_EQ(indices.AllocateTransientRange(3, 1), 23u);
  EXPECT_EQ(indices.Allocate(), 27u) << "the rest of the free list stays";
  EXPECT_EQ(indices.AllocateTransientRange(2, 1), 28u) << "no free run: fresh indices";
  // The fresh range 28..29 moved the unused part up to 30, so only 30, 31 and 32 remain before the
  // end at 33.
  EXPECT_EQ(indices.AllocateTransientRange(4, 2), BindlessViewAllocator::kInvalidIndex) << "3 left";
  EXPECT_EQ(indices.AllocateTransientRange(3, 2), 30u);
  EXPECT_EQ(indices.AllocateTransientRange(1, 2), BindlessViewAllocator::kInvalidIndex);
  // Frees 23..25 and 28..29, five indices in all; 26 and 27 are still owned and separate them, and
  // 30..32 belong to submission 2.
  indices.ReclaimTransient(1);
  EXPECT_EQ(indices.AllocateTransientRange(5, 3), BindlessViewAllocator::kInvalidIndex)
      << "23..25 and 28..29 are free but not one run";
  EXPECT_EQ(indices.AllocateTransientRange(3, 3), 23u);
}

TEST(BindfulRootSignatureTest, KeyAndExtraTableIndices) {
  // Every field at its maximum fills bits 0 to 30: 8 bits of the first, 7 of the second, 8 of the
  // third, 7 of the fourth and the flag at bit 30. A wider field would overlap its neighbour and
  // give two layouts the same key.
  EXPECT_EQ(BindfulRootSignatureKey(0xFF, 0x7F, 0xFF, 0x7F, true), 0x7FFFFFFFu);
  // Distinct small values show each field's position: 1, 0x200, 0x18000 and 0x2000000 combine to
  // 0x2018201, with the flag's bit clear.
  EXPECT_EQ(BindfulRootSignatureKey(1, 2, 3, 4, false), 1u | (2u << 8) | (3u << 15) | (4u << 23));
  struct Case {
    uint32_t pixel_textures, pixel_samplers, vertex_textures, vertex_samplers;
    // Extra tables are numbered from 6 in the order pixel textures, pixel samplers, vertex
    // textures, vertex samplers. An absent one is UINT32_MAX and takes no number, so later ones
    // move down: with only the two sampler tables they get 6 and 7, and the count is 8. How many
    // textures or samplers a table holds makes no difference, only whether there are any.
    BindfulExtraParameters expected;
  } cases[] = {
      {0, 0, 0, 0, {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, 6}},
      // Pixel textures without samplers: 7 parameters, and the vertex texture table follows at 7.
      {2, 0, 0, 0, {6, UINT32_MAX, UINT32_MAX, UINT32_MAX, 7}},
      {2, 0, 1, 0, {6, UINT32_MAX, 7, UINT32_MAX, 8}},
      {0, 1, 0, 3, {UINT32_MAX, 6, UINT32_MAX, 7, 8}},
      {4, 4, 4, 4, {6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    const BindfulExtraParameters p =
        GetBindfulExtraParameters(c.pixel_textures, c.pixel_samplers, c.vertex_textures, c.vertex_samplers);
    EXPECT_EQ(p.pixel_textures, c.expected.pixel_textures);
    EXPECT_EQ(p.pixel_samplers, c.expected.pixel_samplers);
    EXPECT_EQ(p.vertex_textures, c.expected.vertex_textures);
    EXPECT_EQ(p.vertex_samplers, c.expected.vertex_samplers);
    EXPECT_EQ(p.count, c.expected.count);
  }
}

TEST(DeviceRemovalTest, CodeNames) {
  struct Case {
    // Kept unsigned because these values exceed the range of the signed HRESULT, and brace
    // initialisation would reject the narrowing; the cast is made at the call.
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x887A0001, "INVALID_CALL"},
      {0x887A0005, "DEVICE_REMOVED (driver internal error or hot-unplug)"},
      {0x887A0006, "DEVICE_HUNG (TDR - GPU command took too long)"},
      {0x887A0007, "DEVICE_RESET (bad GPU command)"},
      {0x887A0020, "DRIVER_INTERNAL_ERROR"},
      {0x80004005, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(DeviceRemovalCodeName(HRESULT(c.code)), c.name);
}

TEST(DrawTopologyTest, HostPrimitivesAndPatchesAndTheRefusedOnes) {
  constexpr HostVertexShaderKind kVertex = HostVertexShaderKind::kVertex;
  constexpr HostVertexShaderKind kTriangleDomain = HostVertexShaderKind::kTriangleDomainPatchIndexed;
  constexpr HostVertexShaderKind kQuadDomain = HostVertexShaderKind::kQuadDomainCPIndexed;
  struct Case {
    HostVertexShaderKind kind;
    // The mode changes the result only in the rows for types 17 and 18 with a domain shader: 17
    // gives three control points in mode 2 but one in mode 1.
    uint32_t host_primitive_type, tessellation_mode;
    D3D12_PRIMITIVE_TOPOLOGY topology;  // UNDEFINED: refused
  } cases[] = {
      {kVertex, 1, 0, D3D_PRIMITIVE_TOPOLOGY_POINTLIST},
      {kVertex, 2, 0, D3D_PRIMITIVE_TOPOLOGY_LINELIST},
      {kVertex, 3, 0, D3D_PRIMITIVE_TOPOLOGY_LINESTRIP},
      {kVertex, 4, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {kVertex, 6, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP},
      {kVertex, 8, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST},   // rectangles, expanded by a geometry shader
      {kVertex, 13, 0, D3D_PRIMITIVE_TOPOLOGY_LINELIST_ADJ},  // quads, likewise
      {kVertex, 5, 0, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},      // fans are converted before
      {kVertex, 17, 2, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},     // patches need a domain shader
      {kTriangleDomain, 4, 0, D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST},
      {kQuadDomain, 13, 1, D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST},
      // Patch primitives: their control points with adaptive tessellation, one per patch otherwise.
      {kTriangleDomain, 17, 2, D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST},
      {kTriangleDomain, 17, 1, D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST},
      {kQuadDomain, 18, 2, D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST},
      {kQuadDomain, 18, 0, D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST},
      {kTriangleDomain, 6, 0, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << uint32_t(c.kind) << " " << c.host_primitive_type);
    // Created before the call whose message is looked up below, and anew for each case.
    ziv::graphics::test::LogLines log;
    PrimitiveProcessingResult result = {};
    result.host_vertex_shader_kind = c.kind;
    result.host_primitive_type = c.host_primitive_type;
    // Starts as UNDEFINED, so a refused case also checks that the call leaves no usable topology
    // behind.
    D3D12_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    const bool drawn = GetHostPrimitiveTopology(result, c.tessellation_mode, topology);
    EXPECT_EQ(drawn, c.topology != D3D_PRIMITIVE_TOPOLOGY_UNDEFINED);
    EXPECT_EQ(topology, c.topology);
    if (drawn) continue;
    // The wording follows the shader kind, not the primitive: type 17 with kVertex is reported as
    // "Host primitive type 17", while type 6 with a triangle domain is "Host tessellated primitive
    // type 6".
    const std::string line =
        std::string(c.kind == kVertex ? "Host primitive type " : "Host tessellated primitive type ") +
        std::to_string(c.host_primitive_type) +
        " returned by the primitive processor is not supported by the Direct3D 12 command processor";
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

}  // namespace
