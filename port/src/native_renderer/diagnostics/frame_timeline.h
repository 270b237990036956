// The frame timeline: per displayed frame, when each stage of the frame pipeline began and ended and how long it
// was busy or blocked, written as CSV to the file KX_FRAME_TIMELINE names. Writers fill fixed slots without locks;
// the file is written in batches by Flush.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace aerolith::native {

enum class TimelineStage : uint32_t {
  kGame, kCapture, kFrontWait, kWorker, kRecord, kGpu, kFrontend, kFeBegin, kFeRing, kFeDevice,
  kFeIndex, kFeStreams, kFeEnd, kFeFlush, kFdShaders, kFsPrep, kFsPlan, kFePush, kFePm4, kFeTextures,
  kFsResolve, kFsBuffer, kFbRefresh, kFbHash, kFpPrimary, kFpRead, kFpCopy, kGpuReal, kGpuIdle,
};
inline constexpr uint32_t kTimelineStageCount = 29;
inline constexpr uint32_t kTimelineFrames = 4096;

// The stage's CSV name.
std::string_view TimelineStageName(TimelineStage stage);

struct TimelineSlot {
  uint64_t frame = 0;
  uint64_t begin_ns = 0;
  uint64_t end_ns = 0;
  uint64_t busy_ns = 0;
  uint64_t blocked_ns = 0;
};

// The steady clock of all renderer timings, in nanoseconds.
int64_t GetSteadyNs();
// KX_FRAME_TIMELINE when set, not empty and not exactly "0"; otherwise empty.
std::string FrameTimelinePath();
// The timeline is enabled and KX_FRAME_TIMELINE_DETAIL is set, not empty and not exactly "0". Read at each call.
bool IsFrameTimelineDetailEnabled();

class FrameTimeline {
 public:
  explicit FrameTimeline(std::string path);
  // The one timeline of the process, made on first use from FrameTimelinePath().
  static FrameTimeline& Get();

  bool enabled() const { return enabled_; }
  const std::string& path() const { return path_; }
  uint64_t newest_frame() const { return newest_frame_.load(std::memory_order_acquire); }

  // Fills the slot of (stage, frame) and raises the newest frame. Does nothing while disabled.
  void Record(TimelineStage stage, uint64_t frame, uint64_t begin_ns, uint64_t end_ns, uint64_t busy_ns,
              uint64_t blocked_ns);
  // Writes the rows of the frames after the last flushed one up to and including up_to_frame. The first successful
  // flush replaces the file whole (header first); later ones append. A file that cannot be written keeps the rows
  // in their slots for the next flush.
  void Flush(uint64_t up_to_frame);

 private:
  void WriteRows(std::string& out, uint64_t first, uint64_t last) const;

  std::string path_;
  bool enabled_ = false;
  std::unique_ptr<TimelineSlot[]> slots_;  // stage-major, kTimelineFrames per stage
  std::atomic<uint64_t> newest_frame_{0};
  std::mutex mutex_;
  uint64_t last_flushed_ = 0;
  bool header_written_ = false;
};

}  // namespace aerolith::native
