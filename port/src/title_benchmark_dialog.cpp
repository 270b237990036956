// The benchmark's results window in the debug UI; closing it ends the program.
#include <imgui.h>

#include <functional>
#include <memory>

#include "base/logging.h"
#include "title_benchmark.h"
#include "ui/imgui_drawer.h"

namespace aerolith::benchmark {
namespace {

// Asks for the result at each draw and shows nothing before phase 3, so it can be created before
// the run ends. Once closed_ is set it draws nothing more, which keeps on_close_ from running
// twice.
class ResultsDialog final : public ziv::ui::ImGuiDialog {
 public:
  ResultsDialog(ziv::ui::ImGuiDrawer* drawer, std::function<void()> on_close)
      : ImGuiDialog(drawer), on_close_(std::move(on_close)) {}

  void OnDraw(ImGuiIO& io) override {
    const BenchmarkResult r = CurrentResult();
    if (r.phase != 3 || closed_) return;
    // The pivot of 0.5 puts the window's middle, not its corner, on the display's middle. It is
    // set again at each draw because the window resizes itself to its text.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGui::Begin("Benchmark - Aerolith", nullptr,
                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    if (r.valid) {
      ImGui::TextUnformatted("Resultado válido");
    } else {
      ImGui::Text("Resultado inválido: %s", r.reason.c_str());
    }
    ImGui::Separator();
    ImGui::Text("FPS médio: %.1f", r.avg_fps);
    ImGui::Text("FPS mínimo: %.1f", r.min_fps);
    ImGui::Text("1%% low: %.1f   0,1%% low: %.1f", r.low1_fps, r.low01_fps);
    ImGui::Text("Tempo de quadro (ms): p50 %.1f   p95 %.1f   p99 %.1f   máximo %.1f", r.p50_ms, r.p95_ms, r.p99_ms,
                r.max_ms);
    ImGui::Text("Quadros: %u   Duração: %.1f s", r.frames, r.seconds);
    ImGui::Separator();
    ImGui::PushTextWrapPos(40.0f * ImGui::GetFontSize());
    ImGui::TextUnformatted(r.settings.c_str());
    if (r.saved) {
      ImGui::Text("Salvo em: %s", r.saved_path.c_str());
    } else {
      ImGui::TextUnformatted("Não foi possível salvar o arquivo");
    }
    ImGui::PopTextWrapPos();
    bool close = ImGui::Button("Fechar");
    if (!close) {
      // Keys count only while the program's own window has the keyboard, and only on the edge of a press.
      const bool held = io.AppFocusLost ? false
                                        : (ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Escape)) ||
                                           ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Enter)));
      // Held states of false, true, true over three draws close the window at the second only.
      close = held && !was_held_;
      was_held_ = held;
    }
    ImGui::End();
    // Runs after ImGui::End, so the window is complete before the callback acts. closed_ is set
    // before the call, so a draw during or after it returns early. With an empty on_close_, a
    // close request does nothing and the window stays.
    if (close && on_close_) {
      ZIV_INFO(ziv::log::core(), "benchmark: results closed, quitting");
      closed_ = true;
      on_close_();
    }
  }

 private:
  std::function<void()> on_close_;
  bool closed_ = false;
  bool was_held_ = false;
};

}  // namespace

std::unique_ptr<ziv::ui::ImGuiDialog> CreateResultsDialog(ziv::ui::ImGuiDrawer* drawer, std::function<void()> on_close) {
  if (!drawer) return nullptr;
  return std::make_unique<ResultsDialog>(drawer, std::move(on_close));
}

}  // namespace aerolith::benchmark
