// The pure parts of the three draw replays: the host topology of a guest primitive, the strip-cut value a draw
// asks for and the one its pipeline gets, and the index and vertex sizes the replays take from the upload ring
// (in 64 bits and refused above the ring, so that a huge guest count cannot wrap into a short allocation that
// the index writes then overrun).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "d3d12/prelude.h"

namespace aerolith::native {

struct HostTopology {
  D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  D3D12_PRIMITIVE_TOPOLOGY_TYPE type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED;
  bool quad_list = false;  // the caller expands the quads into indices
};
// The neutral primitive (0 point list .. 6 rectangle list) on the host; nullopt for any other code.
std::optional<HostTopology> MapNeutralPrimitive(uint32_t neutral);

// Strip-cut codes: 0 disabled, 1 = 0xFFFF, 2 = 0xFFFFFFFF.
// What an indexed draw asks for: none without a reset index (-1), else by the index size.
uint32_t IndexedDrawStripCut(int32_t reset_index, bool index32);
// What the pipeline is built with: the asked value for line and triangle strips only.
uint32_t PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY topology, uint32_t strip_cut);

// Upload bytes of the indices of `vertex_count / 4` quads at `index_bytes` (2 or 4) each; nullopt above the ring.
std::optional<uint64_t> QuadIndexBytes(uint32_t vertex_count, uint32_t index_bytes);
// Upload bytes of `count` inline vertices of `stride` bytes; nullopt above the ring.
std::optional<uint64_t> InlineVertexBytes(uint32_t count, uint32_t stride);
// Six indices a quad, v, v+1, v+2, v, v+2, v+3 with v = first + 4i, into `out` (6 per quad).
void WriteQuadIndices32(uint32_t first, std::span<uint32_t> out);
void WriteQuadIndices16(std::span<uint16_t> out);

}  // namespace aerolith::native
