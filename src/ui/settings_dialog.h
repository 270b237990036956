// The settings overlay: every registered setting by category with its current value, the key bindings, and the
// configuration file they can be kept in.
#pragma once

#include <filesystem>

#include "ui/imgui_drawer.h"

namespace ziv::ui {

class SettingsDialog final : public ImGuiDialog {
 public:
  SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path);
  const std::filesystem::path& config_path() const { return config_path_; }
  void OnDraw(ImGuiIO& io) override;

 private:
  std::filesystem::path config_path_;
};

}  // namespace ziv::ui
