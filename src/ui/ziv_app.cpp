/*
 * Brings up the application, runs one title and takes everything down again. OnInitialize reads
 * settings and starts logging, makes the window and overlays, builds the runtime and posts the
 * launch to the message loop; a watcher thread then waits for the title's main thread and asks the
 * loop to quit. If ResolvePathConfig gives no paths yet, the resume callback does the last two
 * steps later. OnDestroy takes things apart from the overlays down to the runtime, while OnClosing
 * terminates the title and ends the process directly.
 */
#include "ui/ziv_app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "audio/audio_system.h"
#include "audio/sdl/sdl_audio_system.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "filesystem/filesystem.h"
#include "input/input_system.h"
#include "kernel/kernel_init.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "runtime/graphics_system.h"
#include "runtime/log_config.h"
#include "runtime/runtime_settings.h"
#include "ui/achievement_dialogs.h"
#include "ui/console_dialog.h"
#include "ui/debug_overlay_dialog.h"
#include "ui/imgui_drawer.h"
#include "ui/immediate_drawer.h"
#include "ui/key_binds.h"
#include "ui/message_box.h"
#include "ui/presenter.h"
#include "ui/settings_dialog.h"
#include "ui/window.h"
#include "ui/windowed_app_context.h"

#include <imgui.h>

// Read in SetupPresentation, before OnPreSetup, which may still change the name or supply a
// graphics system that makes the plugin unnecessary.
ZIV_DEFINE_FLAG_STRING(gpu_plugin, "", "GPU",
                       "GPU emulation plugin to load at startup (e.g. 'xenos'); empty disables GPU emulation")
    .lifecycle(ziv::cvar::Lifecycle::kLive);

namespace ziv {
namespace {

// The names SetupOverlays registers the overlay keys under; OnDestroy unregisters them by the same
// names.
constexpr const char* kBindDebugOverlay = "bind_debug_overlay";
constexpr const char* kBindConsole = "bind_console";
constexpr const char* kBindSettings = "bind_settings";
constexpr const char* kBindAchievements = "bind_achievements";

// The window the "fullscreen" setting switches; the change callable outlives any one application.
std::atomic<ui::Window*> g_fullscreen_window{nullptr};

// The not-found answers of a status query: the thing is simply absent.
bool IsNotFound(const std::error_code& ec) {
  // Other errors, such as a denied permission, leave open whether the path exists and must not
  // count as absence.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// Status of a path, following links. Nothing: it does not exist. An error other than not-found is returned.
std::optional<std::filesystem::file_status> StatusOf(const std::filesystem::path& path, std::error_code& error) {
  // The caller's error is written only on a real failure, so it must be clear before the call. An
  // empty result alone does not tell "absent" from "could not look".
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) {
    if (!IsNotFound(ec)) error = ec;
    return std::nullopt;
  }
  // Absence can also arrive as a file type with no error code.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return status;
}

}  // namespace

// The exit code of a start-up that failed, also when it fails late (from the message loop).
constexpr int kExitStartupFailed = 1;

// Start-up failures the user has to act on: logged where they happen, then shown.
#define ZIV_FAIL_WITH_BOX(text_expression)                         \
  do {                                                             \
    const std::string ziv_text_ = (text_expression);               \
    ZIV_ERROR(log::core(), "{}", ziv_text_);                       \
    ShowSimpleMessageBox(SimpleMessageBoxType::kError, ziv_text_); \
  } while (0)

namespace {

}  // namespace

// Does no start-up work; that waits for OnInitialize, which can report failure. The last argument
// is unused.
ZiVApp::ZiVApp(ui::WindowedAppContext& app_context, std::string_view name, const PPCImageInfo& image_info,
               std::string_view)
    : WindowedApp(app_context, name), image_info_(image_info) {}

ZiVApp::~ZiVApp() {
  // A run that ended without OnDestroy (the title terminated by closing the window) still has the input system's
  // keyboard and mouse listening to the window, which goes before the runtime that owns them.
  if (window_ && runtime_ && runtime_->input_system()) runtime_->input_system()->AttachWindow(nullptr);
  // Clears the shared pointer only if it still names this window, so a window stored by another
  // application stays. compare_exchange needs a variable it can overwrite, hence the local copy.
  ui::Window* mine = window_.get();
  g_fullscreen_window.compare_exchange_strong(mine, nullptr);
}

bool ZiVApp::OnInitialize() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  std::optional<PathConfig> resolved;
  ResolvePathConfig(resolved, path_config_, MakeResumeCallback());
  // Missing paths are not a failure: the message loop starts, and the resume callback builds and
  // launches the runtime later.
  if (!resolved) return true;
  if (!ConstructRuntime(*resolved)) return false;
  LaunchModule();
  return true;
}

