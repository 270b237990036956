// CPU time of the test title's co-op frame steps (its script update, camera update and actor step, where the co-op
// replacements and hooks sit) with co-op off against co-op on with P2 joined, in the same run. On: the mailbox
// runner after every protected script call, the second camera's update with its guest calls, the actor camera
// scope, the input routing and the cloth grace, all through the program's own replacements.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/memory.h"
#include "coop_lua.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "cpu/function_dispatcher.h"
#include "cpu/ppc/guest_abi.h"
#include "cpu/ppc/ppc_image.h"
#include "kernel/kernel_state.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);  // the title's camera step
PPC_EXTERN_FUNC(sub_820F0900);  // the title's actor step

namespace {

struct Title {
  Title() {
    memory.Initialize();
    dispatcher.Install(PPCImageConfig, memory);
    kernel = std::make_unique<ziv::system::KernelState>(&memory, &dispatcher);
  }
  void Frame() {
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    ctx.r3.u64 = frame;
    sub_820F0800(ctx, memory.virtual_membase());
    ctx.r3.u64 = frame;
    sub_820F0880(ctx, memory.virtual_membase());
    ctx.r3.u64 = frame++;
    sub_820F0900(ctx, memory.virtual_membase());
  }
  ziv::memory::Memory memory;
  ziv::runtime::FunctionDispatcher dispatcher;
  std::unique_ptr<ziv::system::KernelState> kernel;
  uint32_t frame = 0;
};

// Runs before the co-op run installs anything: every replacement passes straight through.
void BM_TitleFrameCoopOff(benchmark::State& state) {
  Title title;
  for (int i = 0; i < 8; ++i) title.Frame();
  for (auto _ : state) title.Frame();
}
BENCHMARK(BM_TitleFrameCoopOff);

void BM_TitleFrameCoopOnP2Joined(benchmark::State& state) {
  FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
  Title title;
  aerolith::coop::InstallLuaBridge(&title.memory);
  aerolith::coop::InstallSecondCamera(&title.memory);
  for (int i = 0; i < 8; ++i) title.Frame();
  aerolith::coop::RequestCoopToggle();
  // The join waits for gameplay and its retry second.
  for (int i = 0; i < 600 && !(aerolith::coop::SessionWord() & 1); ++i) {
    title.Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!aerolith::coop::CopySecondCameraSnapshot().valid) state.SkipWithError("P2 did not join");
  for (auto _ : state) title.Frame();
  FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = false;
}
BENCHMARK(BM_TitleFrameCoopOnP2Joined);

}  // namespace
