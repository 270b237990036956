#include "native_renderer/rt_geometry.h"

#include <cmath>

namespace aerolith::native {

uint64_t HashTransform(const float t[12]) {
  uint64_t h = (uint64_t(std::lround(double(t[0]) * 64.0)) ^ 0x2545F4914F6CDD1Dull) * 0x100000001B3ull;
  for (int i = 1; i < 12; ++i) h = (h ^ uint64_t(std::lround(double(t[i]) * 64.0))) * 0x100000001B3ull;
  return h;
}

uint64_t RtInstanceKey(uint64_t mesh_key, const float t[12]) {
  uint64_t seed = mesh_key;
  for (int i = 0; i < 12; ++i) seed = RtHashCombine(seed, uint64_t(std::lround(double(t[i]) * 64.0)));
  return seed;
}

std::vector<uint32_t> RtStripToList(std::span<const uint32_t> strip, uint32_t restart, uint32_t strip_cut) {
  std::vector<uint32_t> list;
  list.reserve(strip.size() > 2 ? (strip.size() - 2) * 3 : 0);
  size_t run = 0;  // indices of the current strip so far
  uint32_t a = 0, b = 0;
  for (uint32_t index : strip) {
    if (index == restart || index == strip_cut) {
      run = 0;
      continue;
    }
    if (run >= 2) {
      // Triangle number run - 2 of the strip: odd ones are mirrored to keep the winding.
      if ((run - 2) & 1) {
        list.insert(list.end(), {b, a, index});
      } else {
        list.insert(list.end(), {a, b, index});
      }
    }
    a = b;
    b = index;
    ++run;
  }
  return list;
}

uint32_t RtListIndexCount(bool strip, std::span<const uint32_t> indices, uint32_t restart, uint32_t strip_cut) {
  if (!strip) return uint32_t(indices.size() / 3 * 3);
  uint64_t triangles = 0, run = 0;
  for (uint32_t index : indices) {
    if (index == restart || index == strip_cut) {
      triangles += run > 2 ? run - 2 : 0;
      run = 0;
    } else {
      ++run;
    }
  }
  triangles += run > 2 ? run - 2 : 0;
  return uint32_t(triangles * 3);
}

bool RtCopyTransform(const float* c, uint32_t first, uint32_t k_regs, uint32_t copy, float out[12]) {
  if (k_regs == 2) {
    const float* r0 = c + (first + 2 * copy) * 4;
    const float* r1 = r0 + 4;
    const float rows[12] = {r1[0], 0.0f, r1[2], r0[0], 0.0f, 1.0f, 0.0f, r0[1], r1[1], 0.0f, r1[0], r0[2]};
    for (int i = 0; i < 12; ++i) out[i] = rows[i];
  } else {
    const float* base = c + (first + 4 * copy) * 4;
    for (int j = 0; j < 3; ++j) {
      for (int col = 0; col < 4; ++col) out[j * 4 + col] = base[col * 4 + j];
    }
  }
  for (int i = 0; i < 12; ++i) {
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

RtCharacterBuffers::Room RtCharacterBuffers::Reserve(uint32_t list_index_count) const {
  Room room;
  // Stream output writes one record per triangle vertex: a strip of n indices gives 3 (n - 2) records, more than
  // n, so the room and the check go by the list index count, never by the draw's own index count.
  room.size = uint64_t(list_index_count) * kRecordBytes;
  room.offset = bytes_used_;
  room.ok = list_index_count != 0 && bytes_used_ + room.size <= kBufferBytes;
  return room;
}

}  // namespace aerolith::native
