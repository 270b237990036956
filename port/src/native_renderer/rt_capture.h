// Which replayed draws the ray-traced scene takes, by the content keys of their shaders (Renderer::RtCaptureDraw
// and RtCaptureInstanced before any buffer is read): static world meshes, skinned characters, the cape and
// instanced copies; and the mesh keys that find a mesh again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace aerolith::native {

inline constexpr uint64_t kRtCapeVertexShader = 0x4536A1CD0C92C7C9ull;
inline constexpr uint64_t kRtCasterVertexShader = 0xC7C0E381A3C9B79Eull;

enum class RtDrawRoute : uint8_t {
  kIgnored,      // a strip without full-scene capture: not counted
  kBadArgs,      // no index data, fewer than 3 indices or a negative base vertex
  kCape,         // to the cape capture
  kNotReceiver,  // counted as not a receiver
  kNoWorld,      // a receiver without a world register
  kSkinned,      // to the skinned capture with the receiver's light rows
  kWorld,        // a world mesh placed by c[world register]
};

struct RtIndexedDraw {
  RtDrawRoute route = RtDrawRoute::kIgnored;
  uint32_t world_register = 0;
  std::array<uint32_t, 3> light_rows{};
  uint8_t sources = 0;      // of a world mesh: 8 full-scene only, 2 the caster pass, else 1
  bool full_scene = false;  // captured only because of kx_rt_full_scene
};
RtIndexedDraw RtClassifyIndexedDraw(uint64_t vertex_shader, bool has_index_data, uint32_t index_count,
                                    int32_t base_vertex, bool strip, bool full_scene_setting);

// The world register and skinned flag of a world shader.
struct RtWorldShader {
  uint32_t world_register;
  bool skinned;
};
std::optional<RtWorldShader> RtWorldShaderOf(uint64_t vertex_shader);

// The mesh key of an indexed world draw.
uint64_t RtIndexedMeshKey(uint64_t buffer_key, uint32_t stream_offset, uint32_t stride, uint32_t element_offset,
                          uint64_t index_key, uint32_t start_index, uint32_t index_count, int32_t base_vertex,
                          bool strip);

// An instanced draw's copies: its instance-data register, first copy register and registers per copy.
struct RtInstancedShader {
  uint32_t data_register;
  uint32_t first_register;
  uint32_t registers_per_copy;
};
std::optional<RtInstancedShader> RtInstancedShaderOf(uint64_t vertex_shader);

// The copies a non-indexed draw of `count` vertices from `start` covers, for `per_copy` vertices a copy (c[d].x);
// none ("vertices per copy") unless that is finite, at least 3 and a multiple of 3. Copies whose registers would
// pass c[255] are cut off (the range may then be empty).
struct RtCopyRange {
  uint32_t first = 0;
  uint32_t end = 0;  // one past the last
};
std::optional<RtCopyRange> RtInstancedCopies(float per_copy, uint32_t start, uint32_t count,
                                             const RtInstancedShader& shader);

}  // namespace aerolith::native
