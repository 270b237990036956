// The draw statistics of post-vertex capture: each draw record's first failing qualification, where its POSITION0
// lies and whether the vertices it reads stay in their stream; the counters and the samples kept whole.
#include "native_renderer/d3d12/post_vertex_statistics.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/memory.h"
#include "guest_declaration.h"

namespace aerolith::native {
namespace {

constexpr uint32_t kDeclarations = 0x40000000;  // guest virtual, 0x100 apart

class PostVertexStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
  }
  uint32_t Declare(uint32_t n, const std::vector<std::array<uint32_t, 4>>& elements) {
    const uint32_t address = kDeclarations + 0x100 * n;
    testing::PutGuestDeclaration(memory_.TranslateVirtual(address), elements);
    return address;
  }
  // A qualifying triangle list of 6 vertices from one 16-byte stream of 96 bytes with a FLOAT3 position.
  PostVertexDrawRecord Qualifying() {
    PostVertexDrawRecord r;
    r.primitive = 4;
    r.vertex_count = 6;
    r.declaration = Declare(0, {{0, 0, 0x2A23B9, 0}});
    r.stream_count = 1;
    r.streams[0] = {0, 0x1000, 7, 0, 16, 96};
    return r;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
};

TEST_F(PostVertexStatisticsTest, EachDrawGetsItsFirstFailingReasonItsPositionCodeAndItsExtent) {
  const uint32_t float4 = Declare(1, {{0, 0, 0x1A23A6, 0}});
  const uint32_t float2 = Declare(2, {{0, 0, 0x2C23A5, 0}});
  const uint32_t unknown = Declare(3, {{0, 0, 0x123456, 0}});
  const uint32_t texcoord_only = Declare(4, {{0, 0, 0x2A23B9, 5}});
  const uint32_t other_stream = Declare(5, {{1, 0, 0x2A23B9, 0}});
  const uint32_t past_vertex = Declare(6, {{0, 8, 0x2A23B9, 0}});  // 8 + 12 > stride 16
  const struct Case {
    const char* name;
    void (*change)(PostVertexDrawRecord&, uint32_t);
    uint32_t declaration;  // 0: the qualifying one
    uint8_t reason, position, extent;
  } cases[] = {
      {"qualified, within", [](PostVertexDrawRecord&, uint32_t) {}, 0, 7, 6, 5},
      {"a line list", [](PostVertexDrawRecord& r, uint32_t) { r.primitive = 2; }, 0, 1, 0, 2},
      {"two vertices", [](PostVertexDrawRecord& r, uint32_t) { r.vertex_count = 2; }, 0, 2, 0, 2},
      {"a line list of two vertices: the primitive first",
       [](PostVertexDrawRecord& r, uint32_t) { r.primitive = 2, r.vertex_count = 2; }, 0, 1, 0, 2},
      {"flagged", [](PostVertexDrawRecord& r, uint32_t) { r.no_candidate = true; }, 0, 3, 0, 2},
      {"no stream", [](PostVertexDrawRecord& r, uint32_t) { r.stream_count = 0; }, 0, 4, 0, 2},
      {"three streams", [](PostVertexDrawRecord& r, uint32_t) { r.stream_count = 3; }, 0, 5, 0, 2},
      {"a stream without a host buffer", [](PostVertexDrawRecord& r, uint32_t) { r.streams[0].host_buffer = 0; }, 0, 6,
       0, 2},
      {"an indexed draw without an index buffer", [](PostVertexDrawRecord& r, uint32_t) { r.kind = 1; }, 0, 6, 0, 2},
      {"an indexed draw with one",
       [](PostVertexDrawRecord& r, uint32_t) { r.kind = 1, r.index = {0x2000, 8, 12, 2}; }, 0, 7, 6, 3},
      {"a strip past the stream's end",
       [](PostVertexDrawRecord& r, uint32_t) { r.primitive = 6, r.first_vertex = 1; }, 0, 7, 6, 4},
      {"FLOAT4", [](PostVertexDrawRecord&, uint32_t) {}, float4, 7, 7, 5},
      {"FLOAT2", [](PostVertexDrawRecord&, uint32_t) {}, float2, 7, 5, 5},
      {"a type of no known layout", [](PostVertexDrawRecord&, uint32_t) {}, unknown, 7, 3, 2},
      {"no POSITION0", [](PostVertexDrawRecord&, uint32_t) {}, texcoord_only, 7, 1, 2},
      {"POSITION0 in a stream not drawn", [](PostVertexDrawRecord&, uint32_t) {}, other_stream, 7, 2, 2},
      {"a position past its vertex", [](PostVertexDrawRecord&, uint32_t) {}, past_vertex, 7, 5, 2},
  };
  PostVertexDrawStatistics stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostVertexDrawRecord r = Qualifying();
    if (c.declaration) r.declaration = c.declaration;
    c.change(r, 0);
    ClassifyPostVertexDraw(base_, r, stats);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.position, c.position);
    EXPECT_EQ(r.extent, c.extent);
  }
  EXPECT_EQ(stats.total, std::size(cases));
  EXPECT_EQ(stats.qualified, 9u);
  EXPECT_EQ(stats.reasons[6], 2u);
  EXPECT_EQ(stats.positions[6], 3u);
  EXPECT_EQ(stats.kinds[1], 2u);
}

// Kept whole: a record that is the first of its kind in any counter, or whose total before it is 0 or a power of
// two; at most 32.
TEST_F(PostVertexStatisticsTest, SamplesAreTheFirstOfEachKindAndThePowersOfTwoUpTo32) {
  PostVertexDrawStatistics stats;
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < 40; ++i) {
    PostVertexDrawRecord r = Qualifying();
    r.draw_index = i;
    if (i == 5) r.source = 9;  // a new value of the source byte
    ClassifyPostVertexDraw(base_, r, stats);
  }
  for (const auto& s : stats.samples) kept.push_back(s.draw_index);
  EXPECT_EQ(kept, (std::vector<uint32_t>{0, 1, 2, 4, 5, 8, 16, 32}));
  for (uint32_t i = 0; i < 40; ++i) {
    PostVertexDrawRecord r = Qualifying();
    r.source = uint8_t(10 + i);  // each the first of its value
    ClassifyPostVertexDraw(base_, r, stats);
  }
  EXPECT_EQ(stats.samples.size(), PostVertexDrawStatistics::kMaxSamples);
  EXPECT_EQ(stats.total, 80u);
}

}  // namespace
}  // namespace aerolith::native
