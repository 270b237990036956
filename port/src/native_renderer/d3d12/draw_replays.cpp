/*
 * Turns guest draw parameters into values Direct3D 12 accepts, without touching a device or shared
 * state. A draw's primitive code picks its topology, its reset index picks a strip-cut code that
 * the topology may then cancel, and the size functions bound the upload before the quad writers
 * fill it.
 */
#include "native_renderer/d3d12/draw_replays.h"

#include "native_renderer/d3d12/gpu_lifetimes.h"

namespace aerolith::native {

std::optional<HostTopology> MapNeutralPrimitive(uint32_t neutral) {
  using T = D3D12_PRIMITIVE_TOPOLOGY_TYPE;
  switch (neutral) {
    case 0: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_POINTLIST, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT, false};
    case 1: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_LINELIST, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, false};
    case 2: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_LINESTRIP, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, false};
    case 3: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false};
    case 4: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false};
    // Direct3D 12 has no quad topology, so quads become a triangle list and the flag tells the
    // caller to generate indices.
    case 5: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, true};
    case 6: return HostTopology{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST, T::D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, false};
    default: return std::nullopt;
  }
}

uint32_t IndexedDrawStripCut(int32_t reset_index, bool index32) {
  // The reset value itself is not passed on: any value but -1 selects the all-ones cut of the
  // index width.
  if (reset_index == -1) return 0;
  return index32 ? 2 : 1;
}

uint32_t PipelineStripCut(D3D_PRIMITIVE_TOPOLOGY topology, uint32_t strip_cut) {
  return topology == D3D_PRIMITIVE_TOPOLOGY_LINESTRIP || topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP ? strip_cut
                                                                                                          : 0;
}

namespace {
std::optional<uint64_t> WithinRing(uint64_t bytes) {
  // A request of exactly the ring size still passes.
  if (bytes > kUploadRingBytes) return std::nullopt;
  return bytes;
}
}  // namespace

std::optional<uint64_t> QuadIndexBytes(uint32_t vertex_count, uint32_t index_bytes) {
  // Integer division drops an incomplete last quad: 10 vertices with 2-byte indices give 2 * 6 * 2
  // = 24 bytes.
  return WithinRing(uint64_t(vertex_count / 4) * 6 * index_bytes);
}

std::optional<uint64_t> InlineVertexBytes(uint32_t count, uint32_t stride) {
  return WithinRing(uint64_t(count) * stride);
}

void WriteQuadIndices32(uint32_t first, std::span<uint32_t> out) {
  // A tail of fewer than six entries stays unwritten. With first = 100, the second quad gets 104,
  // 105, 106, 104, 106, 107.
  for (size_t i = 0; i + 6 <= out.size(); i += 6) {
    const uint32_t v = first + uint32_t(i / 6) * 4;
    out[i] = v, out[i + 1] = v + 1, out[i + 2] = v + 2, out[i + 3] = v, out[i + 4] = v + 2, out[i + 5] = v + 3;
  }
}

void WriteQuadIndices16(std::span<uint16_t> out) {
  for (size_t i = 0; i + 6 <= out.size(); i += 6) {
    // Indices count from vertex 0. The last quad that fits 16 bits is number 16383, with v = 65532
    // and a highest index of 65535.
    const auto v = uint16_t((i / 6) * 4);
    out[i] = v, out[i + 1] = uint16_t(v + 1), out[i + 2] = uint16_t(v + 2), out[i + 3] = v,
    out[i + 4] = uint16_t(v + 2), out[i + 5] = uint16_t(v + 3);
  }
}

}  // namespace aerolith::native
