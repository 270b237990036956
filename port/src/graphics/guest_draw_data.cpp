#include "graphics/guest_draw_data.h"

#include <algorithm>

namespace aerolith::graphics {

int EdramPackingKind(uint32_t format) {
  switch (format) {
    case 0:
    case 1: return 0;
    case 2:
    case 10: return 1;
    case 3:
    case 12: return 2;
    default: return -1;
  }
}

EdramOverlap FindEdramOverlaps(const EdramSurfaceRecord& query, std::span<const EdramSurfaceRecord> surfaces,
                               std::span<const uint64_t> excluded) {
  constexpr uint32_t kTiles = 2048;
  EdramOverlap result;
  bool overlapFound = false;
  for (const auto& s : surfaces) {
    if (s.identity == query.identity || s.sequence <= query.sequence) continue;
    if (std::find(excluded.begin(), excluded.end(), s.identity) != excluded.end()) continue;
    if (s.edramBase == query.edramBase && s.depth == query.depth) {
      if (!s.depth && !query.depth && s.width == query.width && s.height == query.height && s.scale == query.scale) {
        if (s.sequence > result.newestSameLayoutSequence) {
          result.newestSameLayoutSequence = s.sequence;
          result.newestSameLayoutIdentity = s.identity;
        }
      }
      continue;
    }
    if (s.edramTiles == 0 || query.edramTiles == 0) continue;
    bool overlaps = s.edramTiles >= kTiles || query.edramTiles >= kTiles;
    if (!overlaps) {
      const uint32_t a = query.edramBase % kTiles, b = s.edramBase % kTiles;
      // Distance from each start to the other modulo the EDRAM size, so wrap-around ranges compare correctly.
      overlaps = (b + kTiles - a) % kTiles < query.edramTiles || (a + kTiles - b) % kTiles < s.edramTiles;
    }
    if (overlaps) {
      overlapFound = true;
      result.newestOverlapSequence = std::max(result.newestOverlapSequence, s.sequence);
    }
  }
  if (result.newestSameLayoutSequence > result.newestOverlapSequence) {
    result.kind = 2;
  } else if (overlapFound) {
    result.kind = 1;
  }
  return result;
}

}  // namespace aerolith::graphics
