/*
 * Tells whether the EDRAM tiles of one surface were taken over by surfaces with a later sequence
 * number, and sorts guest colour formats by how they pack into those tiles.
 */
#include "graphics/guest_draw_data.h"

#include <algorithm>

#include "native_renderer/replay/draw_state.h"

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
  EdramOverlap result;
  bool overlapFound = false;
  for (const auto& s : surfaces) {
    if (s.identity == query.identity || s.sequence <= query.sequence) continue;
    if (std::find(excluded.begin(), excluded.end(), s.identity) != excluded.end()) continue;
    // A surface with the same base and depth flag never counts as an overlap, even when its extent
    // or scale differs.
    if (s.edramBase == query.edramBase && s.depth == query.depth) {
      if (!s.depth && !query.depth && s.width == query.width && s.height == query.height && s.scale == query.scale) {
        if (s.sequence > result.newestSameLayoutSequence) {
          result.newestSameLayoutSequence = s.sequence;
          result.newestSameLayoutIdentity = s.identity;
        }
      }
      continue;
    }
    if (guest::EdramRangesOverlap(query.edramBase, query.edramTiles, s.edramBase, s.edramTiles)) {
      overlapFound = true;
      result.newestOverlapSequence = std::max(result.newestOverlapSequence, s.sequence);
    }
  }
  // Same-layout sequence 9 against overlap sequence 7 gives kind 2; 7 against 9 gives 1. Both
  // start at 0, so finding neither leaves 0.
  if (result.newestSameLayoutSequence > result.newestOverlapSequence) {
    result.kind = 2;
  } else if (overlapFound) {
    result.kind = 1;
  }
  return result;
}

}  // namespace aerolith::graphics
