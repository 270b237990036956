/*
 * Sets up the framework for this game stage by stage and releases what it added at the end.
 * OnConfigurePaths stores the path of the graphics preferences file that OnPreSetup hands on, so
 * it has to run first. OnPreSetup picks the audio, input and graphics systems from the settings;
 * OnPostSetup then attaches benchmark input and co-op to the runtime, and OnPreLaunch adds the
 * native menu. The results dialog belongs to this object and is created only in benchmark runs.
 */
#include "aerolith_app.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "audio_out/xaudio2_output.h"
#include "base/logging.h"
#include "benchmark_input_driver.h"
#include "coop_split.h"
#include "cvar/cvar.h"
#include "fatal_error.h"
#include "filesystem/atomic_file.h"
#include "frame_stats.h"
#include "frame_generation_settings.h"
#include "graphics/emulation_factories.h"
#include "graphics/graphics_preferences.h"
#include "graphics/options_hooks.h"
#include "graphics/qel_calls.h"
#include "graphics/qel_menu.h"
#include "graphics/texture_mods/costume_slots.h"
#include "input/input_system.h"
#include "title_benchmark.h"
#include "kx_preset.h"
#include "native_renderer/front_end/native_bridge.h"
#include "port_options.h"
#include "runtime/graphics_system.h"
#include "ui/imgui_drawer.h"
#include "ui/key_binds.h"
#include "ui/window.h"
#include "ui/windowed_app_context.h"

namespace aerolith {
namespace {

// Emulation settings the native path needs, each changed only while nobody has set it.
constexpr std::pair<const char*, const char*> kEmulationDefaults[] = {
    {"render_target_path_d3d12", "rtv"},
    {"depth_float24_convert_in_pixel_shader", "true"},
    {"native_stencil_value_output_d3d12_intel", "true"},
};

}  // namespace

AerolithApp::AerolithApp(ziv::ui::WindowedAppContext& app_context)
    : ZiVApp(app_context, "aerolith", PPCImageConfig, {}) {}

// The mover would post to this application's window: it goes with the application.
AerolithApp::~AerolithApp() { benchmark::SetOffscreenMover({}); }

void AerolithApp::OnPreSetup(ziv::RuntimeConfig& config) {
  if (audio_out::UseXAudio2Output()) {
    config.audio_system_factory = [](ziv::runtime::FunctionDispatcher* dispatcher) {
      return audio_out::CreateXAudio2AudioSystem(dispatcher);
    };
  }
  benchmark::RememberForegroundWindow();
  if (benchmark::IsActive()) {
    // The factory ignores the argument it is called with and passes true every time.
    config.input_system_factory = [](bool) { return ziv::input::CreateDefaultInputSystem(true); };
    ZIV_INFO(ziv::log::core(), "benchmark: game input disabled");
  }
  graphics::InitializeGraphicsSettings(graphics_settings_path_);
  ApplyKxPreset();
  if (FLAGS_kx_lsfg) {
    ZIV_WARN(ziv::log::core(), "kx_lsfg requires a build with KX_LSFG=ON; using normal presentation");
  }
  const std::string renderer = ziv::cvar::Query<std::string>("kx_renderer");
  // Only these two exact names are recognised; any other value, a misspelt one included, ends on
  // the emulation path below.
  const bool native = renderer == "native";
  const bool trace = renderer == "trace";
  NativeApi api = NativeApi::kD3D12;
  std::string error;
  if (!ParseNativeApi(ziv::cvar::Query<std::string>("kx_native_api"), api, error)) FatalError(error);
  if (api == NativeApi::kVulkan && !native) FatalError("kx_native_api=vulkan requires kx_renderer=native");

  for (const auto& [name, value] : kEmulationDefaults) {
    // A value whose source is not the default stays as it is, even if it equals the default. The
    // loop runs for every renderer, not just the native one.
    if (ziv::cvar::GetFlagSource(name) == ziv::cvar::Source::kDefault) ziv::cvar::SetFlagByName(name, value);
  }
  if (native) {
    // Both conditions must hold before vsync is switched off: the limit is 0 and vsync was never
    // set. An explicit vsync=true therefore survives a limit of 0.
    if (ziv::cvar::Query<int>("kx_native_fps_limit") == 0 &&
        ziv::cvar::GetFlagSource("vsync") == ziv::cvar::Source::kDefault) {
      ziv::cvar::SetFlagByName("vsync", "false");
    }
    // The loop takes entries by reference because it changes the registry itself: under the native
    // renderer vsync becomes a setting that needs a restart.
    for (auto& entry : ziv::cvar::GetRegistry()) {
      if (entry.name == "vsync") {
        entry.lifecycle = ziv::cvar::Lifecycle::kRestart;
        break;
      }
    }
    // A graphics system already present in the configuration is kept, here and in the branch
    // below. The native creator also receives the two other creators as function pointers, and it
    // signals failure by leaving the pointer empty.
    if (!config.graphics_system) {
      native::CreateNativeGraphicsSystem(config.graphics_system, &CreateEmulationGraphicsSystem, &CreateAbGraphicsSystem);
      if (!config.graphics_system) FatalError("kx_renderer=native: the native renderer could not be created");
    }
  } else if (!config.graphics_system) {
    if (trace) {
      CreateKxGraphicsSystem(config.graphics_system);
    } else {
      CreateEmulationGraphicsSystem(config.graphics_system);
    }
  }
}

void AerolithApp::OnPostSetup() {
  SetFrameStatsProvider([] { return GetGuestFrameStats(); });
  // Unattended runs (kx_window_offscreen, headless benchmarks) move the shown game window far off-screen, keeping
  // its size and leaving stacking and focus alone; SDL windows are moved on the UI thread, so the move is posted.
  if (window()) {
    // The window is captured by its SDL id, not by pointer, because the posted call may run after
    // the window is gone; SDL_GetWindowFromID then returns null and nothing is moved.
    benchmark::SetOffscreenMover([&context = app_context(), id = window()->sdl_window_id()] {
      context.CallInUIThread([id] {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN)) SDL_SetWindowPosition(window, -32000, -32000);
      });
    });
  }
  // Benchmark input goes first because it sets the flag that MakeCoopDeviceAssignment reads. An
  // assignment made before that would be the plain one, without the second benchmark pad.
  benchmark::InstallBenchmarkInput(runtime());
  coop::Install(runtime());
}

