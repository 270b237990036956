/*
 * Sorts one draw record into codes for reason, position and extent, then adds it to running
 * totals. Reason does the cheap tests; only a draw that passes them has its vertex declaration
 * decoded and its position element checked against the bound stream. The codes are written into
 * the record first, since they then serve as indices into the counters.
 */
#include "native_renderer/d3d12/post_vertex_statistics.h"

#include <bit>

#include "native_renderer/d3d12/input_layouts.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kTriangleList = 4, kTriangleStrip = 6;
constexpr uint32_t kFloat3 = 0x2A23B9, kFloat4 = 0x1A23A6;

// Tests run in order and the first failure names the code, so 7 means that all of them passed. The
// stream count is limited to 2 before the loop reads the array.
uint8_t Reason(const PostVertexDrawRecord& r) {
  if (r.primitive != kTriangleList && r.primitive != kTriangleStrip) return 1;
  if (r.vertex_count < 3) return 2;
  if (r.no_candidate) return 3;
  if (r.stream_count == 0) return 4;
  if (r.stream_count > 2) return 5;
  for (uint32_t i = 0; i < r.stream_count; ++i) {
    const PostVertexDrawRecord::Stream& s = r.streams[i];
    if (s.address == 0 || s.host_buffer == 0 || s.size == 0) return 6;
  }
  if (r.kind == 1 && (r.index.address == 0 || r.index.host_buffer == 0 || r.index.size == 0)) return 6;
  return 7;
}

}  // namespace

void ClassifyPostVertexDraw(const uint8_t* guest_base, PostVertexDrawRecord& r, PostVertexDrawStatistics& stats) {
  r.reason = Reason(r);
  r.position = 0;
  r.extent = 2;
  if (r.reason == 7) {
    const graphics::guest::DeclElement* position = nullptr;
    for (const auto& e : DecodeVertexDeclaration(guest_base, r.declaration).elements) {
      if (e.usage == 0 && e.usage_index == 0) {
        position = &e;
        break;
      }
    }
    const PostVertexDrawRecord::Stream* stream = nullptr;
    for (uint32_t i = 0; position && i < r.stream_count; ++i) {
      if (r.streams[i].slot == position->stream) stream = &r.streams[i];
    }
    const graphics::guest::DeclTypeLayout layout =
        position ? graphics::guest::GetDeclTypeLayout(position->type) : graphics::guest::DeclTypeLayout{};
    if (!position) {
      r.position = 1;
    } else if (!stream) {
      r.position = 2;
    } else if (layout.size == 0) {
      r.position = 3;
    } else if (stream->size == 0) {
      r.position = 4;
    } else {
      // The element fits when it lies inside one vertex and inside the stream's bytes.
      const uint64_t end = uint64_t(position->offset) + layout.size;
      const bool fits = (stream->stride == 0 || end <= stream->stride) && stream->offset + end <= stream->size;
      r.position = fits && position->type == kFloat3 ? 6 : fits && position->type == kFloat4 ? 7 : 5;
      if (fits) {
        // Index values are not read here, so the reach of an indexed draw stays open as code 3.
        if (r.kind == 1) {
          r.extent = 3;
        } else {
          // With offset 0, stride 16, `end` 12 and size 160, ten vertices from 0 reach 9 * 16 + 12
          // = 156 (code 5); eleven reach 172 (code 4).
          const uint64_t last = uint64_t(stream->offset) +
                                uint64_t(r.first_vertex + r.vertex_count - 1) * stream->stride + end;
          r.extent = last <= stream->size ? 5 : 4;
        }
      }
    }
  }

  const uint32_t kind = r.kind < 3 ? r.kind : 2;
  // Looks for counters still at zero, so it has to run before they are raised below.
  const bool first_of_kind = stats.kinds[kind] == 0 || stats.reasons[r.reason] == 0 ||
                             (r.reason == 7 && stats.positions[r.position] == 0) || stats.extents[r.extent] == 0 ||
                             stats.sources[r.source] == 0;
  // `total` is the count before this draw, so this rule picks draws 1, 2, 3, 5, 9, 17 and so on.
  const bool power_of_two = stats.total == 0 || std::has_single_bit(stats.total);
  if ((first_of_kind || power_of_two) && stats.samples.size() < PostVertexDrawStatistics::kMaxSamples) {
    stats.samples.push_back(r);
  }
  ++stats.kinds[kind];
  ++stats.reasons[r.reason];
  if (r.reason == 7) {
    ++stats.qualified;
    ++stats.positions[r.position];
  }
  ++stats.extents[r.extent];
  ++stats.sources[r.source];
  ++stats.total;
}

}  // namespace aerolith::native