void ZiVApp::ResolvePathConfig(std::optional<PathConfig>& out, const PathConfig& current,
                               std::function<void(PathConfig)>) {
  // This implementation answers at once, so it has no use for the callback.
  out = current;
}

std::function<void(PathConfig)> ZiVApp::MakeResumeCallback() {
  // Captures this, so it must not be called once the application is gone. OnInitialize has
  // returned by then, so a failure is reported through the exit code of the loop.
  return [this](PathConfig config) {
    if (shutting_down_.load()) return;
    if (ConstructRuntime(config)) {
      LaunchModule();
    } else {
      app_context().QuitFromUIThread(kExitStartupFailed);
    }
  };
}

// ---- Environment ----

bool ZiVApp::SetupEnvironment() {
  const std::filesystem::path exe_folder = filesystem::GetExecutableFolder();
  PathConfig config;
  // An empty flag means "not given". User data and cache then get defaults, and the cache default
  // lies inside the user folder: with user data at /u and no cache flag, the cache is /u/cache.
  const std::string& game = FLAGS_game_data_root_storage_();
  const std::string& user = FLAGS_user_data_root_storage_();
  const std::string& update = FLAGS_update_data_root_storage_();
  const std::string& cache = FLAGS_cache_root_storage_();
  const std::string& metadata = FLAGS_metadata_root_storage_();
  if (!game.empty()) config.game_data_root = std::filesystem::path(game);
  config.user_data_root = !user.empty() ? std::filesystem::path(user) : filesystem::GetUserFolder() / name_;
  if (!update.empty()) config.update_data_root = std::filesystem::path(update);
  config.cache_root = !cache.empty() ? std::filesystem::path(cache) : config.user_data_root / "cache";
  if (!metadata.empty()) config.metadata_root = std::filesystem::path(metadata);
  config.config_file_path = exe_folder / (name_ + ".toml");

  // The hook may change any path, so the members are filled after it. The defaults are already
  // worked out by now: changing user_data_root here does not move cache_root.
  OnConfigurePaths(config);

  game_data_root_ = config.game_data_root;
  user_data_root_ = config.user_data_root;
  update_data_root_ = config.update_data_root;
  cache_root_ = config.cache_root;
  metadata_root_ = config.metadata_root;
  config_file_path_ = config.config_file_path;
  path_config_ = std::move(config);

  std::error_code error;
  bool config_exists = StatusOf(config_file_path_, error).has_value();
  if (error) {
    // The file may be there but cannot be looked at: going on without it would run with other settings.
    ZIV_FAIL_WITH_BOX(fmt::format("Cannot check the configuration file {}: {}", config_file_path_.string(),
                            error.message()));
    return false;
  }
  // Loaded before the log flags are read below, so that the file can set them. A missing file is
  // no error.
  if (config_exists) cvar::LoadConfig(config_file_path_);

  std::string level = FLAGS_log_level_storage_();
  // Verbose replaces just the level "info"; another level, such as "warn", stays as chosen.
  if (FLAGS_log_verbose && level == "info") level = "trace";
  const std::string& log_file = FLAGS_log_file_storage_();
  auto categories = ParseCategoryLevelsFromConfig(config_file_path_);
  LogConfig log_config = BuildLogConfig(log_file.empty() ? nullptr : log_file.c_str(), level, std::move(categories));
  // Without a log file, the log goes by application name and a "logs" folder beside the
  // executable.
  if (log_file.empty()) {
    log_config.app_name = name_;
    log_config.log_folder = (exe_folder / "logs").string();
  }
  InitLogging(log_config);
  RegisterLogLevelCallback();

  // Kept as a member because ToggleConsole passes it to each console it makes; it is attached from
  // here on, whether or not a console is open.
  log_capture_sink_ = std::make_shared<LogCaptureSink>();
  log_capture_sink_->set_pattern(kLogPattern);
  AddSink(log_capture_sink_);
  OnLoggingReady();

  error.clear();
  // The file was loaded before logging was set up, so it is reported here.
  if (StatusOf(config_file_path_, error)) {
    ZIV_DEBUG(log::core(), "Loaded config: {}", config_file_path_.filename().string());
  }
  ZIV_DEBUG(log::core(), "{} starting", name_);
  if (!game_data_root_.empty()) ZIV_DEBUG(log::core(), "  Game directory: {}", game_data_root_.string());
  if (!user_data_root_.empty()) ZIV_DEBUG(log::core(), "  User data:      {}", user_data_root_.string());
  if (!update_data_root_.empty()) ZIV_DEBUG(log::core(), "  Update data:    {}", update_data_root_.string());
  ZIV_DEBUG(log::core(), "  Cache root:     {}", cache_root_.string());
  if (!metadata_root_.empty()) ZIV_DEBUG(log::core(), "  Metadata root:  {}", metadata_root_.string());
  return true;
}

