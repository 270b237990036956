// The co-op split screen on the Vulkan game renderer: between a split's markers the world views of the two players
// are drawn side by side into the same targets, P1's into the left half and P2's into the right. Each view's draws,
// scissors and clears are the game's full-frame ones, squeezed horizontally into their half, so a view's clears
// never reach the other half.
#pragma once

#include <cstdint>

#include "native_renderer/replay/render_packet.h"

namespace aerolith::graphics::vulkan {

class SplitHalves {
 public:
  // One marker (step of the co-op split, its frame and generation), in the order the guest sends them; a marker
  // out of order ends the split with the renderer's log line.
  void Marker(uint32_t step, uint64_t frame, uint32_t generation);
  // At a frame's start and end: no split is open.
  void Reset() { state_ = 0, frame_ = 0, generation_ = 0; }

  // The half being drawn: 0 left (P1), 1 right (P2), -1 none.
  int half() const { return state_ == 1 ? 0 : state_ == 3 ? 1 : -1; }
  // Splits whose two views were both drawn.
  uint64_t completed() const { return completed_; }

  // An x range [x0, x1) of a target `width` wide, mapped into the open half; unchanged without one.
  void MapRange(float width, float& x0, float& x1) const;
  void MapRange(int32_t width, int32_t& x0, int32_t& x1) const;
  // A clear of the open half: its rectangles (the whole target when it has none) squeezed into the half.
  void MapClear(ClearPacket& clear) const;

 private:
  uint32_t state_ = 0;  // 0 idle; 1 drawing view 0; 2 view 0 drawn; 3 drawing view 1
  uint64_t frame_ = 0;
  uint32_t generation_ = 0;
  uint64_t completed_ = 0;
};

}  // namespace aerolith::graphics::vulkan
