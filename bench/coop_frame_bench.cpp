// CPU time of the test title's co-op frame steps (its script update, camera update, actor step, view step and
// render step, where the co-op replacements and hooks sit, and the frame's swap to the native renderer) with co-op
// off (every co-op part installed, P2 never joined, so each hook stops at its session check) against co-op on with
// P2 joined, in the same run (the co-op gates are kept for the process once asked, so both runs set them). On: the mailbox runner after every protected script call,
// the second camera's update with its guest calls, the actor camera scope, the input routing and the cloth grace,
// the camera transport, the split world's second draw of the world with its markers and the radar's private
// producer run, all through the program's own replacements. The renderer hands its packets to a sink that keeps
// nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/memory.h"
#include "coop_hud.h"
#include "coop_lua.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "cpu/function_dispatcher.h"
#include "cpu/ppc/guest_abi.h"
#include "cpu/ppc/ppc_image.h"
#include "kernel/kernel_state.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);  // the title's camera step
PPC_EXTERN_FUNC(sub_820F0900);  // the title's actor step
PPC_EXTERN_FUNC(sub_820F0A00);  // the title's view step
PPC_EXTERN_FUNC(sub_820F0B00);  // the title's render step

namespace {

struct Title {
  Title() {
    memory.Initialize();
    dispatcher.Install(PPCImageConfig, memory);
    kernel = std::make_unique<ziv::system::KernelState>(&memory, &dispatcher);
    aerolith::native::NativeRendererMode.store(1);
    aerolith::native::Renderer::ReplaceInstanceForTesting();
    aerolith::native::Renderer::Get().SetPacketSink(
        [](aerolith::graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
  }
  ~Title() {
    aerolith::native::Renderer::ReplaceInstanceForTesting();
    aerolith::native::NativeRendererMode.store(0);
  }
  void Frame() {
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    for (PPCFunc* step : {sub_820F0800, sub_820F0880, sub_820F0900, sub_820F0A00, sub_820F0B00}) {
      ctx.r3.u64 = frame;
      step(ctx, memory.virtual_membase());
    }
    ++frame;
    aerolith::native::Renderer::Get().OnSwap(memory.virtual_membase(), 0, frame);
  }
  ziv::memory::Memory memory;
  ziv::runtime::FunctionDispatcher dispatcher;
  std::unique_ptr<ziv::system::KernelState> kernel;
  uint32_t frame = 0;
};

// Every co-op part installed as with P2 joined, the session left off.
void InstallCoop(Title& title) {
  FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
  FLAGS_kx_coop_camera_transport = FLAGS_kx_coop_split_preview = true;
  aerolith::coop::InstallLuaBridge(&title.memory);
  aerolith::coop::InstallSecondCamera(&title.memory);
  aerolith::coop::InstallCoopHud(&title.memory);
}

// The frames of the timed loop, the batches the renderer handed its recording worker meanwhile and the hand-overs
// that had to wake it (the worker looks for the next batch a while before it sleeps).
void TimedFrames(benchmark::State& state, Title& title) {
  const aerolith::native::Renderer& renderer = aerolith::native::Renderer::Get();
  const uint64_t batches = renderer.queued_batches(), wakes = renderer.worker_wakes();
  for (auto _ : state) title.Frame();
  const double frames = double(state.iterations());
  state.counters["batches_per_frame"] = double(renderer.queued_batches() - batches) / frames;
  state.counters["wakes_per_frame"] = double(renderer.worker_wakes() - wakes) / frames;
}

void BM_TitleFrameCoopOff(benchmark::State& state) {
  Title title;
  InstallCoop(title);
  for (int i = 0; i < 8; ++i) title.Frame();
  TimedFrames(state, title);
}
BENCHMARK(BM_TitleFrameCoopOff);

void BM_TitleFrameCoopOnP2Joined(benchmark::State& state) {
  Title title;
  InstallCoop(title);
  for (int i = 0; i < 8; ++i) title.Frame();
  aerolith::coop::RequestCoopToggle();
  // The join waits for gameplay and its retry second.
  for (int i = 0; i < 600 && !(aerolith::coop::SessionWord() & 1); ++i) {
    title.Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!aerolith::coop::CopySecondCameraSnapshot().valid) state.SkipWithError("P2 did not join");
  TimedFrames(state, title);
}
BENCHMARK(BM_TitleFrameCoopOnP2Joined);

}  // namespace
