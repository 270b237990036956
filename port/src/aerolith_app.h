// The program's application: the framework run for this game. It names the application, hands over the game's
// image descriptor, chooses audio, input and the graphics path before the runtime exists, and hooks frame
// statistics, the options menu, the image dump, the graphics preferences and the co-op toggle into start-up.
#pragma once

#include <filesystem>
#include <memory>

#include "ui/ziv_app.h"

namespace ziv::ui {
class ImGuiDialog;
}

namespace aerolith {

class AerolithApp final : public ziv::ZiVApp {
 public:
  static constexpr uint32_t kImageDumpBase = 0x82000000;
  static constexpr uint32_t kImageDumpSize = 0x009E0000;

  explicit AerolithApp(ziv::ui::WindowedAppContext& app_context);
  ~AerolithApp() override;

  const std::filesystem::path& graphics_settings_path() const { return graphics_settings_path_; }

  void OnKeyEvent(ziv::ui::KeyEvent& e) override;

 protected:
  void OnPreSetup(ziv::RuntimeConfig& config) override;
  void OnPostSetup() override;
  void OnCreateDialogs(ziv::ui::ImGuiDrawer* drawer) override;
  void OnDestroyDialogs() override;
  void OnConfigurePaths(ziv::PathConfig& config) override;
  void OnModuleLoaded() override;
  void OnPreLaunch() override;
  void OnTitleExited(ziv::system::XThread* thread) override;
  bool OnWindowRequest(ziv::ui::UIEvent& e) override;

 private:
  std::unique_ptr<ziv::ui::ImGuiDialog> results_dialog_;
  std::filesystem::path graphics_settings_path_;
};

// The graphics preferences file of a configuration file: its full name followed by ".graphics.toml"; empty for
// an empty configuration path.
std::filesystem::path GraphicsSettingsPathFor(const std::filesystem::path& config_file_path);
// Writes the loaded image's bytes to the file KX_DUMP_IMAGE names (nothing when it is unset or empty).
void DumpImageOnRequest(const uint8_t* membase);

std::unique_ptr<ziv::ui::WindowedApp> CreateAerolithApp(ziv::ui::WindowedAppContext& app_context);
ziv::ui::WindowedAppCreator GetAppCreator();

}  // namespace aerolith
