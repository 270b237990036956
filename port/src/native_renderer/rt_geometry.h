// What the ray-tracing capture computes from a replayed draw before any structure is built: mesh and instance
// keys, triangle lists from strips, instanced copy transforms, and the room a skinned or cape draw takes in the
// character vertex buffer (one 32-byte stream-output record per triangle vertex).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aerolith::native {

inline uint64_t RtHashCombine(uint64_t seed, uint64_t v) {
  return seed ^ (v + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}
uint64_t HashTransform(const float transform[12]);
uint64_t RtInstanceKey(uint64_t mesh_key, const float transform[12]);

// The triangle list of a strip (host-order index values): a restart value (0xFFFF for 16-bit, 0xFFFFFFFF for
// 32-bit indices) or the strip-cut value starts a new strip; every odd triangle has its first two indices swapped
// so that all keep one winding.
std::vector<uint32_t> RtStripToList(std::span<const uint32_t> strip, uint32_t restart, uint32_t strip_cut);
// The number of list indices (triangles x 3) of a strip; for a list the count rounded down to a multiple of 3.
uint32_t RtListIndexCount(bool strip, std::span<const uint32_t> indices, uint32_t restart, uint32_t strip_cut);

// A copy of an instanced draw placed by constants: K = 2 (a position and a rotation about the vertical axis) or
// K = 4 (three rows); false when a value is not finite.
bool RtCopyTransform(const float* vertex_constants, uint32_t first_register, uint32_t registers_per_copy,
                     uint32_t copy, float out[12]);

// The character vertex buffers: two buffers of 64 MiB alternating per built frame; each captured character or cape
// draw writes list-index-count records of 32 bytes at the bytes used so far.
class RtCharacterBuffers {
 public:
  static constexpr uint64_t kBufferBytes = 0x4000000;
  static constexpr uint64_t kRecordBytes = 32;

  struct Room {
    bool ok = false;
    uint64_t offset = 0;  // byte offset in the next buffer
    uint64_t size = 0;    // stream-output size in bytes
  };
  // The room of a draw of `list_index_count` records, or a refusal (count 0 or beyond the buffer).
  Room Reserve(uint32_t list_index_count) const;
  // Advances past a reserved draw.
  void Commit(const Room& room) { bytes_used_ = room.offset + room.size; }
  // A built frame: the captured buffer becomes the built one and the next frame writes the other.
  void Built() {
    built_ = next_;
    next_ ^= 1;
    bytes_used_ = 0;
  }
  uint32_t next() const { return next_; }
  uint32_t built() const { return built_; }
  uint64_t bytes_used() const { return bytes_used_; }

 private:
  uint32_t next_ = 0;
  uint32_t built_ = 0;
  uint64_t bytes_used_ = 0;
};

}  // namespace aerolith::native
