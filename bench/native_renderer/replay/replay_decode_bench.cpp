// Decode throughput of a batch for the packet sink: direct (the worker decodes each command into its batch's draw
// packet arena, as direct Vulkan replay does) against prepared replay on 2 and 4 decode threads, contiguous
// scheduling, with the draw packet pool. The batch holds the test title's draws as the recorder captures them (its
// device layout, with the packet-path captures), recorded once through the Renderer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "guest_device.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/replay/draw_packet_pool.h"
#include "native_renderer/replay/replay_worker_pool.h"
#include "null_replay_target.h"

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
    copy.range_first = uint32_t(out_.command_ranges.size());
    copy.range_count = cmd.range_count;
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      CapturedRange r = batch.command_ranges[cmd.range_first + i];
      out_.bytes.insert(out_.bytes.end(), batch.bytes.begin() + r.offset, batch.bytes.begin() + r.offset + r.size);
      r.offset = uint32_t(out_.bytes.size() - r.size);
      out_.command_ranges.push_back(r);
    }
    if (out_.batch_ranges.empty()) {
      for (CapturedRange r : batch.batch_ranges) {
        out_.bytes.insert(out_.bytes.end(), batch.bytes.begin() + r.offset, batch.bytes.begin() + r.offset + r.size);
        r.offset = uint32_t(out_.bytes.size() - r.size);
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

void BM_DirectDecode(benchmark::State& state) {
  const std::shared_ptr<const WorkBatch> batch = TitleDrawBatch(size_t(state.range(0)));
  auto packets = graphics::guest::DrawPacketPool::Create();
  for (auto _ : state) {
    auto arena = graphics::guest::AcquireDrawPacketBuffer(batch->commands.size(), packets);
    size_t slot = 0;
    for (const WorkCmd& cmd : batch->commands) {
      graphics::RenderPacket packet;
      std::string error;
      benchmark::DoNotOptimize(graphics::DecodeReplayCommand(*batch, cmd, packet, error,
                                                             graphics::DrawPacketOwner(arena, &(*arena)[slot++])));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * batch->commands.size()));
  state.counters["batch_bytes"] = double(batch->bytes.size());
}
BENCHMARK(BM_DirectDecode)->Arg(32)->Arg(256)->UseRealTime();

void BM_PreparedDecode(benchmark::State& state) {
  const std::shared_ptr<const WorkBatch> batch = TitleDrawBatch(size_t(state.range(0)));
  auto packets = graphics::guest::DrawPacketPool::Create();
  ReplayWorkerPool workers;
  workers.Start(uint32_t(state.range(1)), false);
  std::vector<ReplayResult> results;
  for (auto _ : state) {
    workers.Replay(results, batch, nullptr, true, packets);
    benchmark::DoNotOptimize(results.data());
    results.clear();
  }
  workers.Stop();
  state.SetItemsProcessed(int64_t(state.iterations() * batch->commands.size()));
}
BENCHMARK(BM_PreparedDecode)->Args({32, 2})->Args({32, 4})->Args({256, 2})->Args({256, 4})->UseRealTime();

}  // namespace
