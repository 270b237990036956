// The recording worker: takes the handed-over batches in queue order and replays each under the render mutex, with
// the commands decoded in parallel beforehand when prepared replay is on (packet sink only).
#include "native_renderer/replay/recording_worker.h"

#include <chrono>
#include <cstdlib>

#include "base/logging.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/diagnostics/texture_audit.h"
#include "native_renderer/diagnostics/vulkan_worker_profile.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/replay/draw_packet_pool.h"
#include "native_renderer/replay/replay_worker_pool.h"

namespace aerolith::native {

using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

// Hands out a reference to a thread-local slot, so WorkerMain publishes a record by assigning
// through the call. It is set to null again before the batch's trace row is written.
ReplayTraceRecord*& PublishedReplayTraceRecord() {
  thread_local ReplayTraceRecord* record = nullptr;
  return record;
}

// A per-batch sum: WorkerMain zeroes it before a batch and adds it to the frame's blocked time
// afterwards.
uint64_t& WorkerSinkBlockedNs() {
  thread_local uint64_t blocked_ns = 0;
  return blocked_ns;
}

bool ReplayStorageReuse() {
  static const bool on = [] {
    const char* text = std::getenv("KX_NATIVE_REPLAY_STORAGE");
    return text == nullptr || text[0] != '0';
  }();
  return on;
}

bool ReplayPacketPoolEnabled() {
  static const bool on = SwitchTextIsOn(std::getenv("KX_NATIVE_REPLAY_POOL"));
  return on;
}

// How long the worker looks for the next batch before it sleeps: the guest thread hands the next one over without
// waking it when that comes soon (a frame's later batches, or the next frame of a title that records fast). Spent
// at most once per batch, so a 60 Hz frame of a few batches costs a fraction of a percent of a core.
constexpr std::chrono::microseconds kLookForWork{50};

// Runs until the hand-over returns null. A batch is frozen into shared const ownership, decoded
// either by the pool beforehand or inside Execute, executed command by command under
// render_mutex_, released, and then reported complete. `sink` selects the Vulkan packet path;
// without it the replay is the Direct3D 12 one.
void Renderer::WorkerMain(bool sink) {
  std::shared_ptr<graphics::guest::DrawPacketPool> packet_pool;
  if (ReplayPacketPoolEnabled()) packet_pool = graphics::guest::DrawPacketPool::Create();
  ZIV_INFO(ziv::log::core(), "native renderer: replay packet pool {}",
           packet_pool ? "enabled (idle limit 128 MiB / 128 blocks)" : "disabled");
  const ReplayOptions options =
      ParseReplayOptions(std::getenv("KX_NATIVE_REPLAY_THREADS"), std::getenv("KX_NATIVE_REPLAY_SCHEDULING"), sink);
  if (options.invalid_threads) {
    ZIV_WARN(ziv::log::core(), "native replay: invalid KX_NATIVE_REPLAY_THREADS; using direct replay");
  }
  if (options.invalid_scheduling) {
    ZIV_WARN(ziv::log::core(), "native replay: invalid KX_NATIVE_REPLAY_SCHEDULING; using contiguous scheduling");
  }
  std::unique_ptr<ReplayWorkerPool> decode_pool;
  if (options.prepared) {
    decode_pool = std::make_unique<ReplayWorkerPool>();
    decode_pool->Start(options.threads, options.interleaved);
  }
  ZIV_INFO(ziv::log::core(), "native renderer: replay decode threads {} (ordered batches)", options.threads);
  ZIV_INFO(ziv::log::core(), "native renderer: replay mode={} api={} threads={} scheduling={} batch_limit={}",
           options.prepared ? "prepared" : "direct", sink ? "vulkan" : "d3d12", options.threads,
           options.interleaved ? "interleaved" : "contiguous", BatchCommandLimit(sink));
  FrameTimeline& timeline = FrameTimeline::Get();
  ReplayTrace trace;
  if (ReplayTrace::Wanted(sink)) trace.Open(timeline.path() + ".replay.csv");
  const ReplayTraceOptions trace_options{options.prepared, options.threads, options.interleaved};

  const bool profiling = IsNativeProfilingEnabled();
  CpuProfileReportState report_state;
  report_state.vulkan = sink;
  report_state.streams_profile = StreamsProfileEnabled();
  report_state.constants_profile = ConstantsProfileEnabled();
  if (!sink && Pm4ReadProfileEnabled()) report_state.pm4_live_reads = &Pm4LiveReads();

  std::vector<ReplayResult> results;
  ReplayBatchStats stats;
  // Totals of the frame in progress, which may span several batches; they return to 0 after a
  // batch that ends in a swap.
  uint64_t frame_begin_ns = 0, busy_ns = 0, blocked_ns = 0;
  for (;;) {
    const int64_t wait_begin = VulkanProfileOn() ? GetSteadyNs() : 0;
    std::unique_ptr<WorkBatch> owned = hand_over_.Next(kLookForWork);
    if (VulkanProfileOn()) VulkanWorkerTotals().idle_ns += uint64_t(GetSteadyNs() - wait_begin);
    if (!owned) break;
    std::shared_ptr<const WorkBatch> batch = batch_pool_->Freeze(std::move(owned));
    const uint64_t start_ns = timeline.enabled() ? uint64_t(GetSteadyNs()) : 0;
    WorkerSinkBlockedNs() = 0;
    const std::vector<WorkCmd>& commands = batch->commands;
    ReplayTraceRecord* record = nullptr;
    // The record is described by the last command, so an empty batch gets none.
    if (trace.writing() && !commands.empty()) {
      record = trace.StartBatch(commands.size(), uint32_t(commands.back().op), commands.back().wide_arg, trace_options);
    }
    PublishedReplayTraceRecord() = record;
    {
      std::lock_guard lock(render_mutex_);
      size_t draws = 0;
      // Draw operations sort below kResolve in WorkOp. The same test advances `slot` below; if the
      // two differed, a draw could index past the arena sized by this count.
      for (const WorkCmd& cmd : commands) draws += cmd.op < WorkOp::kResolve;
      if (record) record->draws = draws;
      size_t execute = commands.size();
      std::shared_ptr<graphics::guest::DrawPacketBuffer> arena;
      results.clear();
      if (decode_pool) {
        // Stays 0 when the worker is stopping or the sink has failed: a prepared batch is then
        // neither decoded nor executed, yet it still reaches Complete, so the hand-over does not
        // stall.
        execute = 0;
        if (!stopping_.load() && !sink_failed_.load()) {
          decode_pool->Replay(results, batch, replay_check_.mirror(), VulkanProfileOn() ? &stats : nullptr,
                              ReplayStorageReuse(), packet_pool);
          if (record) record->stats = stats;
          if (VulkanProfileOn()) VulkanWorkerTotals().NotePreparedBatch(stats);
          // Every command is executed in order; a failed one is handled there as a direct decode failure is.
          execute = results.size();
        }
      } else if (sink && draws != 0) {
        const int64_t arena_begin = GetSteadyNs();
        // One slot per draw, taken once for the batch instead of one allocation per packet. With
        // storage reuse off no pool is passed.
        arena = graphics::guest::AcquireDrawPacketBuffer(draws, ReplayStorageReuse() ? packet_pool : nullptr);
        const uint64_t arena_ns = uint64_t(GetSteadyNs() - arena_begin);
        if (record) record->direct_arena_ns = arena_ns;
        if (VulkanProfileOn()) VulkanWorkerTotals().arena_setup_ns += arena_ns;
      }
      size_t slot = 0;
      for (size_t j = 0; j < execute; ++j) {
        const WorkCmd& cmd = commands[j];
        graphics::DrawPacketOwner owner;
        // An aliasing pointer: it addresses one slot but owns the whole arena, so a packet the
        // sink keeps holds all the batch's slots alive after arena.reset() below.
        if (arena && cmd.op < WorkOp::kResolve) owner = graphics::DrawPacketOwner(arena, &(*arena)[slot++]);
        const int64_t execute_begin = profiling ? GetSteadyNs() : 0;
        // results[j] belongs to commands[j]. The shared batch goes along on the sink path so that
        // a packet's captured memory can refer to the batch bytes rather than copy them.
        Execute(guest_base_.load(std::memory_order_relaxed), *batch, cmd, std::move(owner), sink ? batch : nullptr,
                decode_pool ? &results[j] : nullptr);
        if (profiling) {
          const bool reported = NoteExecutedCommand(ThreadCpuProfile(), uint64_t(GetSteadyNs() - execute_begin),
                                                    cmd.op == WorkOp::kSwap, report_state);
          // The replay's own texture hashing is audited on this thread; its frame is the reporting swap's.
          if (reported && !sink) FlushTextureAudit("d3d12", cmd.wide_arg);
        }
      }
      // The worker's hold on decoded packets and on the arena ends while render_mutex_ is still
      // held.
      results.clear();
      arena.reset();
    }
    PublishedReplayTraceRecord() = nullptr;
    if (record) trace.WriteBatch();
    if (timeline.enabled()) {
      const uint64_t end_ns = uint64_t(GetSteadyNs());
      // 0 marks that no frame has begun, so the first batch after a swap sets the start and later
      // ones leave it.
      if (frame_begin_ns == 0) frame_begin_ns = start_ns;
      busy_ns += end_ns - start_ns;
      blocked_ns += WorkerSinkBlockedNs();
      if (!commands.empty() && commands.back().op == WorkOp::kSwap) {
        // Frame number 0 records nothing, though the totals are still reset.
        if (const uint64_t frame = commands.back().wide_arg) {
          // Capped at the busy time so that the unsigned subtraction cannot wrap. With 5 ms busy
          // and 2 ms blocked the stage gets 3 and 2; with 5 and 6 it gets 0 and 5.
          const uint64_t blocked = std::min(busy_ns, blocked_ns);
          timeline.Record(TimelineStage::kWorker, frame, frame_begin_ns, end_ns, busy_ns - blocked, blocked);
        }
        frame_begin_ns = busy_ns = blocked_ns = 0;
      }
    }
    // Drops the worker's own reference before completion is reported; from here the batch lives on
    // just as long as something else still shares it.
    batch.reset();
    hand_over_.Complete();
  }
  PublishedReplayTraceRecord() = nullptr;
  trace.Close();
  if (decode_pool) decode_pool->Stop();
}

}  // namespace aerolith::native
