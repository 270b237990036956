// The Direct3D 12 draw replay's CPU cost on lavapipe: a recorded frame of 2,000 draws (every tenth with other
// shaders, two render targets bound alternately) replayed through the replay target's draw path (draw preparation,
// the render-target binding and the skip for want of pipeline bytecode), reported as CPU time per draw (the frame
// end included) and as heap allocations per frame in steady state, of the whole frame and of its draws alone (goal:
// none). The baseline reads the same guest words per draw straight
// from memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lavapipe_driver.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_shaders.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

#include "allocation_counter.h"

namespace {

constexpr uint32_t kDevice = 0x1000, kTargets[2] = {0x5000, 0x5100}, kDeclaration = 0x5800;
constexpr uint32_t kShaders[4] = {0x10000, 0x11000, 0x12000, 0x13000};  // vertex, pixel, other vertex, other pixel
constexpr int kDrawsPerFrame = 2000;

struct RecordedFrame {
  RecordedFrame() : memory(0x20000) {
    Put(kDevice + 0x2D10, kDeclaration);
    Put(kDeclaration + 24, 1);
    Put(kDevice + 0x285C, 0x0F);
    for (uint32_t i = 0; i < 2; ++i) {
      Put(kTargets[i] + 28, (0u << 16) | (5 + 8 * i));
      Put(kTargets[i] + 36, (1279u << 18) | (719u << 3));
    }
    for (uint32_t i = 0; i < 4; ++i) {
      const std::vector<uint8_t> c = test_title::shaders::MakeContainer(i % 2 == 0, 0x40, 0x80, uint8_t(0x31 + i));
      std::memcpy(memory.data() + kShaders[i] + 40, c.data(), c.size());
    }
    cmd.device = kDevice;
    cmd.args = {4, 0, 3, 0, 0, 0, 0, 0};  // a triangle list of three vertices
    // As the recorder captures them: the device block for the command, the objects it names for the batch.
    Capture(kDevice, 0x3100, batch.command_ranges);
    Capture(kTargets[0], 0x14000 - kTargets[0], batch.batch_ranges);
    cmd.first_range = 0;
    cmd.range_count = 1;
  }
  void Capture(uint32_t address, uint32_t length, std::vector<aerolith::native::CapturedRange>& ranges) {
    ranges.push_back({address, length, uint32_t(batch.bytes.size())});
    batch.bytes.insert(batch.bytes.end(), memory.begin() + address, memory.begin() + address + length);
  }
  // Into guest memory and, where captured, into the batch's copy.
  void Put(uint32_t address, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(memory.data() + address, &value, 4);
    for (const auto* ranges : {&batch.command_ranges, &batch.batch_ranges}) {
      for (const auto& r : *ranges) {
        if (address >= r.guest_address && address + 4 <= r.guest_address + r.length) {
          std::memcpy(batch.bytes.data() + r.offset + (address - r.guest_address), &value, 4);
        }
      }
    }
  }
  // The device block as draw `i` of the frame saw it.
  void Draw(int i) {
    const uint32_t set = (i % 10 == 9) ? 2 : 0;
    Put(kDevice + 0x3080, kShaders[set]);
    Put(kDevice + 0x3084, kShaders[set + 1]);
    Put(kDevice + 0x2F88, kTargets[(i / 500) % 2]);
  }
  std::vector<uint8_t> memory;
  aerolith::graphics::guest::WorkBatch batch;
  aerolith::graphics::guest::WorkCmd cmd;
};

void BM_ReadDrawWords(benchmark::State& state) {
  RecordedFrame frame;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDrawsPerFrame; ++i) {
      frame.Draw(i);
      for (uint32_t offset : {0x3080u, 0x3084u, 0x2D10u, 0x285Cu, 0x2F88u, 0x2F8Cu, 0x2F90u, 0x2F94u, 0x2F98u}) {
        uint32_t word;
        std::memcpy(&word, frame.memory.data() + kDevice + offset, 4);
        sum += __builtin_bswap32(word);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDrawsPerFrame);
}

void BM_ReplayRecordedFrame(benchmark::State& state) {
  ziv::test::SelectLavapipeDriver();
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider = ziv::ui::d3d12::D3D12Provider::Create();
  if (!provider) return state.SkipWithError("no Direct3D 12 provider");
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider);
  if (!presenter) return state.SkipWithError("no presenter");
  auto target = std::make_unique<aerolith::native::D3D12ReplayTarget>(
      [&] { return aerolith::native::D3D12DeviceSource{presenter.get(), provider.get()}; });
  if (!target->EnsureInitialized()) return state.SkipWithError("the renderer did not start");
  RecordedFrame frame;
  const aerolith::native::ScopedReplayedCommand replayed(frame.batch, frame.cmd);
  const aerolith::graphics::guest::ScopedCaptureView view(frame.batch, frame.cmd);
  uint64_t draw_allocations = 0;
  auto replay_frame = [&](uint64_t swap) {
    // Opened ahead, so that the draws' count holds the draws alone (the first draw would open it).
    target->BeginFrame();
    const uint64_t before = t_allocations;
    for (int i = 0; i < kDrawsPerFrame; ++i) {
      frame.Draw(i);
      target->ExecDrawVertices(frame.memory.data(), frame.batch, frame.cmd);
    }
    draw_allocations += t_allocations - before;
    target->ExecSwap(frame.memory.data(), 0, swap);
  };
  // The first frames make the surfaces and register the shaders.
  uint64_t swap = 1;
  for (; swap <= 3; ++swap) replay_frame(swap);
  draw_allocations = 0;
  uint64_t allocations = 0, frames = 0;
  for (auto _ : state) {
    const uint64_t before = t_allocations;
    replay_frame(swap++);
    allocations += t_allocations - before;
    ++frames;
  }
  state.SetItemsProcessed(state.iterations() * kDrawsPerFrame);
  // The replay thread's, in the whole frame (its end included) and in its draws alone.
  state.counters["allocations_per_frame"] = frames ? double(allocations) / double(frames) : 0.0;
  state.counters["draw_allocations_per_frame"] = frames ? double(draw_allocations) / double(frames) : 0.0;
  state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations() * kDrawsPerFrame),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  target.reset();
  presenter.reset();
  aerolith::native::ResetShaderRegistryForTesting();
}

}  // namespace

BENCHMARK(BM_ReadDrawWords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplayRecordedFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
