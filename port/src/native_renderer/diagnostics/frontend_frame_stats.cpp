/*
 * Turns the counters gathered on the recording thread during a frame into log lines and timeline
 * slots, then clears them. AfterSwapRecorded drives this: it hands the capture counters to
 * VulkanCaptureReport, copies the stage times to the timeline and resets the frame's data last, so
 * all readers must come before that. The stream plan counters outlive the frame and are cleared
 * only after their own report. The detail flag is settled once and then shared by all threads
 * through an atomic.
 */
#include "native_renderer/diagnostics/frontend_frame_stats.h"

#include <fmt/format.h>

#include "base/logging.h"

namespace aerolith::native {

FrontendThreadStats& ThreadFrontendStats() {
  thread_local FrontendThreadStats stats;
  return stats;
}

bool internal::TakeFrontendDetail() {
  int8_t expected = -1;
  // Only an exchange from -1 stores, so when threads race the first result stands. The load below
  // returns that shared answer, not the one this thread worked out.
  internal::frontend_detail.compare_exchange_strong(expected, IsFrameTimelineDetailEnabled() ? 1 : 0,
                                                    std::memory_order_relaxed);
  return internal::frontend_detail.load(std::memory_order_relaxed) != 0;
}

std::atomic<uint64_t>& PhysicalWriteNotifications() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::optional<std::string> VulkanCaptureReport(uint64_t swap_count, const FrontendCaptureCounters& c,
                                               uint64_t texture_cache_entries) {
  // The two times are added before the test: 60,000 + 50,000 us reports at any swap, while exactly
  // 100,000 us waits for a multiple of 120.
  if (c.pm4_us + c.texture_us <= 100000 && swap_count % 120 != 0) return std::nullopt;
  return fmt::format(
      "native Vulkan capture frame={} pm4_ms={} textures_ms={} reads={} bytes={} virtual_queries={} watch_ms={} "
      "read_ms={} hash_ms={} copy_ms={} new={} watch_dirty={} revalidated={} changed={} entries={} "
      "watch_scan_hits={} watch_scan_misses={} skipped_slot_preparations={}",
      swap_count, c.pm4_us / 1000, c.texture_us / 1000, c.reads, c.bytes, c.virtual_queries, c.watch_us / 1000,
      c.read_us / 1000, c.hash_us / 1000, c.copy_us / 1000, c.new_textures, c.watch_dirty, c.revalidated, c.changed,
      texture_cache_entries, c.watch_scan_hits, c.watch_scan_misses, c.skipped_slot_preparations);
}

void FrontendFrameStats::AfterSwapRecorded(FrontendThreadStats& stats, FrameTimeline& timeline, bool detail,
                                           uint64_t swap, uint64_t swap_count, bool packet_sink) {
  const FrontendCaptureCounters& c = stats.capture;
  if (packet_sink) {
    // The texture capture cache is not part of this build: it has no entries.
    if (auto line = VulkanCaptureReport(swap_count, c, 0)) ZIV_INFO(ziv::log::core(), "{}", *line);
  }
  if (timeline.enabled() && swap != 0 && packet_sink) {
    // The sum of separate pieces has no single begin or end, so both are 0 and only the busy time
    // is given, converted from microseconds to nanoseconds.
    timeline.Record(TimelineStage::kCapture, swap, 0, 0, (c.pm4_us + c.texture_us) * 1000, 0);
  }
  if (timeline.enabled() && detail) {
    if (swap != 0) {
      for (uint32_t i = 0; i < kFrontendStageCount; ++i) {
        // Relies on the front-end stages being consecutive in the enum: i = 2 gives kFrontend + 2,
        // which is kFeRing.
        timeline.Record(TimelineStage(uint32_t(kFirstFrontendStage) + i), swap, 0, 0, stats.stage_ns[i], 0);
      }
    }
    if (swap % 120 == 0) {
      const uint64_t completed = PhysicalWriteNotifications().load(std::memory_order_relaxed);
      // A count below the one at the last report gives 0 instead of a wrapped unsigned difference.
      const double per_frame =
          completed >= notifications_at_report_ ? double(completed - notifications_at_report_) / 120.0 : 0.0;
      ZIV_INFO(ziv::log::core(), "native physical write notifications: per_frame={:.1f} completed={}", per_frame,
               completed);
      notifications_at_report_ = completed;
      StreamPlanCounters& p = stats.stream_plan;
      // These are integer divisions, so 119 slow streams in the interval print as 0. 122880 is 120
      // frames times 1024 bytes, which gives kilobytes per frame.
      ZIV_INFO(ziv::log::core(),
               "native front-end stream plan (per frame over 120): evaluated={} fast={} slow={} secondary_hits={} | "
               "slow reasons: untracked={} address={} size={} decl={} stride={} phase={} dirty={} | buffer refresh: "
               "calls={} hashes={} hash_kb={} | pm4 deps: reads={} kb={}",
               p.evaluated / 120, p.fast / 120, p.slow / 120, p.secondary_hits / 120,
               p.reasons[p.kUntracked] / 120, p.reasons[p.kAddress] / 120, p.reasons[p.kSize] / 120,
               p.reasons[p.kDecl] / 120, p.reasons[p.kStride] / 120, p.reasons[p.kPhase] / 120,
               p.reasons[p.kDirty] / 120,
               p.refresh_calls / 120, p.refresh_hashes / 120, p.refresh_hashed_bytes / 122880,
               p.pm4_dependency_reads / 120, p.pm4_dependency_bytes / 122880);
      p = {};
    }
  }
  stats.capture = {};
  stats.stage_ns.fill(0);
}

}  // namespace aerolith::native
