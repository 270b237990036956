// Frames per second, CPU time and heap allocations per frame of the test title's native scene recorded and
// submitted through the Vulkan game renderer on lavapipe (the packets the replay hands the frame worker: the clear
// of its 1280x720 colour surface, its draws, the resolve into the front buffer and the swap; the output copy), and
// against it in the same run the title's scene through the GPU emulation on vkd3d (its PM4 frame executed by the
// Direct3D 12 command processor, the submission ended and waited for).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "cvar/cvar.h"
#include "emulation_frame.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/flags.h"
#include "graphics/vulkan/game_frame_worker.h"
#include "lavapipe_driver.h"
#include "microcode_draw_scene.h"
#include "render_test_support.h"
#include "vulkan_test_device.h"

#include "allocation_counter.h"

namespace {

using namespace aerolith::graphics;
using namespace aerolith::graphics::vulkan;

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Warm-up frames (targets, textures and output copies made), then the timed ones with their process CPU time
// (lavapipe's threads included) and heap allocations per frame.
template <typename Frame>
void RunFrames(benchmark::State& state, Frame&& frame) {
  uint64_t number = 0;
  for (int i = 0; i < 8; ++i) {
    if (!frame(++number)) {
      state.SkipWithError("a frame failed");
      return;
    }
  }
  const double cpu = ProcessCpuSeconds();
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    if (!frame(++number)) {
      state.SkipWithError("a frame failed");
      break;
    }
  }
  const double frames = double(std::max<int64_t>(1, state.iterations()));
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = (ProcessCpuSeconds() - cpu) * 1e3 / frames;
  state.counters["allocs_per_frame"] = double(g_allocations.load() - allocations) / frames;
}

// The colour surface as the replay describes the title's (1280x720, 8:8:8:8 at EDRAM tile 0).
SurfaceDesc TitleSurface() { return {0x2D0050000001ull, 0, 1280, 720, 0, 0, 0, 16 * 45, 0}; }

struct NativeScene {
  NativeScene() : device(vulkan::testing::TestDeviceOptions{.validation = false}) {
    if (!device.ok()) return;
    worker = std::make_unique<GameFrameWorker>(device.context(), queueMutex, nullptr, nullptr);
    Error error;
    ready = worker->Initialize({}, error, false);
    for (auto& draw : draws) {
      draw = std::make_shared<DrawPacket>();
      draw->vertexShaderCaptured = draw->pixelShaderCaptured = true;
    }
  }
  // One frame of the title; false when it failed.
  bool Frame(uint64_t number) {
    std::shared_ptr<TextureResource> front;
    Error error;
    ClearPacket clear;
    clear.flags = 0xF;
    clear.color = {0.125f, 0.25f, 0.375f, 0.5f};
    clear.colorTargets[0] = clear.colorTargets[1] = TitleSurface();
    bool ok = worker->Submit(std::move(clear), front, error);
    for (const auto& draw : draws) ok = ok && worker->Submit(DrawPacketOwner(draw), front, error);
    ResolvePacket resolve = vulkan::testing::ResolveToTexture(TitleSurface(), 0x400000, 1280, 720);
    resolve.flags = 1;
    ok = ok && worker->Submit(resolve, front, error);
    SwapPacket swap;
    swap.frame = number;
    swap.frontbuffer_page = 0x400000;
    return ok && worker->Submit(std::move(swap), front, error) && front;
  }

  vulkan::testing::TestDevice device;
  std::mutex queueMutex;
  std::unique_ptr<GameFrameWorker> worker;
  std::array<DrawPacketOwner, 4> draws;
  bool ready = false;
};

void BM_NativeSceneThroughVulkan(benchmark::State& state) {
  NativeScene scene;
  if (!scene.ready) {
    state.SkipWithError("no Vulkan software device");
    return;
  }
  RunFrames(state, [&](uint64_t number) { return scene.Frame(number); });
}
BENCHMARK(BM_NativeSceneThroughVulkan)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr uint32_t kRing = 0x00100000, kRingSizeLog2 = 9;
constexpr uint32_t kFrame = 0x00800000, kFence = 0x00200000;

struct EmulationScene {
  EmulationScene() {
    using namespace ziv::graphics;
    ziv::test::SelectLavapipeDriver();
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
    ring = std::make_unique<test::MicrocodeDrawScene>(memory, *processor, kRing);
    test_title::emulation::WriteSceneMemory(memory.physical_membase());
    ready = true;
  }
  ~EmulationScene() {
    ring.reset();
    if (processor) processor->ShutdownContext();
  }
  bool Frame(uint32_t fence) {
    uint32_t at = kFrame;
    test_title::emulation::WriteFrame(
        [&](uint32_t word) {
          ring->PutBig(at, word);
          at += 4;
        },
        kFence, fence);
    ring->Ring(0, {0xC0013F00, kFrame, (at - kFrame) / 4});
    if (!processor->EndSubmission(false)) return false;
    return processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1);
  }

  ziv::memory::Memory memory;
  std::unique_ptr<ziv::graphics::test::TestGraphicsSystem> system;
  std::unique_ptr<ziv::graphics::test::TestProcessor> processor;
  std::unique_ptr<ziv::graphics::test::MicrocodeDrawScene> ring;
  bool ready = false;
};

void BM_EmulationSceneThroughVkd3d(benchmark::State& state) {
  static EmulationScene scene;
  if (!scene.ready) {
    state.SkipWithError("no Direct3D 12 command processor on lavapipe");
    return;
  }
  RunFrames(state, [&](uint64_t number) { return scene.Frame(uint32_t(number)); });
}
BENCHMARK(BM_EmulationSceneThroughVkd3d)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