void AerolithApp::OnCreateDialogs(ziv::ui::ImGuiDrawer* drawer) {
  if (!benchmark::IsActive()) return;
  results_dialog_ = benchmark::CreateResultsDialog(drawer, [] { benchmark::ExitProcessNow(0); });
}

void AerolithApp::OnDestroyDialogs() {
  graphics::SynchronizeGraphicsSettings(true);
  results_dialog_.reset();
}

std::filesystem::path GraphicsSettingsPathFor(const std::filesystem::path& config_file_path) {
  if (config_file_path.empty()) return {};
  std::filesystem::path path = config_file_path;
  // Appending keeps the old extension, so "game.toml" gives "game.toml.graphics.toml", and two
  // configuration files that differ only in extension do not share preferences.
  path += ".graphics.toml";
  return path;
}

void AerolithApp::OnConfigurePaths(ziv::PathConfig& config) {
  graphics_settings_path_ = GraphicsSettingsPathFor(config.config_file_path);
}

void DumpImageOnRequest(const uint8_t* membase) {
  const char* path = std::getenv("KX_DUMP_IMAGE");
  // The range written runs from guest address 0x82000000 up to 0x829E0000, which is 10,354,688
  // bytes counted from the base of guest memory.
  if (!path || !*path || !membase) return;
  // A dump that cannot be written is not reported.
  ziv::filesystem::WriteFileAtomic(
      path, std::span<const uint8_t>(membase + AerolithApp::kImageDumpBase, AerolithApp::kImageDumpSize));
}

void AerolithApp::OnModuleLoaded() { DumpImageOnRequest(ziv::Runtime::virtual_membase()); }

void AerolithApp::OnPreLaunch() {
  // In the name and cape operations a negative slot means no custom costume: the name is empty,
  // the cape reads as not shown, and setting it does nothing. The check comes before the
  // conversion to unsigned, which would turn -1 into 4294967295.
  if (ziv::cvar::Query<std::string>("kx_renderer") != "native") return;
  // The graphics screen's costume natives act on the custom costume slots.
  graphics::SetCostumeOperations({
      .selected_slot = [] { return uint32_t(texture_mods::CurrentCustomCostume()); },
      .select_slot = [](int32_t slot) { texture_mods::SetCustomCostume(uint32_t(slot)); },
      .slot_name = [](int32_t slot) { return slot < 0 ? std::string() : texture_mods::CustomCostumeName(uint32_t(slot)); },
      .cape_shown = [](int32_t slot) { return slot >= 0 && texture_mods::IsCostumeCapeShown(uint32_t(slot)); },
      .set_cape_shown = [](int32_t slot, bool shown) {
        if (slot >= 0) texture_mods::SetCostumeCapeShown(uint32_t(slot), shown);
      },
  });
  graphics::InstallNativeQelMenu(runtime());
}

void AerolithApp::OnTitleExited(ziv::system::XThread*) { graphics::ResetGuestPauseState(); }

bool AerolithApp::OnWindowRequest(ziv::ui::UIEvent&) {
  graphics::SynchronizeGraphicsSettings(true);
  return true;
}

void AerolithApp::OnKeyEvent(ziv::ui::KeyEvent& e) {
  // Only a bare F2 toggles co-op. Key repeats are marked handled without a second request, so
  // holding the key toggles once and the repeats do not reach the key bindings. With a modifier,
  // or with session control off, F2 is an ordinary key.
  if (coop::SessionControlEnabled() && e.virtual_key() == ziv::ui::VirtualKey::kF2 && !e.is_shift_pressed() &&
      !e.is_ctrl_pressed() && !e.is_alt_pressed() && !e.is_super_pressed()) {
    if (!e.is_repeat()) coop::RequestCoopToggle();
    e.set_handled(true);
    return;
  }
  ziv::ui::ProcessKeyEvent(e);
}

std::unique_ptr<ziv::ui::WindowedApp> CreateAerolithApp(ziv::ui::WindowedAppContext& app_context) {
  return std::make_unique<AerolithApp>(app_context);
}

ziv::ui::WindowedAppCreator GetAppCreator() { return &CreateAerolithApp; }

}  // namespace aerolith
