/*
 * Draws the captured log lines in an ImGui window, coloured by level. Each draw of the open window
 * takes a snapshot from the sink and remembers its total, so that the next one can tell whether
 * lines were added.
 */
#include "ui/console_dialog.h"

#include <imgui.h>

namespace ziv::ui {
namespace {

ImVec4 LevelColor(int32_t level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return ImVec4(0.6f, 0.6f, 0.6f, 1.0f);
    case spdlog::level::warn: return ImVec4(1.0f, 0.8f, 0.3f, 1.0f);
    case spdlog::level::err:
    case spdlog::level::critical: return ImVec4(1.0f, 0.4f, 0.4f, 1.0f);
    default: return ImVec4(0.9f, 0.9f, 0.9f, 1.0f);
  }
}

}  // namespace

ConsoleDialog::ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink)
    : ImGuiDialog(drawer), sink_(std::move(sink)) {}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  ImGui::SetNextWindowPos(ImVec2(10.0f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 20.0f, io.DisplaySize.y * 0.5f - 10.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(drawer()->style().overlay_alpha);
  if (ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    if (sink_) {
      auto snapshot = sink_->TakeSnapshot();
      for (const auto& entry : snapshot.entries) {
        ImGui::PushStyleColor(ImGuiCol_Text, LevelColor(entry.level));
        // Log text may hold percent signs, so it must not be passed as a format string.
        ImGui::TextUnformatted(entry.text.c_str());
        ImGui::PopStyleColor();
      }
      // Follow new lines unless the reader scrolled up.
      if (snapshot.total != last_total_ && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) {
        ImGui::SetScrollHereY(1.0f);
      }
      // Updated even when the view did not follow, so lines that came while the reader was
      // scrolled up do not pull the view down later.
      last_total_ = snapshot.total;
    }
  }
  ImGui::End();
}

}  // namespace ziv::ui
