// The device side of the replay: what the Renderer's replay of a recorded command calls on the D3D12 path. The
// draw execution, frame end and device initialisation are built behind this interface, so the Renderer records,
// hands over and replays with no device at all. The program replays into the Direct3D 12 target
// (d3d12/d3d12_replay_target.h) when it presents through Direct3D 12; otherwise the interim target does only what
// the running program needs of a frame (see InterimReplayTarget).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "native_renderer/recording/work_command.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

struct BufferTrackingCounters;
struct CpuProfileReportState;

// The result of copying one finished co-op split view into its capture texture.
struct SplitViewCapture {
  enum class Outcome { kCaptured, kNoFrame, kNoSource, kAllocationFailed };
  Outcome outcome = Outcome::kNoFrame;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  bool resolved = false;  // taken from the recorded resolve target rather than the bound colour target
};

// A big-endian guest word as the command being replayed on this thread saw it: from its captured ranges or its
// batch's, else from live guest memory at `guest_base` (false when unreadable or no guest base is known).
bool ReadReplayedGuestBe32(uint8_t* guest_base, uint32_t address, uint32_t& value);
// The guest device of the command being replayed on this thread; 0 outside a replay.
uint32_t ReplayedCommandDevice();
// The command being replayed on this thread and its batch; null outside a replay.
const graphics::guest::WorkCmd* ReplayedCommand();
const graphics::guest::WorkBatch* ReplayedBatch();
// Whether the PM4 stream of the command being replayed on this thread held an EDRAM copy (the replay mirror's copy
// counter moved during its walk); false outside a replay.
bool ReplayedCommandWalkedCopy();
// The EDRAM copies the replay mirror met in the walk of that command's PM4 stream, and the copy destination info
// and base registers it then held; zeros outside a replay.
struct ReplayedCopyState {
  uint64_t copies = 0;
  uint32_t dest_info = 0;
  uint32_t dest_base = 0;
};
ReplayedCopyState ReplayedCommandCopies();

// Publishes `cmd` of `batch` as the command being replayed on this thread for the life of the scope.
class ScopedReplayedCommand {
 public:
  ScopedReplayedCommand(const graphics::guest::WorkBatch& batch, const graphics::guest::WorkCmd& cmd);
  ~ScopedReplayedCommand();
  ScopedReplayedCommand(const ScopedReplayedCommand&) = delete;
  ScopedReplayedCommand& operator=(const ScopedReplayedCommand&) = delete;
};

// The draw path's pixel watch: the watch target (active when not negative), whether the watch failed, and the ops
// replayed since the watch last looked, which the replay appends to.
struct PixelWatchState {
  int64_t watch_target = -1;
  bool failed = false;
  std::string op_log;
};

class ReplayTarget;

// The pass tracking of the D3D12 replay. Each command's pass number is published in ReplayPassNumber; when it
// changes to -1 (outside any pass) the surface marked for FXAA is filtered, if FXAA is on, DLSS is not active and a
// frame is open, and the mark is dropped whether or not it was.
class ReplayPassTracker {
 public:
  // The caller holds `render_mutex`; the FXAA step takes it again, as every draw-path entry does.
  void Track(ReplayTarget& target, int32_t pass, std::recursive_mutex& render_mutex);
  int32_t last_pass() const { return last_pass_; }

 private:
  int32_t last_pass_ = -1;
};

// While the watch is active and has not failed, appends " name(A0)" (the op's short name, argument word 0 in
// upper-case hexadecimal) for a replayed op other than the draws (0, 1, 2) and the ring mirror (8).
void NoteWatchedOp(PixelWatchState& watch, WorkOp op, uint32_t a0);

