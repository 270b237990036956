// The trimming rule of the command processor's maps of double-buffered readback buffers, kept generic so that it
// can be checked without buffers: at most 256 entries, and none unused for 60 frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziv::graphics::d3d12 {

inline constexpr size_t kReadbackMapMaxEntries = 256;
inline constexpr uint64_t kReadbackMapMaxUnusedFrames = 60;

// Walks the map in its order, erasing entries for as long as it holds too many or the entry at hand is too old, and
// stops at the first entry that may stay; release(entry) frees an entry's buffers first. Entries have a
// `last_used_frame`.
template <typename Map, typename Release>
void TrimReadbackBufferMap(Map& map, uint64_t frame_current, Release&& release) {
  if (map.empty()) {
    return;
  }
  const uint64_t threshold =
      frame_current >= kReadbackMapMaxUnusedFrames ? frame_current - kReadbackMapMaxUnusedFrames : 0;
  for (auto it = map.begin(); it != map.end();) {
    if (map.size() <= kReadbackMapMaxEntries && it->second.last_used_frame >= threshold) {
      break;
    }
    release(it->second);
    it = map.erase(it);
  }
}

// Double-buffered memory-export readbacks: 256 KB steps below 1 MB, 1 MB steps below 4 MB, then 16 MB steps.
inline uint64_t MemExportReadbackBufferSize(uint32_t total) {
  uint64_t step = total < 0x100000 ? 0x40000 : total < 0x400000 ? 0x100000 : 0x1000000;
  return (uint64_t(total) + step - 1) / step * step;
}

}  // namespace ziv::graphics::d3d12
