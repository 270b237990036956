// The graphics system the runtime presents through. The base here presents only: SDL's renderer with the UI
// drawers on top, and no emulation of the console's GPU. GPU plug-ins are graphics systems registered by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ziv {
class Runtime;
}
namespace ziv::runtime {
class FunctionDispatcher;
}
namespace ziv::ui {
class GraphicsProvider;
class Presenter;
class WindowedAppContext;
}  // namespace ziv::ui

namespace ziv::system {

class KernelState;

class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem();
  // Makes the provider and the presenter for the UI context; a status, failures at 0x40000000 and up.
  virtual uint32_t SetupPresentation(ui::WindowedAppContext* app_context) = 0;
  // Called by the runtime's set-up once guest memory and the kernel state exist: the guest-facing GPU (its
  // registers, ring and interrupts). A status like SetupPresentation's.
  virtual uint32_t SetupGuestGpu(runtime::FunctionDispatcher* dispatcher, KernelState* kernel_state) { return 0; }
  virtual bool HasPresenter() const { return GetPresenter() != nullptr; }
  virtual ui::GraphicsProvider* GetProvider() const = 0;
  virtual ui::Presenter* GetPresenter() const = 0;
  // The guest's graphics interrupt callback (guest function address, 0: none) and its user data.
  virtual void SetInterruptCallback(uint32_t callback, uint32_t user_data) {}
  // The guest's command ring: physical base address and log2 of its size in 8-byte units.
  virtual void InitializeRingBuffer(uint32_t base, uint32_t size_log2) {}
  // Guest physical address the ring's read pointer is written back to (0: none).
  virtual void EnableReadPointerWriteBack(uint32_t address) {}
  // Opens the shader storage of a title under the cache root.
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) = 0;
  virtual void Shutdown() {}
};

class PresentationGraphicsSystem : public IGraphicsSystem {
 public:
  PresentationGraphicsSystem();
  ~PresentationGraphicsSystem() override;

  uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override;
  ui::GraphicsProvider* GetProvider() const override { return provider_.get(); }
  ui::Presenter* GetPresenter() const override { return presenter_.get(); }
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) override;

  // Title of the last shader storage opened (0: none); this system compiles no guest shaders to keep in it.
  uint32_t shader_storage_title_id() const { return shader_storage_title_id_; }

 private:
  std::unique_ptr<ui::GraphicsProvider> provider_;
  std::unique_ptr<ui::Presenter> presenter_;
  uint32_t shader_storage_title_id_ = 0;
};

using GpuPluginFactory = std::function<std::unique_ptr<IGraphicsSystem>(std::string_view api)>;
// Makes a plug-in known under a name; a later registration of the name replaces the earlier.
void RegisterGpuPlugin(std::string name, GpuPluginFactory factory);
// The graphics system of the named plug-in for an API ("any": the plug-in's choice); empty when there is none.
std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view api);

}  // namespace ziv::system
