// Decode wall time of a batch for the packet sink: direct (the worker walks and decodes each command into its
// batch's draw packet arena, as direct Vulkan replay does) against prepared replay on 1, 2, 4 and 8 decode threads,
// both schedulings, with the draw packet pool; and the allocations per replayed batch once the pools are warm (the
// goal is none). The batch holds the test title's draws as the recorder captures them (its device layout, with the
// packet-path captures and their PM4), recorded once through the Renderer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "guest_device.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/replay/draw_packet_pool.h"
#include "native_renderer/replay/replay_worker_pool.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "null_replay_target.h"

#include "allocation_counter.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

// Copies each replayed draw, with the bytes it captured, into one batch.
class CopyingTarget final : public aerolith::test::NullReplayTarget {
 public:
  explicit CopyingTarget(WorkBatch& out) : out_(out) {}
  void ExecDrawVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override { Copy(batch, cmd); }
  void ExecDrawIndexedVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override { Copy(batch, cmd); }

 private:
  void Copy(const WorkBatch& batch, const WorkCmd& cmd) {
    WorkCmd copy;
    copy.op = cmd.op;
    copy.device = cmd.device;
    copy.serial = cmd.serial;
    copy.args = cmd.args;
    copy.capture_pm4 = cmd.capture_pm4;
    copy.pm4_ok = cmd.pm4_ok;
    copy.texture_mask = cmd.texture_mask;
    copy.pm4_offset = uint32_t(out_.bytes.size());
    copy.pm4_size = cmd.pm4_size;
    out_.bytes.insert(out_.bytes.end(), batch.bytes.begin() + cmd.pm4_offset,
                      batch.bytes.begin() + cmd.pm4_offset + cmd.pm4_size);
    copy.first_range = uint32_t(out_.command_ranges.size());
    copy.range_count = cmd.range_count;
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      CapturedRange r = batch.command_ranges[cmd.first_range + i];
      out_.bytes.insert(out_.bytes.end(), batch.bytes.begin() + r.offset, batch.bytes.begin() + r.offset + r.length);
      r.offset = uint32_t(out_.bytes.size() - r.length);
      out_.command_ranges.push_back(r);
    }
    if (out_.batch_ranges.empty()) {
      for (CapturedRange r : batch.batch_ranges) {
        out_.bytes.insert(out_.bytes.end(), batch.bytes.begin() + r.offset, batch.bytes.begin() + r.offset + r.length);
        r.offset = uint32_t(out_.bytes.size() - r.length);
        out_.batch_ranges.push_back(r);
      }
    }
    out_.commands.push_back(std::move(copy));
  }
  WorkBatch& out_;
};

std::shared_ptr<const WorkBatch> TitleDrawBatch(size_t draws) {
  static ziv::memory::Memory memory;
  static const bool ready = memory.Initialize();
  (void)ready;
  auto batch = std::make_unique<WorkBatch>();
  ziv::cvar::SetFlagByName("kx_native_worker", "false");  // each command replayed (copied) as it is recorded
  ziv::cvar::SetFlagByName("kx_native_packet_check", "true");
  ziv::cvar::SetFlagByName("kx_native_packet_check_every", "1");
  {
    Renderer renderer;
    renderer.SetReplayTarget(std::make_unique<CopyingTarget>(*batch));
    NoteGuestDevice(test_title::device::kDevice);
    uint8_t* base = memory.virtual_membase();
    for (size_t i = 0; i < draws; ++i) {
      if (i % 2) {
        renderer.DrawIndexedVertices(base, 4, 0, uint32_t(i), 6);
      } else {
        renderer.DrawVertices(base, 4, uint32_t(i), 3);
      }
    }
    renderer.Shutdown();
  }
  static std::shared_ptr<graphics::guest::CaptureBatchPool> pool = graphics::guest::CaptureBatchPool::Create();
  return pool->Freeze(std::move(batch));
}

// Direct replay: each command walked and decoded in order on the worker.
void BM_DirectDecode(benchmark::State& state) {
  const std::shared_ptr<const WorkBatch> batch = TitleDrawBatch(size_t(state.range(0)));
  auto packets = graphics::guest::DrawPacketPool::Create();
  Pm4Mirror mirror;
  std::vector<graphics::RenderPacket> out(batch->commands.size());
  std::string error;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto arena = graphics::guest::AcquireDrawPacketBuffer(batch->commands.size(), packets);
    size_t slot = 0;
    for (const WorkCmd& cmd : batch->commands) {
      benchmark::DoNotOptimize(graphics::DecodeReplayCommand(*batch, cmd, mirror, out[slot], error,
                                                             batch,
                                                             graphics::DrawPacketOwner(arena, &(*arena)[slot]),
                                                             nullptr));
      ++slot;
    }
    for (auto& packet : out) packet = graphics::RenderPacket();
    arena.reset();
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * batch->commands.size()));
  state.counters["batch_bytes"] = double(batch->bytes.size());
  state.counters["allocations_per_batch"] = double(allocations);
}
BENCHMARK(BM_DirectDecode)->Arg(32)->Arg(256)->Arg(2048)->UseRealTime();

// Prepared replay: args are the draws, the threads and the scheduling (1 interleaved).
void BM_PreparedDecode(benchmark::State& state) {
  const std::shared_ptr<const WorkBatch> batch = TitleDrawBatch(size_t(state.range(0)));
  auto packets = graphics::guest::DrawPacketPool::Create();
  Pm4Mirror mirror;
  ReplayWorkerPool workers;
  workers.Start(uint32_t(state.range(1)), state.range(2) != 0);
  std::vector<ReplayResult> results;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    workers.Replay(results, batch, mirror, nullptr, true, packets);
    benchmark::DoNotOptimize(results.data());
    for (auto& result : results) result.packet = graphics::RenderPacket();
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
  }
  workers.Stop();
  state.SetItemsProcessed(int64_t(state.iterations() * batch->commands.size()));
  state.counters["allocations_per_batch"] = double(allocations);
}
BENCHMARK(BM_PreparedDecode)
    ->ArgsProduct({{256, 2048}, {1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"draws", "threads", "interleaved"})
    ->UseRealTime();

}  // namespace
