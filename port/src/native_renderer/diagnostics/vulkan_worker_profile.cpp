/*
 * Adds up the Vulkan worker's times and counts and logs them as averages over 120 swaps. The Note
 * methods feed the totals, and NoteSinkCall also closes the interval: at the 120th swap it logs
 * the lines from FormatVulkanWorkerProfile and resets everything. The totals are one object for
 * the process and are updated without a lock.
 */
#include "native_renderer/diagnostics/vulkan_worker_profile.h"

#include <fmt/format.h>

#include "base/logging.h"

namespace aerolith::native {

namespace {

constexpr uint64_t kReportSwaps = 120;
// Nanoseconds over 120 frames to milliseconds per frame: 120 * 1e6 = 1.2e8, so 600000000 ns gives
// 5.0. The divisor must change along with kReportSwaps.
double PerFrameMs(uint64_t ns) { return double(ns) / 1.2e8; }

// A constant bank's identity: the shared block the packet holds (0 when it holds none).
uint64_t BankIdentity(const std::shared_ptr<const graphics::ShaderConstants>& bank) {
  return uint64_t(reinterpret_cast<uintptr_t>(bank.get()));
}

}  // namespace

VulkanWorkerProfile& VulkanWorkerTotals() {
  static VulkanWorkerProfile totals;
  return totals;
}

void VulkanWorkerProfile::NotePreparedBatch(const ReplayBatchStats& stats) {
  capture_ns += stats.capture_ns;
  pm4_ns += stats.pm4_ns;
  decode_ns += stats.decode_ns;
  ++prepared_batches;
  prepare_ns += stats.prepare_ns;
  // The decode time goes into two totals: the general one above and this one, which is shown only
  // on the parallel replay line.
  prepared_decode_ns += stats.decode_ns;
  prepared_arena_ns += stats.arena_ns;
  replay_ns += stats.wall_ns;
}

void VulkanWorkerProfile::NoteDecodedPacket(const graphics::RenderPacket& packet) {
  const auto* owner = std::get_if<graphics::DrawPacketOwner>(&packet);
  // Other packet kinds and empty owners are skipped and leave the remembered banks alone.
  if (owner == nullptr || !*owner) return;
  ++draws;
  const uint64_t vs = BankIdentity((*owner)->vertexConstantsShared);
  const uint64_t ps = BankIdentity((*owner)->pixelConstantsShared);
  // Compares block addresses, not contents: equal constants in a new block count as changed, while
  // two draws in a row without a bank count as unchanged.
  unchanged_vs += vs == last_vs_bank;
  unchanged_ps += ps == last_ps_bank;
  last_vs_bank = vs;
  last_ps_bank = ps;
}

bool VulkanWorkerProfile::NoteSinkCall(uint64_t ns, bool swap) {
  ++packets;
  (swap ? swap_enqueue_ns : sink_ns) += ns;
  // The swap count rises only for swap packets. The lines are built before the reset, which also
  // forgets the last banks.
  if (!swap || ++swap_packets < kReportSwaps) return false;
  for (const std::string& line : FormatVulkanWorkerProfile(*this)) ZIV_INFO(ziv::log::core(), "{}", line);
  *this = {};
  return true;
}

std::vector<std::string> FormatVulkanWorkerProfile(const VulkanWorkerProfile& t) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "Vulkan worker profile (ms/frame over 120): replay={:.1f} sink={:.1f} swap_enqueue={:.1f} idle={:.1f} "
      "packets={}",
      PerFrameMs(t.replay_ns), PerFrameMs(t.sink_ns), PerFrameMs(t.swap_enqueue_ns), PerFrameMs(t.idle_ns),
      t.packets / kReportSwaps));
  // Whole-number division drops the remainder: 250 draws show as 2 per frame, and fewer than 120
  // show as 0.
  lines.push_back(fmt::format("Vulkan constant banks (per frame over 120): draws={} unchanged_vs={} unchanged_ps={}",
                              t.draws / kReportSwaps, t.unchanged_vs / kReportSwaps, t.unchanged_ps / kReportSwaps));
  lines.push_back(fmt::format(
      "Vulkan replay detail (ms/frame over 120): capture={:.2f} pm4={:.2f} decode={:.2f} arena_setup={:.2f}",
      PerFrameMs(t.capture_ns), PerFrameMs(t.pm4_ns), PerFrameMs(t.decode_ns), PerFrameMs(t.arena_setup_ns)));
  // Left out when the interval had no prepared batch, so the result has three or four lines.
  if (t.prepared_batches != 0) {
    lines.push_back(fmt::format(
        "Vulkan parallel replay (over 120): batches/frame={} prepare_serial_ms={:.2f} decode_cpu_sum_ms={:.2f} "
        "arena_cpu_sum_ms={:.2f} (wall time included in replay)",
        t.prepared_batches / kReportSwaps, PerFrameMs(t.prepare_ns), PerFrameMs(t.prepared_decode_ns),
        PerFrameMs(t.prepared_arena_ns)));
  }
  return lines;
}

}  // namespace aerolith::native
