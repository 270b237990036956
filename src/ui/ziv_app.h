// The application framework: between the windowed-application base and the concrete application. It owns what
// lives as long as the application (folders, runtime configuration, runtime, window, drawers and overlays, the
// log capture sink, the title watch thread, the frame-statistics provider), runs start-up in four steps and
// offers hooks at fixed points of start-up, launch, shut-down and window events.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cpu/ppc/guest_abi.h"
#include "base/log_capture_sink.h"
#include "kernel/xobject.h"
#include "runtime/runtime.h"
#include "ui/frame_stats.h"
#include "ui/window_listener.h"
#include "ui/windowed_app.h"

struct ImFontAtlas;
struct ImGuiStyle;

namespace ziv::system {
class XThread;
}

namespace ziv::ui {
class AchievementNotificationDialog;
class AchievementsOverlayDialog;
class ConsoleDialog;
class DebugOverlayDialog;
class ImGuiDrawer;
class ImmediateDrawer;
class Presenter;
class SettingsDialog;
struct Style;
class Window;
}  // namespace ziv::ui

namespace ziv {

struct PathConfig {
  std::filesystem::path game_data_root;
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;
  std::filesystem::path cache_root;
  std::filesystem::path metadata_root;
  std::filesystem::path config_file_path;
};

// The text after the application's name in the window title.
inline constexpr std::string_view kWindowTitleSuffix = "[duzarivazu-v0.10.0.0-dev.unknown-Release]";
inline constexpr std::string_view kDefaultEntryPath = "game:\\default.xex";

class ZiVApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  ZiVApp(ui::WindowedAppContext& app_context, std::string_view name, const PPCImageInfo& image_info,
         std::string_view unused_text = {});
  ~ZiVApp() override;

  bool OnInitialize() override;
  void OnDestroy() override;

  // The provider the debug overlay reads; an open overlay switches to it at once.
  void SetFrameStatsProvider(ui::FrameStatsProvider provider);

  // The host path of an entry image's guest path below the game folder ("game:\" or "d:\", case-sensitive).
  static std::filesystem::path EntryHostPath(const std::filesystem::path& game_data_root, std::string_view guest_path);

  // What start-up made, for the program and its tests.
  const PathConfig& path_config() const { return path_config_; }
  Runtime* runtime() const { return runtime_.get(); }
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  const std::shared_ptr<LogCaptureSink>& log_capture_sink() const { return log_capture_sink_; }
  ui::DebugOverlayDialog* debug_overlay() const { return debug_overlay_.get(); }
  ui::ConsoleDialog* console() const { return console_.get(); }
  ui::SettingsDialog* settings_dialog() const { return settings_dialog_.get(); }
  ui::AchievementsOverlayDialog* achievements_overlay() const { return achievements_overlay_.get(); }
  const std::filesystem::path& config_file_path() const { return config_file_path_; }
  bool shutting_down() const { return shutting_down_.load(); }
  // Whether the game may take input now (false while an overlay has claimed it). Guest threads ask it (their pad
  // reads), so it reads only what the UI thread publishes.
  bool IsGameInputActive() const;

  // Window listener entries.
  void OnClosing(ui::UIEvent& e) override;
  bool OnCloseRequest(ui::UIEvent& e) override { return OnWindowRequest(e); }
  void OnMonitorUpdate(ui::UIEvent& e) override { OnWindowEvent4(e); }
  void OnFileDrop(ui::FileDropEvent& e) override { OnWindowEvent5(e); }
  void OnDpiChanged(ui::UIEvent& e) override;
  void OnResize(ui::UIEvent& e) override;
  void OnGotFocus(ui::UIEvent& e) override { OnWindowStateChanged(true); }
  void OnLostFocus(ui::UIEvent& e) override { OnWindowStateChanged(false); }
  // Input listener entry: keys go to the key bindings.
  void OnKeyEvent(ui::KeyEvent& e) override;

 protected:
  virtual void OnPreSetup(RuntimeConfig& config) {}
  virtual void OnSelectEntrypoint(std::string& guest_path) {}
  virtual void OnPostSetup() {}
  virtual void OnCreateDialogs(ui::ImGuiDrawer* drawer) {}
  virtual void OnDestroyDialogs() {}
  virtual void OnConfigurePaths(PathConfig& config) {}
  // Returns the configuration to use now, or leaves it empty and calls resume later.
  virtual void ResolvePathConfig(std::optional<PathConfig>& out, const PathConfig& current,
                                 std::function<void(PathConfig)> resume);
  virtual void OnSetupOverlayFonts(ImFontAtlas* atlas) {}
  virtual void OnSetupOverlayStyle(ImGuiStyle& imgui_style, ui::Style& style) {}
  virtual void OnLoggingReady() {}
  virtual void OnModuleLoaded() {}
  virtual void OnPreLaunch() {}
  virtual void OnBeforeTitleResume(system::XThread* thread) {}
  virtual void OnTitleExited(system::XThread* thread) {}
  virtual std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer();
  virtual void OnWindowSizeChanged(uint32_t width, uint32_t height) {}
  virtual void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) {}
  virtual bool OnWindowRequest(ui::UIEvent& e) { return true; }
  virtual void OnWindowStateChanged(bool focused) {}
  virtual void OnWindowScaleChanged(float scale) {}
  virtual void OnWindowEvent4(ui::UIEvent& e) {}
  virtual void OnWindowEvent5(ui::FileDropEvent& e) {}
  virtual std::unique_ptr<ui::AchievementsOverlayDialog> CreateAchievementsOverlay();
  virtual std::unique_ptr<ui::AchievementNotificationDialog> CreateAchievementToast();
  virtual bool SetupEnvironment();
  virtual bool ConstructRuntime(const PathConfig& config);
  virtual bool SetupPresentation();
  virtual void LaunchModule();

  // Ends the process at once (no destructors, no atexit handlers).
  [[noreturn]] virtual void HardExit(int code);

  const PPCImageInfo& image_info() const { return image_info_; }
  RuntimeConfig& runtime_config() { return runtime_config_; }

 private:
  std::function<void(PathConfig)> MakeResumeCallback();
  void SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* immediate_drawer);
  void LaunchStep();
  void ToggleDebugOverlay();
  void ToggleConsole();
  void ToggleSettings();
  void ToggleAchievements();
  void NoteOverlays();

  PPCImageInfo image_info_;
  PathConfig path_config_;
  RuntimeConfig runtime_config_;
  std::filesystem::path game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  std::thread title_watch_thread_;
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_capture_sink_;
  std::unique_ptr<ui::DebugOverlayDialog> debug_overlay_;
  std::unique_ptr<ui::ConsoleDialog> console_;
  std::unique_ptr<ui::SettingsDialog> settings_dialog_;
  std::unique_ptr<ui::AchievementsOverlayDialog> achievements_overlay_;
  // What the game-input predicate reads, published by the UI thread: any of the four above open, and whether
  // ImGui wanted the keyboard in its last frame.
  std::atomic<bool> overlay_open_{false};
  std::atomic<bool> overlay_wants_keyboard_{false};
  std::shared_ptr<ui::AchievementNotificationDialog> achievement_toast_;
  uint64_t achievement_callback_id_ = 0;
  ui::FrameStatsProvider frame_stats_provider_;
  std::filesystem::path config_file_path_;
};

}  // namespace ziv