class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;

  virtual void ExecDrawVertices(uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                const graphics::guest::WorkCmd& cmd) = 0;
  virtual void ExecDrawIndexedVertices(uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                       const graphics::guest::WorkCmd& cmd) = 0;
  virtual void ExecDrawInlineVertices(uint8_t* guest_base, uint32_t primitive, uint32_t address, uint32_t count,
                                      uint32_t stride) = 0;
  virtual void ExecResolve(uint8_t* guest_base, uint32_t flags, uint32_t rect, uint32_t texture, uint32_t point,
                           uint32_t colour, float depth, uint32_t stencil, uint32_t level, uint32_t slice) = 0;
  virtual void ExecBeginTiling(uint8_t* guest_base, uint32_t count, uint32_t rects, uint32_t colour, float depth,
                               uint32_t final_argument) = 0;
  virtual void ExecEndTiling() = 0;
  virtual void ExecSwap(uint8_t* guest_base, uint32_t frontbuffer, uint64_t swap) = 0;
  virtual void ExecOnPassEnd(uint32_t pass) = 0;
  virtual void ExecClear(uint8_t* guest_base, uint32_t count, uint32_t rects, uint32_t flags, const float colour[4],
                         float depth, uint32_t stencil) = 0;

  // Co-op split capture: forget the resolve target and candidate seen during the view being started.
  virtual void ResetSplitViewTracking() = 0;
  // The split state after each change (0 idle; 1 drawing view 0; 2 view 0 captured; 3 drawing view 1; 4 both
  // captured): resolves during a split are noted as its world image, and the frame end composes at 4.
  virtual void NoteSplitState(uint32_t /*state*/) {}
  // The split frame's number and generation with each state change (0, 0 once it is over).
  virtual void NoteSplitFrame(uint64_t /*frame*/, uint32_t /*generation*/) {}
  // Opens the frame if needed and copies the finished view into capture slot `view` (0 or 1).
  virtual SplitViewCapture CaptureSplitView(uint32_t view) = 0;
  // Ends the frame and presents the frontbuffer (both views composed when both were captured).
  virtual void EndFrameAndPresent(uint32_t frontbuffer) = 0;

  // Front-end notes of the draw path, made on the recording thread.
  virtual void NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) = 0;
  virtual void NoteShaderLiterals(uint8_t* guest_base, uint32_t r3, uint32_t r4, uint32_t r5) = 0;
  virtual void MarkBufferPagesDirty(uint32_t address, uint32_t size) = 0;

  // The one-frame trace: 0 idle, 1 tracing the current frame, 2 done.
  virtual int FrameTraceState() const { return 0; }
  // The one-frame profile is being recorded in an open frame.
  virtual bool ProfileRecording() const { return false; }
  // GPU draws the draw replays issued so far.
  virtual uint64_t IssuedDraws() const { return 0; }
  // After a replayed command of op `kind`: `drawn` says it issued at least one GPU draw.
  virtual void ProfileMark(uint8_t /*kind*/, bool /*drawn*/) {}
  // The CPU profile report's figures of the vertex buffers: the resident buffer views and the heap pool's state.
  virtual void NoteBufferFigures(CpuProfileReportState& /*state*/) const {}

  // The emulation's registers after guest swap `swap` (A/B mode); only a target with a register mirror compares.
  virtual void OnGpuSwap(uint64_t /*swap*/, const uint32_t* /*registers*/, uint32_t /*count*/) {}
  // The fetch constants of the textures resolves wrote (six words each), and the guest memory they lie in (null:
  // none), for the dumps of the A/B comparison.
  virtual void CopyResolveResults(const ziv::memory::Memory*& memory,
                                  std::vector<std::array<uint32_t, 6>>& fetches) const {
    memory = nullptr;
    fetches.clear();
  }

  // What the FXAA step of the pass tracking asks: FXAA is on for this frame; the DLSS mode in force (0: DLSS is
  // not active); a frame is open; a surface is marked for FXAA.
  virtual bool FxaaEnabled() const { return false; }
  virtual uint32_t DlssActiveMode() const { return 0; }
  virtual bool FrameBegun() const { return false; }
  virtual bool FxaaMarked() const { return false; }
  // Filters the marked surface in place; the result is whether FXAA ran in this frame.
  virtual bool ApplyMarkedFxaa() { return false; }
  virtual void ClearFxaaMark() {}
  // Before a swap's replay: the front end's buffer-tracking counters as they stood when that swap was recorded, for
  // the frame end's statistics.
  virtual void NoteBufferTracking(const BufferTrackingCounters& /*counters*/) {}

  // Replay thread only, under the render lock.
  PixelWatchState& pixel_watch() { return pixel_watch_; }
  const PixelWatchState& pixel_watch() const { return pixel_watch_; }

 private:
  PixelWatchState pixel_watch_;
};

// Interim: stands in for the D3D12 draw execution and frame end until they are built. It draws nothing and presents
// each swap through the runtime's presenter, so that the program shows frames and paces the guest.
class InterimReplayTarget final : public ReplayTarget {
 public:
  void ExecDrawVertices(uint8_t*, const graphics::guest::WorkBatch&, const graphics::guest::WorkCmd&) override {}
  void ExecDrawIndexedVertices(uint8_t*, const graphics::guest::WorkBatch&, const graphics::guest::WorkCmd&) override {}
  void ExecDrawInlineVertices(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void ExecResolve(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t,
                   uint32_t) override {}
  void ExecBeginTiling(uint8_t*, uint32_t, uint32_t, uint32_t, float, uint32_t) override {}
  void ExecEndTiling() override {}
  void ExecSwap(uint8_t* guest_base, uint32_t frontbuffer, uint64_t swap) override;
  void ExecOnPassEnd(uint32_t) override {}
  void ExecClear(uint8_t*, uint32_t, uint32_t, uint32_t, const float*, float, uint32_t) override {}
  void ResetSplitViewTracking() override {}
  SplitViewCapture CaptureSplitView(uint32_t) override { return {}; }
  void EndFrameAndPresent(uint32_t frontbuffer) override { ExecSwap(nullptr, frontbuffer, 0); }
  void NoteRingConstants(bool, uint32_t, uint32_t, uint32_t) override {}
  void NoteShaderLiterals(uint8_t*, uint32_t, uint32_t, uint32_t) override {}
  void MarkBufferPagesDirty(uint32_t, uint32_t) override {}
};

}  // namespace aerolith::native
