// The runtime object: guest memory, the function dispatcher, the kernel state, the guest's file system, the
// title's image, and the audio, input and graphics systems that the application configures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "filesystem/vfs.h"
#include "kernel/xobject.h"
#include "runtime/status.h"
#include "runtime/system_interfaces.h"

namespace ziv::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace ziv::ui

namespace ziv::audio {
class AudioSystem;
}

namespace ziv::system {
class IGraphicsSystem;
class KernelState;
class XThread;
}  // namespace ziv::system

namespace ziv {

class Runtime;

// What the application hands to Setup besides the image descriptor.
struct RuntimeConfig {
  std::unique_ptr<system::IGraphicsSystem> graphics_system;
  std::string gpu_plugin_name;
  std::function<std::unique_ptr<audio::AudioSystem>(runtime::FunctionDispatcher*)> audio_system_factory;
  // The flag: the input system takes no input from the host's devices.
  std::function<std::unique_ptr<system::IInputSystem>(bool)> input_system_factory;
  std::function<void(Runtime*, system::KernelState*)> kernel_initializer;
  uint64_t reserved = 0;

  RuntimeConfig();
  ~RuntimeConfig();
  RuntimeConfig(RuntimeConfig&&) noexcept;
  RuntimeConfig& operator=(RuntimeConfig&&) noexcept;
};

// The loaded title image.
struct ModuleInfo {
  std::string guest_path;
  uint32_t image_base = 0;
  uint32_t image_size = 0;
  uint32_t entry_point = 0;
  uint32_t default_stack_size = 0;
  uint32_t title_id = 0;
};

class Runtime {
 public:
  static constexpr uint32_t kDefaultMainThreadStackSize = 0x40000;
  // Largest entry image read: more than any image the translated code can describe.
  static constexpr uint64_t kMaxImageFileSize = 256ull << 20;

  explicit Runtime(std::filesystem::path game_data_root = {}, std::filesystem::path user_data_root = {},
                   std::filesystem::path update_data_root = {}, std::filesystem::path cache_root = {},
                   std::filesystem::path metadata_root = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Creates guest memory, fills the indirect-call table from the descriptor's function table, creates the kernel
  // state and the audio and input systems from the configuration's factories, takes over its graphics system and
  // runs its kernel initialiser. A status: failures at 0x40000000 and up.
  uint32_t Setup(const PPCImageInfo& image, RuntimeConfig config);

  // Loads the title image at a guest path (e.g. "game:\default.xex") into guest memory.
  uint32_t LoadXexImage(std::string_view guest_path);
  // The title's main thread, created suspended, or empty when there is no image or no thread could be made.
  system::object_ref<system::XThread> PrepareModuleLaunch();

  memory::Memory& memory() { return *memory_; }
  runtime::FunctionDispatcher& function_dispatcher() { return runtime::FunctionDispatcher::Get(); }
  vfs::VirtualFileSystem& file_system() { return file_system_; }
  const PPCImageInfo& image() const { return image_; }
  const ModuleInfo* module() const { return module_loaded_ ? &module_ : nullptr; }

  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  audio::AudioSystem* audio_system() const { return audio_system_.get(); }
  system::IInputSystem* input_system() const { return input_system_.get(); }
  system::IGraphicsSystem* graphics_system() const { return graphics_system_.get(); }

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  const std::filesystem::path& metadata_root() const { return metadata_root_; }

  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_app_context(ui::WindowedAppContext* context) { app_context_ = context; }
  ui::Window* display_window() const { return display_window_; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }

  // Host address of guest address 0 of the runtime that is set up (null before Setup).
  static uint8_t* virtual_membase();
  // The runtime that is set up, or null.
  static Runtime* current();

 private:
  std::filesystem::path game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_;
  std::unique_ptr<memory::Memory> memory_;
  vfs::VirtualFileSystem file_system_;
  PPCImageInfo image_{};
  std::unique_ptr<system::KernelState> kernel_state_;
  std::unique_ptr<audio::AudioSystem> audio_system_;
  std::unique_ptr<system::IInputSystem> input_system_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
  ModuleInfo module_;
  bool module_loaded_ = false;
  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;
};

}  // namespace ziv
