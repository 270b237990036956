// CPU time of the test title's co-op frame steps (its script update, camera update, actor step, view step and
// render step, where the co-op replacements and hooks sit, and the frame's swap to the native renderer) with co-op
// off (every co-op part installed, P2 never joined, so each hook stops at its session check) against co-op on with
// P2 joined, in the same run (the co-op gates are kept for the process once asked, so every run sets them). On: the
// mailbox runner after every protected script call, the second camera's update with its guest calls, the actor
// camera scope, the input routing and the cloth grace, the camera transport, the split world's second draw of the
// world with its markers and the radar's private producer run, all through the program's own replacements. The
// renderer hands its packets to a sink that keeps nothing.
//
// The second view's draws are what the title's render frame draws once more for P2 (the world through the device,
// its HUD entry and its radar): the third run is the off frame with one more call of the title's render frame, with
// the hooks passing through as they do with co-op off, and its difference from the off frame is the second view's
// share. Counted there is only what that second render frame costs the guest thread, the renderer's recording of its
// draws included. What else the split does for the second view stays on co-op's side, even where it is game code
// run because there is a second view: P2's camera apply and P1's afterwards (seven guest calls each), the extra
// preparation pass, the radar producer's second run; in the test title these guest calls are a few stores each and
// come to well under a tenth of a microsecond together, so where they are counted does not decide the goal. The
// goal: on <= 1.1 x off + that share. The summary after the runs prints the medians of the repetitions
// (run in random interleaved order, so that load drifting over the run falls on all three alike), each repetition's
// figure, and the goal line.
//
// The renderer's worker wakes once a frame, at the swap. Where the worker runs decides what the wake costs the guest
// thread: woken on another CPU (an inter-processor wake-up, dear under a hypervisor) or on the guest thread's own
// CPU, and a run that leaves this to the scheduler falls in one of two groups of figures. The bench pins the guest
// thread, and with it the worker it starts, to one CPU (--coop_cpu=N, by default the CPU it starts on), so that
// every run is of the one group; --coop_cpu=none leaves the placement to the scheduler, and the per-repetition
// figures then show the groups.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

PPC_EXTERN_FUNC(sub_820F0800);           // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);           // the title's camera step
PPC_EXTERN_FUNC(sub_820F0900);           // the title's actor step
PPC_EXTERN_FUNC(sub_820F0A00);           // the title's view step
PPC_EXTERN_FUNC(sub_820F0B00);           // the title's render step
PPC_EXTERN_FUNC(sub_82776038_original);  // the title's render frame of the world, as the split draws P2's view

namespace {

constexpr uint32_t kGraphics = 0x8298D000;  // the title's graphics object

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
  // With second_view, the render frame draws once more before the render step, as the split's second view does.
  void Frame(bool second_view = false) {
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    uint8_t* base = memory.virtual_membase();
    for (PPCFunc* step : {sub_820F0800, sub_820F0880, sub_820F0900, sub_820F0A00}) {
      ctx.r3.u64 = frame;
      step(ctx, base);
    }
    if (second_view) {
      ctx.r3.u64 = kGraphics;
      ctx.r5.u64 = 1;
      ctx.f[1] = 0.0;
      sub_82776038_original(ctx, base);
    }
    ctx.r3.u64 = frame;
    sub_820F0B00(ctx, base);
    ++frame;
    aerolith::native::Renderer::Get().OnSwap(base, 0, frame);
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

void BM_TitleFrameCoopOff(benchmark::State& state) {
  Title title;
  InstallCoop(title);
  for (int i = 0; i < 8; ++i) title.Frame();
  for (auto _ : state) title.Frame();
}
BENCHMARK(BM_TitleFrameCoopOff);

void BM_TitleFrameCoopOffSecondViewDraws(benchmark::State& state) {
  Title title;
  InstallCoop(title);
  for (int i = 0; i < 8; ++i) title.Frame(true);
  for (auto _ : state) title.Frame(true);
}
BENCHMARK(BM_TitleFrameCoopOffSecondViewDraws);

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
  for (auto _ : state) title.Frame();
}
BENCHMARK(BM_TitleFrameCoopOnP2Joined);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Keeps each repetition's CPU time per frame (ns) of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, so that a log or a pipe reads plain columns.
  SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      cpu_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary(const std::string& pinning) const {
    const std::vector<double>&off = Get("BM_TitleFrameCoopOff"), &second = Get("BM_TitleFrameCoopOffSecondViewDraws"),
                                    &on = Get("BM_TitleFrameCoopOnP2Joined");
    if (off.empty() || second.empty() || on.empty()) {
      std::printf("\ncoop frame: the summary needs all three runs\n");
      return;
    }
    const auto list = [](const std::vector<double>& v) {
      std::string s;
      for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(int(x + 0.5));
      return s;
    };
    const double off_m = Median(off), second_m = Median(second), on_m = Median(on);
    const double share = std::max(0.0, second_m - off_m), goal = 1.1 * off_m + share;
    std::printf("\ncoop frame (CPU time of the guest thread per frame, ns; %s; medians of %zu/%zu/%zu repetitions)\n",
                pinning.c_str(), off.size(), second.size(), on.size());
    std::printf("  off                       %8.0f   [%s]\n", off_m, list(off).c_str());
    std::printf("  off + second view's draws %8.0f   [%s]\n", second_m, list(second).c_str());
    std::printf("  on, P2 joined             %8.0f   [%s]\n", on_m, list(on).c_str());
    std::printf("  second view's share       %8.0f\n", share);
    std::printf("  co-op's own (on - off - share) %5.0f against 0.1 x off = %.0f\n", on_m - off_m - share,
                0.1 * off_m);
    std::printf("  goal: on %.0f <= 1.1 x off + share = %.0f: %s (on/off %.2fx, on/goal %.2fx)\n", on_m, goal,
                on_m <= goal ? "met" : "not met", on_m / off_m, on_m / goal);
  }

 private:
  const std::vector<double>& Get(const std::string& name) const {
    static const std::vector<double> none;
    const auto it = cpu_.find(name);
    return it == cpu_.end() ? none : it->second;
  }
  std::map<std::string, std::vector<double>> cpu_;
};

// Takes --coop_cpu out of the arguments: pins the calling thread (and so every thread it starts later) to that CPU,
// by default the one it runs on; "none" pins nothing. Returns how the run was placed.
std::string PinFromArguments(int* argc, char** argv) {
  std::string wanted;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--coop_cpu=", 11) == 0) {
      wanted = argv[i] + 11;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  if (wanted == "none") return "guest thread and worker placed by the scheduler";
  const int cpu = wanted.empty() ? sched_getcpu() : std::atoi(wanted.c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (cpu < 0 || sched_setaffinity(0, sizeof(set), &set) != 0) {
    std::fprintf(stderr, "coop_frame_bench: cannot pin to CPU %s\n", wanted.empty() ? "(current)" : wanted.c_str());
    std::exit(2);
  }
  return "guest thread and worker pinned to CPU " + std::to_string(cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pinning = PinFromArguments(&argc, argv);
  // Repetitions in random interleaved order by default; later arguments override these.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=9"),
                          const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(pinning);
  benchmark::Shutdown();
  return 0;
}
