/*
 * Draws a small fixed window with frame statistics inside the drawer's ImGui frame, fetching them
 * anew from the provider on each draw.
 */
#include "ui/debug_overlay_dialog.h"

#include <imgui.h>

namespace ziv::ui {

DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* drawer, FrameStatsProvider provider)
    : ImGuiDialog(drawer), provider_(std::move(provider)) {}

void DebugOverlayDialog::OnDraw(ImGuiIO& io) {
  FrameStats stats = CurrentStats();
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(drawer()->style().overlay_alpha);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;
  // Begin returns false when the contents need not be drawn, for example when the window is fully
  // clipped.
  if (ImGui::Begin("Debug overlay", nullptr, kFlags)) {
    ImGui::Text("FPS: %.1f", stats.frames_per_second);
    ImGui::Text("Frame time: %.2f ms", stats.frame_time_ms);
    ImGui::Text("Frames: %llu", static_cast<unsigned long long>(stats.frame_count));
  }
  // ImGui requires End after every Begin, whatever Begin returned, so it stays outside the
  // condition.
  ImGui::End();
}

}  // namespace ziv::ui