// ---- Presentation ----

bool ZiVApp::SetupPresentation() {
  runtime_config_.gpu_plugin_name = FLAGS_gpu_plugin_storage_();
  runtime_config_.audio_system_factory = [](runtime::FunctionDispatcher* dispatcher) {
    return audio::sdl::SDLAudioSystem::Create(dispatcher);
  };
  runtime_config_.input_system_factory = [](bool no_host_drivers) {
    return input::CreateDefaultInputSystem(no_host_drivers);
  };
  runtime_config_.kernel_initializer = &kernel::InitializeKernel;

  // Runs after the defaults are filled in, so it can replace the factories, the plugin name or the
  // graphics system.
  OnPreSetup(runtime_config_);

  // A graphics system set by the hook wins over the plugin. With neither, graphics stays null and
  // start-up goes on without one.
  if (!runtime_config_.graphics_system && !runtime_config_.gpu_plugin_name.empty()) {
    runtime_config_.graphics_system = system::LoadGpuPlugin(runtime_config_.gpu_plugin_name, "any");
    if (!runtime_config_.graphics_system) {
      ZIV_FAIL_WITH_BOX(fmt::format("Failed to load GPU plugin '{}'. See log for details.", runtime_config_.gpu_plugin_name));
      return false;
    }
  }
  // A borrowed pointer: runtime_config_ keeps ownership until ConstructRuntime hands the
  // configuration to the runtime.
  system::IGraphicsSystem* graphics = runtime_config_.graphics_system.get();
  if (graphics) {
    uint32_t result = graphics->SetupPresentation(&app_context());
    if (status::Failed(result)) {
      ZIV_ERROR(log::core(), "Graphics presentation setup failed: {:08X}", result);
      return false;
    }
  }

  window_ = ui::Window::Create(app_context(), name_, 1280, 720);
  if (!window_) {
    ZIV_ERROR(log::core(), "Failed to create window");
    return false;
  }
  window_->SetTitle(name_ + " " + std::string(kWindowTitleSuffix));
  // Added before Open, so that this object hears the opening and the first size.
  window_->AddListener(this);
  // Listeners with an order above 0 get keys before the bindings do and can keep them by marking
  // the event handled.
  window_->AddInputListener(this, 0);
  // Set before Open, which takes the first state from this flag.
  if (FLAGS_fullscreen) window_->SetFullscreen(true);
  g_fullscreen_window.store(window_.get());
  // The static makes the registration happen once per process, however many applications are made.
  // The callback therefore captures nothing and finds the window through g_fullscreen_window,
  // which may be null.
  static const bool fullscreen_callback_registered = cvar::RegisterChangeCallback(
      "fullscreen", [](std::string_view, std::string_view value) {
        if (ui::Window* window = g_fullscreen_window.load()) {
          // Exactly these three spellings switch fullscreen on; any other text switches it off.
          window->SetFullscreen(value == "1" || value == "yes" || value == "true");
        }
      });
  (void)fullscreen_callback_registered;
  window_->Open();

  if (!graphics) {
    immediate_drawer_ = CreateImmediateDrawer();
    // Without a drawer there are no overlays, and their keys are not bound either.
    if (immediate_drawer_) SetupOverlays(nullptr, immediate_drawer_.get());
  } else if (ui::Presenter* presenter = graphics->GetPresenter()) {
    if (ui::GraphicsProvider* provider = graphics->GetProvider()) {
      immediate_drawer_ = provider->CreateImmediateDrawer();
      if (immediate_drawer_) {
        immediate_drawer_->SetPresenter(presenter);
        SetupOverlays(presenter, immediate_drawer_.get());
      }
    }
    // Attached even when no drawer could be made, so the title's picture does not depend on the
    // overlays.
    window_->SetPresenter(presenter);
  }
  return true;
}

