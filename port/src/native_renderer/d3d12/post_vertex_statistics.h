// Which draws could feed the motion side of the ray-traced lighting from their own vertex data: each draw record is
// classified (why it does not qualify, where its position lies, whether the vertices it reads lie within their
// stream) and counted, and the first records of a kind are kept whole as samples. CPU only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace aerolith::native {

struct PostVertexDrawRecord {
  uint32_t draw_index = 0;           // the frame's draw index of the draw
  uint8_t kind = 0;                  // 0 vertices, 1 indexed, 2 inline
  uint8_t source = 0;                // the replay's own tag, counted per value
  bool no_candidate = false;         // flagged by the replay as no candidate
  uint64_t vertex_key = 0, pixel_key = 0;
  uint32_t primitive = 0;            // guest primitive type: 4 triangle list, 6 triangle strip
  uint32_t first_vertex = 0;
  uint32_t vertex_count = 0;
  uint32_t declaration = 0;          // guest address of the vertex declaration
  uint32_t stream_count = 0;
  struct Stream {
    uint32_t slot = 0;
    uint32_t address = 0;            // guest physical
    uint64_t host_buffer = 0;        // the host buffer's key; 0 = none
    uint32_t offset = 0, stride = 0, size = 0;
  };
  std::array<Stream, 2> streams{};
  struct Index {
    uint32_t address = 0;
    uint64_t host_buffer = 0;
    uint32_t size = 0, element_size = 0;
  } index;
  // Filled by the classification.
  uint8_t reason = 0;    // 1 not triangles, 2 fewer than 3 vertices, 3 no candidate, 4 no stream, 5 more than 2
                         // streams, 6 a stream or a needed index buffer incomplete, 7 qualified
  uint8_t position = 0;  // qualified only: 1 no POSITION0, 2 its stream not drawn, 3 no known layout, 4 stream size
                         // 0, 5 another type, 6 FLOAT3, 7 FLOAT4 (6 and 7 only when it fits in a vertex)
  uint8_t extent = 0;    // 2 not checked, 3 an indexed draw (the indices decide), 4 beyond the stream, 5 within
};

struct PostVertexDrawStatistics {
  static constexpr size_t kMaxSamples = 32;
  uint64_t total = 0, qualified = 0;
  std::array<uint64_t, 3> kinds{};
  std::array<uint64_t, 8> reasons{};
  std::array<uint64_t, 8> positions{};
  std::array<uint64_t, 6> extents{};
  std::array<uint64_t, 256> sources{};
  std::vector<PostVertexDrawRecord> samples;
};

// Classifies the record (its declaration read through the capture view of `guest_base`) and counts it.
void ClassifyPostVertexDraw(const uint8_t* guest_base, PostVertexDrawRecord& record,
                            PostVertexDrawStatistics& statistics);

}  // namespace aerolith::native
