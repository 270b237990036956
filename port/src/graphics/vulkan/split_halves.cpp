/*
 * Follows the markers of a split and, while one of its two views is open, squeezes full-frame x
 * ranges and clear rectangles into that view's half. Marker drives a small state that half()
 * reads, and the mapping methods leave their input alone while half() gives -1. The begin and end
 * markers must come in order and carry one frame and generation.
 */
#include "graphics/vulkan/split_halves.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "native_renderer/replay/coop_split.h"

namespace aerolith::graphics::vulkan {

using native::CoopSplitStep;

void SplitHalves::Marker(uint32_t step, uint64_t frame, uint32_t generation) {
  const auto fail = [&] {
    ZIV_ERROR(ziv::log::core(), "coop split capture failed: marker order/frame/binding action={}", step);
    Reset();
  };
  switch (step) {
    case uint32_t(CoopSplitStep::kBeginFirstView):
      Reset();
      if (frame == 0 || !native::ValidSplitGeneration(generation)) return fail();
      state_ = 1, frame_ = frame, generation_ = generation;
      return;
    case uint32_t(CoopSplitStep::kEndFirstView):
    case uint32_t(CoopSplitStep::kBeginSecondView):
    case uint32_t(CoopSplitStep::kEndSecondView):
      // A step's number is also the state it needs: step 2 is taken only in state 2 and leads to
      // 3.
      if (state_ != step || frame != frame_ || generation != generation_) return fail();
      state_ = step + 1;
      if (state_ == 4) {
        ++completed_;
        Reset();
      }
      return;
    case uint32_t(CoopSplitStep::kAbort):
      return Reset();
    default:
      return fail();
  }
}

void SplitHalves::MapRange(float width, float& x0, float& x1) const {
  const int h = half();
  if (h < 0) return;
  const float offset = float(h) * width * 0.5f;
  x0 = offset + x0 * 0.5f;
  x1 = offset + x1 * 0.5f;
}

void SplitHalves::MapRange(int32_t width, int32_t& x0, int32_t& x1) const {
  const int h = half();
  if (h < 0) return;
  // With an odd width the right half gets the spare column: width 5 splits into [0, 2) and [2, 5).
  const int32_t left = h * (width / 2), right = h == 0 ? width / 2 : width;
  // Whole pixels that the squeezed range covers, never outside its half.
  x0 = std::clamp(left + x0 / 2, left, right);
  x1 = std::clamp(left + (x1 + 1) / 2, x0, right);
}

void SplitHalves::MapClear(ClearPacket& clear) const {
  if (half() < 0) return;
  const SurfaceDesc* target = nullptr;
  for (const SurfaceDesc& s : clear.colorTargets) {
    if (s.identity && !target) target = &s;
  }
  if (!target && clear.depthTarget.identity) target = &clear.depthTarget;
  if (!target) return;
  const int32_t width = int32_t(target->width);
  // An empty list stands for the whole target, so the full rectangle is written out before it is
  // squeezed.
  if (clear.rects.empty()) clear.rects.push_back({0, 0, width, int32_t(target->height)});
  for (ClearRect& r : clear.rects) MapRange(width, r.left, r.right);
}

}  // namespace aerolith::graphics::vulkan