std::unique_ptr<ui::ImmediateDrawer> ZiVApp::CreateImmediateDrawer() { return nullptr; }

void ZiVApp::SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* immediate_drawer) {
  imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(
      window_.get(), 64, [this](ImFontAtlas* atlas) { OnSetupOverlayFonts(atlas); },
      [this](ImGuiStyle& imgui_style, ui::Style& style) { OnSetupOverlayStyle(imgui_style, style); });
  imgui_drawer_->SetPresenter(presenter);
  imgui_drawer_->SetImmediateDrawer(immediate_drawer);
  // IsGameInputActive reads this cell. The drawer gets its address, so it must not outlive this
  // object.
  imgui_drawer_->SetKeyboardCaptureCell(&overlay_wants_keyboard_);
  // The toggles pass imgui_drawer_ on unchecked; binding their keys here, after it is made, means
  // a key press finds it in place.
  ui::RegisterBind(kBindDebugOverlay, "F3", "Toggle debug overlay", [this] { ToggleDebugOverlay(); });
  ui::RegisterBind(kBindConsole, "Backtick", "Toggle console overlay", [this] { ToggleConsole(); });
  ui::RegisterBind(kBindSettings, "F4", "Toggle settings overlay", [this] { ToggleSettings(); });
  ui::RegisterBind(kBindAchievements, "F7", "Toggle achievements overlay", [this] { ToggleAchievements(); });
  OnCreateDialogs(imgui_drawer_.get());
}

void ZiVApp::ToggleDebugOverlay() {
  // The dialog's existence is its open state: a toggle destroys or makes it, and NoteOverlays then
  // publishes the result.
  if (debug_overlay_) {
    debug_overlay_.reset();
  } else {
    debug_overlay_ = std::make_unique<ui::DebugOverlayDialog>(imgui_drawer_.get(), frame_stats_provider_);
  }
  NoteOverlays();
}

void ZiVApp::ToggleConsole() {
  if (console_) {
    console_.reset();
  } else {
    console_ = std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_capture_sink_);
  }
  NoteOverlays();
}

void ZiVApp::ToggleSettings() {
  if (settings_dialog_) {
    settings_dialog_.reset();
  } else {
    settings_dialog_ = std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), config_file_path_);
  }
  NoteOverlays();
}

void ZiVApp::ToggleAchievements() {
  if (achievements_overlay_) {
    achievements_overlay_.reset();
  } else {
    // May stay null while the runtime or its kernel state is missing; the key press then opens
    // nothing.
    achievements_overlay_ = CreateAchievementsOverlay();
  }
  NoteOverlays();
}

bool ZiVApp::IsGameInputActive() const {
  // The game loses input only when an overlay is open and the keyboard is wanted. With no overlay
  // open, a value left in the keyboard flag has no effect.
  return !overlay_open_.load(std::memory_order_relaxed) || !overlay_wants_keyboard_.load(std::memory_order_relaxed);
}

void ZiVApp::NoteOverlays() {
  const bool open = debug_overlay_ || console_ || settings_dialog_ || achievements_overlay_;
  // Atomic so that the input system's callback can read it from another thread. Relaxed order is
  // enough, since no other data is published through the flag.
  overlay_open_.store(open, std::memory_order_relaxed);
}

void ZiVApp::SetFrameStatsProvider(ui::FrameStatsProvider provider) {
  // Kept for overlays opened later; one that is already open gets it at once.
  frame_stats_provider_ = std::move(provider);
  if (debug_overlay_) debug_overlay_->SetFrameStatsProvider(frame_stats_provider_);
}

