#include "interim_services.h"

#include <imgui.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "port_options.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "ui/imgui_drawer.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

namespace aerolith {
namespace {

std::mutex g_swap_mutex;
SwapRecord g_last_swap;

// How long a presenting guest thread waits for the UI thread's frame before it goes on.
constexpr uint32_t kSwapWaitMs = 100;

class ResultsDialog final : public ziv::ui::ImGuiDialog {
 public:
  ResultsDialog(ziv::ui::ImGuiDrawer* drawer, std::function<void()> close)
      : ImGuiDialog(drawer), close_(std::move(close)) {}
  void OnDraw(ImGuiIO& io) override {
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (ImGui::Begin("Benchmark", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
      if (ImGui::Button("Close") && close_) close_();
    }
    ImGui::End();
  }

 private:
  std::function<void()> close_;
};

}  // namespace

void CreateNativeGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out, GraphicsSystemFactory,
                                GraphicsSystemFactory) {
  out = std::make_unique<ziv::system::PresentationGraphicsSystem>();
}

void BridgeOnSwap(uint8_t* base, uint32_t r3, uint32_t r4) {
  {
    std::lock_guard lock(g_swap_mutex);
    ++g_last_swap.count;
    g_last_swap.r3 = r3;
    g_last_swap.r4 = r4;
  }
  if (FLAGS_kx_renderer_storage_() != "native") return;
  ziv::Runtime* runtime = ziv::Runtime::current();
  if (!runtime || !runtime->graphics_system()) return;
  if (ziv::ui::Presenter* presenter = runtime->graphics_system()->GetPresenter()) {
    if (!runtime->app_context() || !runtime->app_context()->IsInUIThread()) presenter->RequestPaintAndWait(kSwapWaitMs);
  }
}

SwapRecord LastSwap() {
  std::lock_guard lock(g_swap_mutex);
  return g_last_swap;
}

void CreateEmulationGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = std::make_unique<ziv::system::PresentationGraphicsSystem>();
}
void CreateKxGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = std::make_unique<ziv::system::PresentationGraphicsSystem>();
}
void CreateAbGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = std::make_unique<ziv::system::PresentationGraphicsSystem>();
}

namespace coop {
void Install(ziv::Runtime*) {}
bool SessionControlEnabled() { return false; }
void RequestCoopToggle() {}
void NoteCameraProbePresent() {}
}  // namespace coop

void InitializeGraphicsSettings(const std::filesystem::path&) {}
bool SynchronizeGraphicsSettings(bool) { return true; }
void InstallNativeQelMenu(ziv::Runtime*) {}
void ResetGuestPauseState() {}
void ApplyForcedCostume(PPCContext&, uint8_t*) {}

namespace benchmark {
bool IsActive() { return ziv::cvar::Query<bool>("kx_benchmark"); }
void RememberForegroundWindow() {}
std::unique_ptr<ziv::ui::ImGuiDialog> CreateResultsDialog(ziv::ui::ImGuiDrawer* drawer, std::function<void()> close) {
  if (!drawer) return nullptr;
  return std::make_unique<ResultsDialog>(drawer, std::move(close));
}
void ExitProcessNow(int code) {
  ziv::FlushLogging();
  _exit(code);
}
void OnGuestPresent() {}
}  // namespace benchmark

void InstallBenchmarkInput(ziv::Runtime* runtime) {
  const char* file = std::getenv("KX_BENCH_INPUT");
  if (!file || !*file || !runtime || !runtime->input_system()) return;
  ZIV_WARN(ziv::log::core(), "benchmark input: scripted input is not part of this build; {} is not read", file);
}

}  // namespace aerolith

bool KxNativeGraphicsQelCall(ziv::ppc::Register&, ziv::ppc::Register&, ziv::ppc::Register&) { return false; }
void KxCoopRouteCameraInput(ziv::ppc::Register&, ziv::ppc::Register&) {}
void KxCoopRouteOwnerCameraInput(ziv::ppc::Register&, ziv::ppc::Register&) {}
void KxCoopRouteActorCameraInput(ziv::ppc::Register&, ziv::ppc::Register&, ziv::ppc::Register&) {}
