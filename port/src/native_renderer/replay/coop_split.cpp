/*
 * Checks that the markers of a split-screen frame arrive in order, captures each finished view
 * through the replay target and presents a swap that was held meanwhile. Execute advances the
 * state before Capture runs, so Capture finds state 4 once the second view is in and can release
 * the held swap. A marker out of order or a view that cannot be captured ends in Reset, which goes
 * back to idle.
 */
#include "native_renderer/replay/coop_split.h"

#include "base/logging.h"

namespace aerolith::native {

void CoopSplit::Reset(ReplayTarget& target) {
  // Both are cleared before SetState, which passes them to the target along with the state.
  frame_ = 0;
  generation_ = 0;
  SetState(target, 0);
  target.ResetSplitViewTracking();
  if (const uint32_t frontbuffer = pending_frontbuffer_) {
    pending_frontbuffer_ = 0;
    target.EndFrameAndPresent(frontbuffer);  // the held frame is still shown, without the composite
  }
}

void CoopSplit::Fail(ReplayTarget& target, uint32_t step) {
  ZIV_ERROR(ziv::log::core(), "coop split capture failed: marker order/frame/binding action={}", step);
  Reset(target);
}

bool CoopSplit::HoldSwap(uint32_t frontbuffer) {
  if (state_ != 1 && state_ != 3) return false;
  pending_frontbuffer_ = frontbuffer;
  return true;
}

void CoopSplit::Execute(ReplayTarget& target, uint32_t step, uint64_t frame, uint32_t generation) {
  switch (step) {
    case uint32_t(CoopSplitStep::kBeginFirstView):
      frame_ = 0, generation_ = 0;
      SetState(target, 0);
      if (frame == 0 || !ValidSplitGeneration(generation)) return Fail(target, step);
      frame_ = frame;
      generation_ = generation;
      SetState(target, 1);
      target.ResetSplitViewTracking();
      return;
    case uint32_t(CoopSplitStep::kEndFirstView):
    case uint32_t(CoopSplitStep::kBeginSecondView):
    case uint32_t(CoopSplitStep::kEndSecondView):
      // A step's number is also the state it needs, and success leaves step + 1: step 1 in state 1
      // gives state 2, while step 3 in state 1 fails.
      if (step != state_ || frame != frame_ || generation != generation_) return Fail(target, step);
      SetState(target, step + 1);
      if (step == uint32_t(CoopSplitStep::kBeginSecondView)) {
        target.ResetSplitViewTracking();
        return;
      }
      return Capture(target, step);
    case uint32_t(CoopSplitStep::kAbort):
      return Reset(target);
    default:
      return Fail(target, step);
  }
}

void CoopSplit::Capture(ReplayTarget& target, uint32_t step) {
  const uint32_t view = step == uint32_t(CoopSplitStep::kEndFirstView) ? 0 : 1;
  const SplitViewCapture capture = target.CaptureSplitView(view);
  switch (capture.outcome) {
    case SplitViewCapture::Outcome::kNoFrame:
      return Reset(target);
    case SplitViewCapture::Outcome::kNoSource:
      ZIV_ERROR(ziv::log::core(), "coop split capture failed: no full world target (action={})", step);
      return Reset(target);
    case SplitViewCapture::Outcome::kAllocationFailed:
      ZIV_ERROR(ziv::log::core(), "coop split capture failed: image allocation");
      return Reset(target);
    case SplitViewCapture::Outcome::kCaptured:
      break;
  }
  // Logs frames 1 to 3 and multiples of 120; frame 0 is refused at the first marker.
  if (frame_ < 4 || frame_ % 120 == 0) {
    ZIV_INFO(ziv::log::core(),
             "coop split capture: frame={} generation={} view={} width={} height={} format={} ready={} resolved={}",
             frame_, generation_, view, capture.width, capture.height, capture.format, state_ == 4 ? 1 : 0,
             capture.resolved ? 1 : 0);
  }
  // A swap held in state 1 also waits until here, through state 2, so that both views exist when
  // it is presented.
  if (state_ == 4 && pending_frontbuffer_ != 0) {
    const uint32_t frontbuffer = pending_frontbuffer_;
    pending_frontbuffer_ = 0;
    target.EndFrameAndPresent(frontbuffer);  // composes both views
    FrameEnded(target);
  }
}

}  // namespace aerolith::native