std::unique_ptr<ui::AchievementsOverlayDialog> ZiVApp::CreateAchievementsOverlay() {
  // The dialog takes pointers to all of these, so none may be missing and it has to go before
  // them.
  if (!runtime_ || !runtime_->kernel_state() || !imgui_drawer_ || !immediate_drawer_) return nullptr;
  return std::make_unique<ui::AchievementsOverlayDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get(),
                                                         runtime_->kernel_state()->achievement_manager());
}

std::unique_ptr<ui::AchievementNotificationDialog> ZiVApp::CreateAchievementToast() {
  if (!imgui_drawer_ || !immediate_drawer_ || !runtime_) return nullptr;
  return std::make_unique<ui::AchievementToastDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get());
}

// ---- Runtime ----

std::filesystem::path ZiVApp::EntryHostPath(const std::filesystem::path& game_data_root, std::string_view guest_path) {
  std::string relative;
  // Both prefixes stand for the game folder: "game:\a\b.xex" and "d:\a\b.xex" both give a/b.xex
  // under game_data_root. A path without a prefix is taken as relative to that folder.
  if (guest_path.size() > 5 && guest_path.substr(0, 6) == "game:\\") {
    relative = std::string(guest_path.substr(6));
  } else if (guest_path.size() > 2 && guest_path.substr(0, 3) == "d:\\") {
    relative = std::string(guest_path.substr(3));
  } else if (guest_path.size() > 2) {
    relative = std::string(guest_path);
  }
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return game_data_root / relative;
}

bool ZiVApp::ConstructRuntime(const PathConfig& config) {
  if (config.game_data_root.empty()) {
    ZIV_FAIL_WITH_BOX("--game_data_root was not provided.");
    return false;
  }
  std::error_code error;
  auto game_status = StatusOf(config.game_data_root, error);
  if (error) {
    ZIV_FAIL_WITH_BOX(fmt::format("Cannot check the game folder {}: {}", config.game_data_root.string(), error.message()));
    return false;
  }
  // "does not exist" only for what is not there; a path that is there says what is wrong with it.
  if (!game_status) {
    ZIV_FAIL_WITH_BOX(fmt::format("--game_data_root does not exist: {}", config.game_data_root.string()));
    return false;
  }
  if (game_status->type() != std::filesystem::file_type::directory) {
    ZIV_FAIL_WITH_BOX(fmt::format("--game_data_root is not a folder: {}", config.game_data_root.string()));
    return false;
  }
  // Status alone does not show that the folder is usable: listing it needs the read right, and
  // reaching the files in it the search right.
  if (::access(config.game_data_root.c_str(), R_OK | X_OK) != 0) {
    ZIV_FAIL_WITH_BOX(fmt::format("--game_data_root cannot be read: {}: {}", config.game_data_root.string(),
                                  std::strerror(errno)));
    return false;
  }

  // Paths from the resume callback may differ from those of SetupEnvironment, so the members are
  // taken over again, once the checks have passed.
  game_data_root_ = config.game_data_root;
  user_data_root_ = config.user_data_root;
  update_data_root_ = config.update_data_root;
  cache_root_ = config.cache_root;
  metadata_root_ = config.metadata_root;

  // Assigning alone would build the new runtime while the old one still exists; resetting first
  // keeps the two apart.
  runtime_.reset();
  runtime_ = std::make_unique<Runtime>(game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_);
  // Context, window and drawer are set ahead of Setup, so they are in place when it runs.
  runtime_->set_app_context(&app_context());
  if (window_) runtime_->set_display_window(window_.get());
  if (imgui_drawer_) runtime_->set_imgui_drawer(imgui_drawer_.get());

  // Hands over the configuration, with the factories and the graphics system in it.
  uint32_t result = runtime_->Setup(image_info_, std::move(runtime_config_));
  if (status::Failed(result)) {
    ZIV_ERROR(log::core(), "Runtime setup failed: {:08X}", result);
    return false;
  }
  if (window_ && runtime_->input_system()) runtime_->input_system()->AttachWindow(window_.get());
  // The image descriptor of this program carries no kernel-state callback and no guest heap request.
  if (imgui_drawer_ && runtime_->input_system()) {
    // Lets open overlays keep input from the game. Without an overlay drawer no callback is
    // needed.
    runtime_->input_system()->SetActiveCallback([this] { return IsGameInputActive(); });
  }

  std::string guest_path(kDefaultEntryPath);
  // The hook may replace the default guest path.
  OnSelectEntrypoint(guest_path);
  // The host path serves the existence check and its messages; the loader is given the guest path.
  std::filesystem::path host_path = EntryHostPath(game_data_root_, guest_path);
  error.clear();
  auto entry_status = StatusOf(host_path, error);
  if (error) {
    ZIV_FAIL_WITH_BOX(fmt::format("Cannot check the entry image {}: {}", host_path.string(), error.message()));
    return false;
  }
  // Whatever stands under the image's name goes to the loader, which says what is wrong with it (a folder, a FIFO,
  // a file that cannot be opened and why): only a missing image is "not found".
  if (entry_status) {
    result = runtime_->LoadXexImage(guest_path);
    if (status::Failed(result)) {
      ZIV_FAIL_WITH_BOX(fmt::format("Failed to load XEX ({}): {:08X}", guest_path, result));
      return false;
    }
    OnModuleLoaded();
    OnPostSetup();
    return true;
  }
  ZIV_FAIL_WITH_BOX(fmt::format("Entrypoint XEX not found: {}", host_path.string()));
  return false;
}

