// The emulation path's graphics system: the guest GPU's register file and register window, the provider, the
// presenter and the command processor, the "GPU VSync" thread that raises the vertical-blank interrupt, and the
// delivery of GPU interrupts to the guest. Abstract: a backend supplies the provider, its name and the command
// processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cvar/flag_definition.h"
#include "graphics/command_processor.h"
#include "graphics/register_file.h"
#include "kernel/xthread.h"
#include "runtime/graphics_system.h"
#include "ui/presenter.h"

ZIV_DECLARE_FLAG_STRING(swap_post_effect);
ZIV_DECLARE_FLAG_BOOL(store_shaders);

namespace ziv::memory {
class Memory;
}

namespace ziv::graphics {

// "fxaa" 1, "fxaa_extreme" or "extreme" 2, anything else 0; case and '-' for '_' do not matter.
SwapPostEffect ParseSwapPostEffect(std::string_view text);

// Guest ticks between vertical blanks: the refresh rate (at least 1 Hz) with vsync, else one per millisecond;
// never 0.
uint64_t VerticalBlankPeriod(uint64_t tick_frequency, float refresh_rate, bool vsync);

class GraphicsSystem : public system::IGraphicsSystem {
 public:
  static constexpr uint32_t kStatusSuccess = 0;
  static constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
  // The guest's view of the register window.
  static constexpr uint32_t kRegisterWindowBase = 0x7FC80000u;

  GraphicsSystem();
  ~GraphicsSystem() override;

  uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override;
  uint32_t SetupGuestGpu(runtime::FunctionDispatcher* dispatcher, system::KernelState* kernel_state) override;
  bool HasPresenter() const override { return presenter_ != nullptr; }
  ui::GraphicsProvider* GetProvider() const override { return provider_.get(); }
  ui::Presenter* GetPresenter() const override { return presenter_.get(); }
  void SetInterruptCallback(uint32_t callback, uint32_t user_data) override;
  void InitializeRingBuffer(uint32_t address, uint32_t size_log2) override;
  void EnableReadPointerWriteBack(uint32_t address) override { EnableReadPointerWriteBack(address, 0); }
  void EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2);
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) override;
  void Shutdown() override;
  virtual std::string GetBackendName() const = 0;
  virtual void ClearCaches();
  virtual void InvalidateGpuMemory();

  // The register window: byte address within it (the low 16 bits select the register).
  uint32_t ReadRegister(uint32_t address);
  void WriteRegister(uint32_t address, uint32_t value);
  // Runs the guest's interrupt routine on the calling thread, moved to guest CPU cpu (-1: CPU 2).
  virtual void DispatchInterruptCallback(uint32_t source, int cpu);
  // Host device loss: fatal, once.
  void OnHostGpuLoss();
  // A backend found its device lost (is_responsible: the loss was not plainly the device's removal).
  virtual void OnHostGpuLossFromAnyThread(bool is_responsible) { OnHostGpuLoss(); }

  // One step of the vertical-blank loop at guest time now: raises every blank whose period has passed since
  // *last and moves *last on by as many periods. Returns how many were raised.
  uint32_t RaiseDueVerticalBlanks(uint64_t now, uint64_t period, uint64_t* last);

  memory::Memory* memory() const { return memory_; }
  RegisterFile* register_file() { return &register_file_; }
  CommandProcessor* command_processor() const { return command_processor_.get(); }
  uint32_t interrupt_callback() const { return uint32_t(interrupt_callback_.load() >> 32); }
  uint32_t interrupt_callback_data() const { return uint32_t(interrupt_callback_.load()); }

 protected:
  virtual std::unique_ptr<ui::GraphicsProvider> CreateProvider(ui::WindowedAppContext* app_context) = 0;
  virtual std::unique_ptr<CommandProcessor> CreateCommandProcessor() = 0;

  // Lets a backend (and tests) use guest memory without a function dispatcher.
  void set_memory(memory::Memory* memory) { memory_ = memory; }
  // Lets tests give a provider without setting up presentation or the guest GPU.
  void set_provider(std::unique_ptr<ui::GraphicsProvider> provider) { provider_ = std::move(provider); }
  system::KernelState* kernel_state() const { return kernel_state_; }

 private:
  void VerticalBlankLoop();

  memory::Memory* memory_ = nullptr;
  runtime::FunctionDispatcher* dispatcher_ = nullptr;
  system::KernelState* kernel_state_ = nullptr;
  ui::WindowedAppContext* app_context_ = nullptr;
  std::unique_ptr<ui::GraphicsProvider> provider_;
  bool provider_for_presentation_ = false;
  // The guest routine (high word) and its argument (low word): set by a guest thread, read by "GPU VSync" and
  // "GPU Commands", so kept together in one atomic word.
  std::atomic<uint64_t> interrupt_callback_{0};
  std::atomic<bool> vsync_worker_running_{false};
  system::object_ref<system::XHostThread> vsync_worker_thread_;
  RegisterFile register_file_;
  std::unique_ptr<CommandProcessor> command_processor_;
  std::unique_ptr<ui::Presenter> presenter_;
  std::atomic<bool> host_gpu_lost_{false};
};

}  // namespace ziv::graphics
