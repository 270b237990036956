// The co-op split-screen markers on replay: the order check of the two world views of a frame, the capture of each
// finished view, and the swap held back while a view is still being drawn. A broken sequence never loses a frame:
// every reset presents a held swap.
#pragma once

#include <cstdint>

#include "native_renderer/replay/replay_target.h"

namespace aerolith::native {

enum class CoopSplitStep : uint32_t {
  kBeginFirstView = 0,
  kEndFirstView = 1,
  kBeginSecondView = 2,
  kEndSecondView = 3,
  kAbort = 4,
};

// A split frame's generation has both top bits set and non-zero low 30 bits.
constexpr bool ValidSplitGeneration(uint32_t generation) {
  return generation >= 0xC0000000u && (generation & 0x3FFFFFFFu) != 0;
}

class CoopSplit {
 public:
  // States: 0 idle; 1 drawing view 0; 2 view 0 captured; 3 drawing view 1; 4 both views captured.
  uint32_t state() const { return state_; }
  uint64_t frame() const { return frame_; }
  uint32_t generation() const { return generation_; }
  uint32_t pending_frontbuffer() const { return pending_frontbuffer_; }

  // The replay of one marker (op CoopSplitMarker), on the replay thread.
  void Execute(ReplayTarget& target, uint32_t step, uint64_t frame, uint32_t generation);
  // A swap arriving while a view is drawn (state 1 or 3) is held: true, and the caller does not present it.
  bool HoldSwap(uint32_t frontbuffer);
  // After the frame end composed both views.
  void FrameEnded(ReplayTarget& target) {
    frame_ = 0, generation_ = 0;
    SetState(target, 0);
  }

 private:
  void SetState(ReplayTarget& target, uint32_t state) {
    state_ = state;
    target.NoteSplitFrame(frame_, generation_);
    target.NoteSplitState(state);
  }
  void Reset(ReplayTarget& target);
  void Fail(ReplayTarget& target, uint32_t step);
  void Capture(ReplayTarget& target, uint32_t step);

  uint64_t frame_ = 0;
  uint32_t generation_ = 0;
  uint32_t state_ = 0;
  uint32_t pending_frontbuffer_ = 0;
};

}  // namespace aerolith::native