void ZiVApp::LaunchModule() {
  // Deferred even on the UI thread, so the launch runs from the message loop after OnInitialize
  // has returned.
  app_context().CallInUIThreadDeferred([this] { LaunchStep(); });
}

void ZiVApp::LaunchStep() {
  if (!achievement_toast_) achievement_toast_ = std::shared_ptr<ui::AchievementNotificationDialog>(CreateAchievementToast());
  // An id of 0 means "not registered", so a repeated launch step does not register a second
  // callback.
  if (achievement_toast_ && achievement_callback_id_ == 0 && runtime_ && runtime_->kernel_state()) {
    // The callback does not keep the toast alive: after OnDestroy has dropped it, lock gives null
    // and the event is ignored.
    std::weak_ptr<ui::AchievementNotificationDialog> weak = achievement_toast_;
    achievement_callback_id_ = runtime_->kernel_state()->achievement_manager()->RegisterNotificationCallback(
        [weak](const system::AchievementEvent& event) {
          if (auto toast = weak.lock()) toast->OnAchievementUnlocked(event);
        });
  }
  OnPreLaunch();
  system::object_ref<system::XThread> thread = runtime_ ? runtime_->PrepareModuleLaunch()
                                                        : system::object_ref<system::XThread>();
  if (!thread) {
    ZIV_ERROR(log::core(), "Failed to launch module");
    // OnInitialize has already returned, so the failure has to end the loop with its own exit
    // code.
    app_context().QuitFromUIThread(kExitStartupFailed);
    return;
  }
  if (runtime_->graphics_system() && !runtime_->cache_root().empty()) {
    uint32_t title_id = runtime_->kernel_state()->title_id();
    // Shader storage is kept per title, so it is skipped when the image gives no title id. This
    // happens before the thread is resumed.
    if (title_id != 0) {
      ZIV_INFO(log::core(), "Initializing shader storage for title {:08X}...", title_id);
      runtime_->graphics_system()->InitializeShaderStorage(runtime_->cache_root(), title_id, true);
    }
  }
  OnBeforeTitleResume(thread.get());
  thread->Resume();
  // release passes the thread's reference to the watcher, which gives it back with Release as its
  // last step.
  title_watch_thread_ = std::thread([this, main_thread = thread.release()] {
    main_thread->Wait(0, 0, false, nullptr);
    OnTitleExited(main_thread);
    ZIV_INFO(log::core(), "Execution complete");
    // During a shutdown OnClosing ends the process itself, so no quit is posted.
    if (!shutting_down_.load()) {
      // QuitFromUIThread insists on the UI thread, so the call is queued there; a title that ends
      // by itself gives exit code 0.
      app_context().CallInUIThread([this] { app_context().QuitFromUIThread(); });
    }
    main_thread->Release();
  });
}

