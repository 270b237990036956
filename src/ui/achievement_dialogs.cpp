/*
 * Draws two ImGui dialogs: a window that lists the title's achievements and a toast for each
 * unlock. Unlock events are queued under a mutex, and the toast's OnDraw, under the same mutex,
 * shows the front one until its time is up, so toasts appear one after another in order of
 * arrival.
 */
#include "ui/achievement_dialogs.h"

#include <imgui.h>

namespace ziv::ui {

AchievementsOverlayDialog::AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer*, Runtime*,
                                                     system::AchievementManager* manager)
    : ImGuiDialog(drawer), manager_(manager) {}

void AchievementsOverlayDialog::OnDraw(ImGuiIO& io) {
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowBgAlpha(drawer()->style().overlay_alpha);
  if (ImGui::Begin("Achievements", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    // Fetched anew on each draw of the open window; without a manager the list is empty and the
    // message below appears.
    auto list = manager_ ? manager_->achievements() : std::vector<system::Achievement>{};
    if (list.empty()) ImGui::TextUnformatted("This title has no achievements.");
    for (const auto& a : list) {
      ImGui::Text("%s %s (%u)", a.unlocked ? "[x]" : "[ ]", a.label.c_str(), a.gamerscore);
      if (!a.description.empty()) ImGui::TextDisabled("    %s", a.description.c_str());
    }
  }
  // ImGui needs End after every Begin, even when Begin returned false.
  ImGui::End();
}

AchievementToastDialog::AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer*, Runtime*)
    : AchievementNotificationDialog(drawer) {}

void AchievementToastDialog::OnAchievementUnlocked(const system::AchievementEvent& event) {
  std::lock_guard lock(mutex_);
  // The default time marks a toast not drawn yet. Its clock starts at its first draw, so waiting
  // in the queue does not shorten it.
  toasts_.push_back({event, {}});
}

size_t AchievementToastDialog::pending_count() const {
  std::lock_guard lock(mutex_);
  return toasts_.size();
}

void AchievementToastDialog::OnDraw(ImGuiIO& io) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // At exactly 4000 ms a toast stays; past that it is removed. The test for an unset time stops
  // the loop at a toast that is still waiting.
  while (!toasts_.empty() && toasts_.front().shown_at != std::chrono::steady_clock::time_point{} &&
         now - toasts_.front().shown_at > kShowTime) {
    toasts_.pop_front();
  }
  if (toasts_.empty()) return;
  Toast& toast = toasts_.front();
  if (toast.shown_at == std::chrono::steady_clock::time_point{}) toast.shown_at = now;
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y - 20.0f), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("Achievement unlocked", nullptr, kFlags)) {
    ImGui::Text("Achievement unlocked: %s", toast.event.achievement.label.c_str());
  }
  ImGui::End();
}

}  // namespace ziv::ui
