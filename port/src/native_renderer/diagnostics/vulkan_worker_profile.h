// The Vulkan worker profile: while KX_VULKAN_PROFILE is on, the recording worker and the packet replay sum where
// the worker's time goes (decoding, the packet sink, waiting for batches) and log it every 120 swap packets handed
// to the sink. The totals are process-wide and touched only by the thread that replays (one at a time, under the
// render mutex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native_renderer/diagnostics/replay_trace.h"
#include "native_renderer/replay/render_packet.h"

namespace aerolith::native {

struct VulkanWorkerProfile {
  uint64_t replay_ns = 0, sink_ns = 0, swap_enqueue_ns = 0, idle_ns = 0, packets = 0;
  uint64_t draws = 0, unchanged_vs = 0, unchanged_ps = 0;
  uint64_t capture_ns = 0, pm4_ns = 0, decode_ns = 0, arena_setup_ns = 0;
  uint64_t prepared_batches = 0, prepare_ns = 0, prepared_decode_ns = 0, prepared_arena_ns = 0;
  uint64_t swap_packets = 0;
  // The constant banks of the last counted draw (all ones: none, matching no bank).
  uint64_t last_vs_bank = ~0ull, last_ps_bank = ~0ull;

  // A command decoded on the worker itself (direct replay).
  void NoteDirectDecode(uint64_t ns) {
    decode_ns += ns;
    replay_ns += ns;
  }
  // A prepared batch's statistics.
  void NotePreparedBatch(const ReplayBatchStats& stats);
  // A decoded packet: draws are counted with whether their constant banks are those of the previous draw.
  void NoteDecodedPacket(const graphics::RenderPacket& packet);
  // A packet handed to the sink, and the time the sink took. At the 120th swap packet the report is logged and the
  // totals start afresh; returns whether it was.
  bool NoteSinkCall(uint64_t ns, bool swap);
};

// The process's totals.
VulkanWorkerProfile& VulkanWorkerTotals();

// The report's lines: times as ms per frame over 120 frames, counts per frame; the parallel replay line only when a
// prepared batch was counted.
std::vector<std::string> FormatVulkanWorkerProfile(const VulkanWorkerProfile& totals);

}  // namespace aerolith::native
