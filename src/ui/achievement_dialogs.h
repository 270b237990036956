// The achievements overlay (the title's list) and the toast that shows each unlock for a few seconds.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include "kernel/achievement_manager.h"
#include "ui/imgui_drawer.h"

namespace ziv {
class Runtime;
}

namespace ziv::ui {

class AchievementsOverlayDialog final : public ImGuiDialog {
 public:
  AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime,
                            system::AchievementManager* manager);
  void OnDraw(ImGuiIO& io) override;

 private:
  system::AchievementManager* manager_;
};

// Shows achievement events; events may arrive on any thread.
class AchievementNotificationDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  virtual void OnAchievementUnlocked(const system::AchievementEvent& event) = 0;
};

class AchievementToastDialog final : public AchievementNotificationDialog {
 public:
  static constexpr std::chrono::milliseconds kShowTime{4000};

  AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime);
  void OnAchievementUnlocked(const system::AchievementEvent& event) override;
  size_t pending_count() const;
  void OnDraw(ImGuiIO& io) override;

 private:
  struct Toast {
    system::AchievementEvent event;
    std::chrono::steady_clock::time_point shown_at{};
  };
  mutable std::mutex mutex_;
  std::deque<Toast> toasts_;
};

}  // namespace ziv::ui