void ZiVApp::OnClosing(ui::UIEvent& e) {
  ZIV_INFO(log::core(), "Window closing, shutting down...");
  // Set before the title is terminated: its end wakes the watcher, which would otherwise post a
  // quit.
  shutting_down_.store(true);
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  ZIV_INFO(log::core(), "Title terminated; hard-exiting process.");
  // _exit flushes no buffers, so the log has to be written out first.
  FlushLogging();
  HardExit(0);
}

// Ends the process at once: no static destructors, no atexit handlers and no joining of threads.
void ZiVApp::HardExit(int code) { _exit(code); }

// ---- Window events ----

void ZiVApp::OnDpiChanged(ui::UIEvent& e) {
  if (!window_) return;
  uint32_t dpi = window_->GetDpi();
  if (dpi == 0) dpi = ui::Window::GetBaseDpi();
  // A scale factor: 144 DPI gives 1.5, and an unknown DPI counts as the base and gives 1.
  OnWindowScaleChanged(float(dpi) / float(ui::Window::GetBaseDpi()));
}

void ZiVApp::OnResize(ui::UIEvent& e) {
  if (!window_) return;
  uint32_t width = window_->GetActualPhysicalWidth();
  uint32_t height = window_->GetActualPhysicalHeight();
  OnWindowPixelSizeChanged(width, height);
  uint32_t dpi = window_->GetDpi();
  if (dpi == 0) dpi = ui::Window::GetBaseDpi();
  const uint32_t base = ui::Window::GetBaseDpi();
  // Converts to base-DPI units, rounding up so that a partial unit still counts: 1280 pixels at
  // 144 DPI are 853.33 units, passed on as 854. A window that is not open gives 0.
  OnWindowSizeChanged((width * base + dpi - 1) / dpi, (height * base + dpi - 1) / dpi);
}

// Passes key presses that no earlier listener has handled to the registered bindings, which
// include the overlay toggles.
void ZiVApp::OnKeyEvent(ui::KeyEvent& e) { ui::ProcessKeyEvent(e); }

// ---- Shut-down ----

void ZiVApp::OnDestroy() {
  OnDestroyDialogs();
  // The bound actions capture this and use the drawers, so they go before either is taken down.
  ui::UnregisterBind(kBindDebugOverlay);
  ui::UnregisterBind(kBindConsole);
  ui::UnregisterBind(kBindSettings);
  ui::UnregisterBind(kBindAchievements);
  if (achievement_callback_id_) {
    // The manager belongs to the runtime's kernel state, so the callback is removed while that
    // still exists.
    if (runtime_ && runtime_->kernel_state()) {
      runtime_->kernel_state()->achievement_manager()->UnregisterCallback(achievement_callback_id_);
    }
    achievement_callback_id_ = 0;
  }
  // The dialogs were given pointers to the drawers and the runtime, so they are destroyed ahead of
  // both.
  achievement_toast_.reset();
  achievements_overlay_.reset();
  settings_dialog_.reset();
  console_.reset();
  debug_overlay_.reset();
  NoteOverlays();
  if (imgui_drawer_) {
    // The overlay drawer lets go of the immediate drawer before that is destroyed below.
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    imgui_drawer_.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    immediate_drawer_.reset();
  }
  if (runtime_) {
    runtime_->set_display_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  // The window lets go of its presenter while the runtime, which took over the graphics system,
  // still exists.
  if (window_) window_->SetPresenter(nullptr);
  // Waits until the title's main thread has ended and the watcher has released it, which must come
  // before the runtime goes. Destroying a thread that is still joinable would also terminate the
  // process.
  if (title_watch_thread_.joinable()) title_watch_thread_.join();
  if (window_) {
    // The input system's keyboard and mouse listen to the window: they let go of it before it goes.
    if (runtime_ && runtime_->input_system()) runtime_->input_system()->AttachWindow(nullptr);
    window_->RemoveInputListener(this);
    window_->RemoveListener(this);
    ui::Window* mine = window_.get();
    g_fullscreen_window.compare_exchange_strong(mine, nullptr);
    window_.reset();
  }
  // Goes last, once the window, the overlays and the watcher have let go of it.
  runtime_.reset();
}

}  // namespace ziv
