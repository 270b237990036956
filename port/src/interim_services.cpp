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
void NoteCameraProbeGroup(uint32_t, uint32_t, uint32_t) {}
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
