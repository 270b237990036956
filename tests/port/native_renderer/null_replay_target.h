// A replay target that does nothing with what it is given: doubles derive from it and override the few calls
// they watch.
#pragma once

#include "native_renderer/replay/replay_target.h"

namespace aerolith::test {

// Gives every override here an empty body, so a double can be instantiated after replacing just
// the calls it counts or blocks on. A changed signature in ReplayTarget stops the build at the
// override instead of leaving a call unhandled. Virtuals not overridden here, such as the FXAA
// queries that FxaaTarget answers, keep the base's behaviour.
class NullReplayTarget : public aerolith::native::ReplayTarget {
 public:
  using WorkBatch = aerolith::graphics::guest::WorkBatch;
  using WorkCmd = aerolith::graphics::guest::WorkCmd;
  void ExecDrawVertices(uint8_t*, const WorkBatch&, const WorkCmd&) override {}
  void ExecDrawIndexedVertices(uint8_t*, const WorkBatch&, const WorkCmd&) override {}
  void ExecDrawInlineVertices(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void ExecResolve(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t,
                   uint32_t) override {}
  void ExecBeginTiling(uint8_t*, uint32_t, uint32_t, uint32_t, float, uint32_t) override {}
  void ExecEndTiling() override {}
  void ExecSwap(uint8_t*, uint32_t, uint64_t) override {}
  void ExecOnPassEnd(uint32_t) override {}
  void ExecClear(uint8_t*, uint32_t, uint32_t, uint32_t, const float*, float, uint32_t) override {}
  void ResetSplitViewTracking() override {}
  // Returns a value-initialised capture, so the outcome is the type's own default; a test that
  // depends on the outcome overrides this.
  aerolith::native::SplitViewCapture CaptureSplitView(uint32_t) override { return {}; }
  void EndFrameAndPresent(uint32_t) override {}
  void NoteRingConstants(bool, uint32_t, uint32_t, uint32_t) override {}
  void NoteShaderLiterals(uint8_t*, uint32_t, uint32_t, uint32_t) override {}
  void MarkBufferPagesDirty(uint32_t, uint32_t) override {}
};

}  // namespace aerolith::test
