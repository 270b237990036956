// Decode wall time of a batch for the packet sink: direct (the worker walks and decodes each command into its
// batch's draw packet arena, as direct Vulkan replay does) against prepared replay on 1, 2, 4 and 8 decode threads,
// both schedulings, with the draw packet pool; and the allocations per replayed batch once the pools are warm (the
// goal is none). The batch holds plain and indexed draws of a device at the title's device address, with a declared
// vertex stream and an index buffer, as the recorder captures them (streams, indices and their PM4), recorded once
// through the Renderer; a batch whose draws do not decode is reported as an error, never timed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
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

// Appends [first, first + count) of `from` to `to`; returns where it starts there.
template <typename T>
uint32_t AppendWindow(std::vector<T>& to, const std::vector<T>& from, uint32_t first, uint32_t count) {
  const size_t at = to.size();
  to.insert(to.end(), from.begin() + first, from.begin() + first + count);
  return uint32_t(at);
}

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
    copy.pass = cmd.pass;
    copy.farg = cmd.farg;
    copy.wide_arg = cmd.wide_arg;
    copy.in_tiling = cmd.in_tiling;
    copy.vertex_shader = cmd.vertex_shader;
    copy.pixel_shader = cmd.pixel_shader;
    // The draw's index buffer and vertex streams as the recorder captured them (their bytes come with its ranges).
    copy.index_ok = cmd.index_ok;
    copy.index_32bit = cmd.index_32bit;
    copy.index_size = cmd.index_size;
    copy.index_capture = cmd.index_capture;
    copy.streams_ok = cmd.streams_ok;
    copy.instanced = cmd.instanced;
    copy.plan_first = AppendWindow(out_.stream_plans, batch.stream_plans, cmd.plan_first, cmd.plan_count);
    copy.plan_count = cmd.plan_count;
    copy.texture_first = AppendWindow(out_.textures, batch.textures, cmd.texture_first, cmd.texture_count);
    copy.texture_count = cmd.texture_count;
    copy.texture_records = cmd.texture_records;
    copy.pm4_offset = AppendWindow(out_.bytes, batch.bytes, cmd.pm4_offset, cmd.pm4_size);
    copy.pm4_size = cmd.pm4_size;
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

void PutBe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (24 - 8 * i));
}

// What the title's device names for its draws: a declaration of one float3 position in stream 0, the stream's
// fetch constant and stride over a vertex buffer in physical memory (8-in-32), and a 16-bit index buffer (8-in-16)
// whose indices stay inside the vertex buffer.
void WriteDrawDevice(uint8_t* base) {
  constexpr uint32_t kDeclaration = 0x82030000, kIndexObject = 0x82031000;
  constexpr uint32_t kVertexPhysical = 0x00500000, kVertexBytes = 0x10000, kIndexPhysical = 0x00600000;
  constexpr uint32_t kIndexBytes = 0x2000;
  uint8_t* device = base + test_title::device::kDevice;
  PutBe32(device + 0x2D10, kDeclaration);
  PutBe32(device + 1784, kVertexPhysical | 3);    // stream 0's fetch constant: a vertex buffer
  PutBe32(device + 1788, kVertexBytes | 2);       // its size, 8-in-32
  device[12256] = 3;                              // stride in dwords
  PutBe32(device + 12188, 0);                     // no buffer object
  PutBe32(device + 12164, kIndexObject);
  uint8_t* declaration = base + kDeclaration;
  PutBe32(declaration + 24, 1);
  PutBe32(declaration + 52, 0);                   // stream 0, offset 0
  PutBe32(declaration + 56, 0x2A23B9);            // float3
  PutBe32(declaration + 60, 0);                   // position
  PutBe32(declaration + 64, 0x00FF0000);
  uint8_t* index_object = base + kIndexObject;
  PutBe32(index_object, 1u << 29);                // 16-bit, 8-in-16
  PutBe32(index_object + 24, 0xA0000000u + kIndexPhysical);
  PutBe32(index_object + 28, kIndexBytes);
  uint8_t* vertices = base + 0xA0000000u + kVertexPhysical;
  for (uint32_t i = 0; i < kVertexBytes / 4; ++i) PutBe32(vertices + 4 * i, std::bit_cast<uint32_t>(float(i % 97)));
  uint8_t* indices = base + 0xA0000000u + kIndexPhysical;
  for (uint32_t i = 0; i < kIndexBytes / 2; ++i) {
    indices[2 * i] = 0;
    indices[2 * i + 1] = uint8_t(i % 64);
  }
}

std::shared_ptr<const WorkBatch> TitleDrawBatch(size_t draws) {
  static ziv::memory::Memory memory;
  static const bool ready = memory.Initialize();
  (void)ready;
  WriteDrawDevice(memory.virtual_membase());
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
      if (!graphics::DecodeReplayCommand(*batch, cmd, mirror, out[slot], error, batch,
                                         graphics::DrawPacketOwner(arena, &(*arena)[slot]), nullptr)) {
        state.SkipWithError(("a draw of the batch does not decode: " + error).c_str());
        return;
      }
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
    for (const ReplayResult& result : results) {
      if (!result.ok) {
        state.SkipWithError(("a draw of the batch does not decode: " + result.error).c_str());
        workers.Stop();
        return;
      }
    }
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
