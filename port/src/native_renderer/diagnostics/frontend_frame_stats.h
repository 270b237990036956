// The per-frame statistics of the recording side, written when the swap is recorded: the Vulkan capture report, the
// capture and front-end detail stages of the frame timeline, and the physical write and stream plan reports every
// 120 frames. The counters belong to the recording thread (the recorders and the capture fill them without a lock);
// the swap recorder reads and resets those of its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::native {

// Reset at every swap. Times in microseconds.
struct FrontendCaptureCounters {
  uint64_t reads = 0, bytes = 0, virtual_queries = 0;
  uint64_t pm4_us = 0, texture_us = 0, watch_us = 0, read_us = 0, hash_us = 0, copy_us = 0;
  uint64_t new_textures = 0, watch_dirty = 0, revalidated = 0, changed = 0, watch_scan_hits = 0, watch_scan_misses = 0,
           skipped_slot_preparations = 0;
};

// Accumulated until their report (every 120 frames while the timeline detail is on).
struct StreamPlanCounters {
  // Why a slow stream missed its chosen plan-cache entry.
  enum Reason { kUntracked, kAddress, kSize, kDecl, kStride, kPhase, kDirty, kReasonCount };
  uint64_t evaluated = 0, fast = 0, slow = 0, secondary_hits = 0;
  uint64_t reasons[kReasonCount] = {};
  uint64_t refresh_calls = 0, refresh_hashes = 0, refresh_hashed_bytes = 0;
  uint64_t pm4_dependency_reads = 0, pm4_dependency_bytes = 0;
};

// The front-end stages of the timeline, `frontend` to `fp_copy`, whose timers the recording thread keeps.
inline constexpr uint32_t kFrontendStageCount = 21;
inline constexpr TimelineStage kFirstFrontendStage = TimelineStage::kFrontend;
static_assert(uint32_t(TimelineStage::kFpCopy) + 1 - uint32_t(kFirstFrontendStage) == kFrontendStageCount);

struct FrontendThreadStats {
  FrontendCaptureCounters capture;
  std::array<uint64_t, kFrontendStageCount> stage_ns{};  // reset at every swap
  StreamPlanCounters stream_plan;
};

// The calling thread's statistics.
FrontendThreadStats& ThreadFrontendStats();

namespace internal {
inline std::atomic<int8_t> frontend_detail{-1};  // -1: not taken yet
bool TakeFrontendDetail();
}  // namespace internal
// Whether the recording side keeps its detail counters and front-end stage timers: IsFrameTimelineDetailEnabled,
// taken once per process at the first use (the recorders ask at every call, under the front-end mutex).
inline bool FrontendDetailOn() {
  const int8_t on = internal::frontend_detail.load(std::memory_order_relaxed);
  return on >= 0 ? on != 0 : internal::TakeFrontendDetail();
}
// Tests only: FrontendDetailOn answers `on` while the scope lasts; the state before it is restored.
class ScopedFrontendDetailForTesting {
 public:
  explicit ScopedFrontendDetailForTesting(bool on)
      : saved_(internal::frontend_detail.exchange(on ? 1 : 0, std::memory_order_relaxed)) {}
  ~ScopedFrontendDetailForTesting() { internal::frontend_detail.store(saved_, std::memory_order_relaxed); }
  ScopedFrontendDetailForTesting(const ScopedFrontendDetailForTesting&) = delete;
  ScopedFrontendDetailForTesting& operator=(const ScopedFrontendDetailForTesting&) = delete;

 private:
  int8_t saved_;
};

// Adds the time of its scope to the calling thread's timer of a front-end stage (`frontend` to `fp_copy`) while
// the detail is on; otherwise it reads no clock.
class ScopedFrontendStage {
 public:
  explicit ScopedFrontendStage(TimelineStage stage) {
    if (!FrontendDetailOn()) return;
    timer_ = &ThreadFrontendStats().stage_ns[uint32_t(stage) - uint32_t(kFirstFrontendStage)];
    begin_ns_ = GetSteadyNs();
  }
  ~ScopedFrontendStage() {
    if (timer_) *timer_ += uint64_t(GetSteadyNs() - begin_ns_);
  }
  ScopedFrontendStage(const ScopedFrontendStage&) = delete;
  ScopedFrontendStage& operator=(const ScopedFrontendStage&) = delete;

 private:
  uint64_t* timer_ = nullptr;
  int64_t begin_ns_ = 0;
};
// Guest physical write notifications handled, process-wide.
std::atomic<uint64_t>& PhysicalWriteNotifications();

// The Vulkan capture report of a frame: when its PM4 plus texture time passes 100,000 us, or at every 120th swap.
std::optional<std::string> VulkanCaptureReport(uint64_t swap_count, const FrontendCaptureCounters& c,
                                               uint64_t texture_cache_entries);

class FrontendFrameStats {
 public:
  // After the swap command is recorded: `swap` is the guest swap number, `swap_count` the front-end swap count,
  // `detail` whether the timeline detail is on. Resets the thread's per-frame counters and stage timers.
  void AfterSwapRecorded(FrontendThreadStats& stats, FrameTimeline& timeline, bool detail, uint64_t swap,
                         uint64_t swap_count, bool packet_sink);

 private:
  uint64_t notifications_at_report_ = 0;
};

}  // namespace aerolith::native
