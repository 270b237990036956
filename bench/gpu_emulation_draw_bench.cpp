// Draws per second end to end on lavapipe: a frame of 1,000 small triangles with the same microcode shaders, every
// fourth one after a new pixel-shader colour (so that its constants are uploaded and bound again, which the warm-up
// frame's count of constant buffer bindings shows), executed as PM4 from an indirect buffer through the Direct3D 12
// command processor into the EDRAM colour target; the submission is ended and the GPU waited for at the end of each
// frame. Against it, in the same run, the same packets with draws of no vertices, which the processor drops before
// anything reaches the device: the cost of the packets alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lavapipe_driver.h"
#include "cvar/cvar.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/flags.h"
#include "microcode_draw_scene.h"

namespace {

using namespace ziv::graphics;
using ziv::graphics::test::MicrocodeDrawScene;
using Command = d3d12::D3D12DeferredCommandList::Command;

constexpr uint32_t kDraws = 1000;
constexpr uint32_t kRing = 0x00100000, kRingSizeLog2 = 9;
constexpr uint32_t kFrame = 0x00800000;  // the frame's packets, run as one indirect buffer

struct Gpu {
  Gpu() {
    ziv::test::SelectLavapipeDriver();
    // Pipelines made at their first draw, and one submission per frame.
    FLAGS_async_shader_compilation = false;
    FLAGS_d3d12_submit_on_primary_buffer_end = false;
    if (!memory.Initialize()) return;
    auto provider = ziv::ui::d3d12::D3D12Provider::Create();
    if (!provider) return;
    system = std::make_unique<test::TestGraphicsSystem>(&memory, std::move(provider));
    processor =
        std::make_unique<test::TestProcessor>(system.get(), nullptr, d3d12::D3D12CommandProcessorDependencies{});
    processor->set_worker_running(false);
    processor->InitializeRingBuffer(kRing, kRingSizeLog2);
    if (!processor->SetupContext()) return;
    scene = std::make_unique<MicrocodeDrawScene>(memory, *processor, kRing);
    // A 40 x 25 grid of small triangles over the target, indices 3i to 3i + 2 for triangle i.
    std::vector<float> xy;
    for (uint32_t i = 0; i < kDraws; ++i) {
      const float x = -1 + 2.0f * (i % 40) / 40, y = -1 + 2.0f * (i / 40) / 25;
      xy.insert(xy.end(), {x, y, x + 0.05f, y, x, y + 0.08f});
      for (uint32_t j = 0; j < 3; ++j) {
        const uint16_t big = __builtin_bswap16(uint16_t(3 * i + j));
        std::memcpy(memory.physical_membase() + MicrocodeDrawScene::kIndices + 2 * (3 * i + j), &big, 2);
      }
    }
    scene->SetVertices(0, xy, {1, 1, 1, 1});
    scene->LoadShaders(0);
    ready = true;
  }
  ~Gpu() {
    scene.reset();
    if (processor) processor->ShutdownContext();
  }

  // The frame's packets in guest memory, with draws of `vertices` each; their dword count.
  uint32_t WriteFrame(uint32_t vertices) {
    uint32_t at = kFrame;
    auto put = [&](const std::vector<uint32_t>& packets) {
      for (uint32_t value : packets) {
        scene->PutBig(at, value);
        at += 4;
      }
    };
    for (uint32_t i = 0; i < kDraws; ++i) {
      if (i % 4 == 0) {
        // Type 0: four registers from SHADER_CONSTANT_256_X, the pixel shader's c0.
        const float color[4] = {float(i % 3) / 2, float(i % 5) / 4, float(i % 7) / 6, 1};
        put({3u << 16 | reg::SHADER_CONSTANT_256_X, std::bit_cast<uint32_t>(color[0]),
             std::bit_cast<uint32_t>(color[1]), std::bit_cast<uint32_t>(color[2]), std::bit_cast<uint32_t>(color[3])});
      }
      put(MicrocodeDrawScene::IndexedDraw(MicrocodeDrawScene::kIndices + 6 * i, vertices));
    }
    return (at - kFrame) / 4;
  }
  // The frame through the ring as PM4_INDIRECT_BUFFER, the submission ended and waited for; false on a failure.
  bool RunFrame(uint32_t dwords) {
    scene->Ring(0, {0xC0013F00, kFrame, dwords});
    if (!processor->EndSubmission(false)) return false;
    return processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1);
  }
  // Of the open submission: the draws and the constant buffers bound.
  size_t Recorded(Command command) {
    size_t count = 0;
    processor->GetDeferredCommandList().ForEachCommand(
        [&](Command kind, const void*, size_t) { count += kind == command; });
    return count;
  }

  ziv::memory::Memory memory;
  std::unique_ptr<test::TestGraphicsSystem> system;
  std::unique_ptr<test::TestProcessor> processor;
  std::unique_ptr<MicrocodeDrawScene> scene;
  bool ready = false;
};

Gpu& TheGpu() {
  static Gpu gpu;
  return gpu;
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// range(0): 1 for the frame of draws, 0 for the same packets with draws of no vertices.
void BM_DrawFrame(benchmark::State& state) {
  Gpu& gpu = TheGpu();
  if (!gpu.ready) {
    state.SkipWithError("no Direct3D 12 command processor on lavapipe");
    return;
  }
  const bool drawn = state.range(0) != 0;
  const uint32_t dwords = gpu.WriteFrame(drawn ? 3 : 0);
  // One frame outside the timing makes the pipeline and the render target; it also shows that every draw reached
  // the command list (or, for the baseline, none did).
  gpu.scene->Ring(0, {0xC0013F00, kFrame, dwords});
  if (gpu.Recorded(Command::kD3DDrawIndexedInstanced) != (drawn ? kDraws : 0)) {
    state.SkipWithError("the frame's draws were not recorded as expected");
    return;
  }
  const size_t bindings = gpu.Recorded(Command::kD3DSetGraphicsRootConstantBufferView);
  if (!gpu.processor->EndSubmission(false) ||
      !gpu.processor->CheckSubmissionFence(gpu.processor->GetCurrentSubmission() - 1)) {
    state.SkipWithError("the submission failed");
    return;
  }
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    if (!gpu.RunFrame(dwords)) {
      state.SkipWithError("the submission failed");
      break;
    }
  }
  const double cpu = ThreadCpuSeconds() - cpu_start;
  state.SetItemsProcessed(int64_t(state.iterations()) * kDraws);
  state.counters["cbv_binds_per_frame"] = double(bindings);
  state.counters["cpu_us_per_draw"] = cpu * 1e6 / double(std::max<int64_t>(1, state.iterations() * kDraws));
}
// Real time: the frame includes the wait for lavapipe's threads.
BENCHMARK(BM_DrawFrame)->ArgNames({"drawn"})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
