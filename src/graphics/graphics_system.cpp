/*
 * Ties together the host provider, the presenter, the command processor and the thread that raises
 * vertical blanks. For windowed output SetupPresentation comes before SetupGuestGpu, which
 * otherwise makes a headless provider. Guest register accesses then arrive through a mapped
 * address range, and a new ring write pointer is passed to the command processor. Cache and shader
 * storage work is posted to the command processor's thread, and Shutdown takes the parts down in
 * dependency order.
 */
#include "graphics/graphics_system.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>

#include "base/clock.h"
#include "base/memory.h"
#include "base/threading.h"
#include "cpu/function_dispatcher.h"
#include "graphics/gpu_log.h"
#include "kernel/kernel_state.h"
#include "kernel/video_driver.h"
#include "runtime/runtime_settings.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

ZIV_DEFINE_FLAG_STRING(swap_post_effect, "none", "GPU", "Swap post effect: none, fxaa, fxaa_extreme")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(store_shaders, true, "GPU",
                     "Store shaders persistently and load them when loading games to avoid runtime spikes and freezes "
                     "when playing the game not for the first time.");

namespace ziv::graphics {

SwapPostEffect ParseSwapPostEffect(std::string_view text) {
  std::string name(text);
  // Accepts spellings such as "FXAA-Extreme". The cast matters because tolower is undefined for
  // negative char values.
  for (char& c : name) c = c == '-' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
  if (name == "fxaa") return SwapPostEffect::kFxaa;
  if (name == "fxaa_extreme" || name == "extreme") return SwapPostEffect::kFxaaExtreme;
  return SwapPostEffect::kNone;
}

// At 50,000,000 ticks a second and 60 Hz the period is 833,333 ticks; with vsync off it is a
// millisecond, 50,000 ticks. Rates below 1 count as 1, which avoids dividing by zero.
uint64_t VerticalBlankPeriod(uint64_t tick_frequency, float refresh_rate, bool vsync) {
  uint64_t period = vsync ? uint64_t(double(tick_frequency) / std::max(double(refresh_rate), 1.0))
                          : tick_frequency / 1000;
  // A period of 0 would keep the loop in RaiseDueVerticalBlanks from ever ending.
  return period ? period : 1;
}

GraphicsSystem::GraphicsSystem() = default;

// Stops the threads if the owner did not: both use this object.
GraphicsSystem::~GraphicsSystem() { Shutdown(); }

uint32_t GraphicsSystem::SetupPresentation(ui::WindowedAppContext* app_context) {
  if (presenter_) return kStatusSuccess;
  if (!provider_) {
    provider_ = CreateProvider(app_context);
    if (!provider_) {
      ZIV_ERROR(GpuLog(), "Unable to create graphics provider");
      return kStatusUnsuccessful;
    }
    provider_for_presentation_ = true;
  } else if (!provider_for_presentation_) {
    // A provider made without an app context cannot be turned into a presenting one, so this order
    // is refused. After a failed presenter creation, by contrast, the provider stays and a second
    // call retries just the presenter.
    ZIV_ERROR(GpuLog(), "SetupPresentation called after headless SetupGuestGpu; call order is reversed");
    return kStatusUnsuccessful;
  }
  app_context_ = app_context;
  // The synchronous call means presenter_ is already set, or still null on failure, when it is
  // checked below.
  auto create = [this] { presenter_ = provider_->CreatePresenter([this](bool, bool) { OnHostGpuLoss(); }); };
  if (app_context) {
    app_context->CallInUIThreadSynchronous(create);
  } else {
    create();
  }
  if (!presenter_) {
    ZIV_ERROR(GpuLog(), "Unable to create presenter");
    return kStatusUnsuccessful;
  }
  return kStatusSuccess;
}

uint32_t GraphicsSystem::SetupGuestGpu(runtime::FunctionDispatcher* dispatcher, system::KernelState* kernel_state) {
  dispatcher_ = dispatcher;
  // The dispatcher's memory takes precedence over the kernel state's. With neither, memory_ is
  // left as it was.
  if (dispatcher && dispatcher->memory()) {
    memory_ = dispatcher->memory();
  } else if (kernel_state && kernel_state->memory()) {
    memory_ = kernel_state->memory();
  }
  kernel_state_ = kernel_state;
  if (!provider_) {
    provider_ = CreateProvider(nullptr);
    provider_for_presentation_ = false;
  }

  // On a repeated setup the old processor is stopped before its replacement is created.
  if (command_processor_) command_processor_->Shutdown();
  command_processor_ = CreateCommandProcessor();
  if (!command_processor_ || !command_processor_->Initialize()) {
    ZIV_ERROR(GpuLog(), "Unable to initialize command processor");
    return kStatusUnsuccessful;
  }
  command_processor_->SetDesiredSwapPostEffect(ParseSwapPostEffect(FLAGS_swap_post_effect_storage_()));

  if (memory_) {
    // Covers the 64 KiB whose upper address half matches the window base. The callbacks capture
    // nothing, so the object travels as the context pointer and must outlive the mapping's use.
    memory_->AddVirtualMappedRange(
        kRegisterWindowBase, 0xFFFF0000u, 0xFFFF, this,
        [](void* context, uint32_t address) { return static_cast<GraphicsSystem*>(context)->ReadRegister(address); },
        [](void* context, uint32_t address, uint32_t value) {
          static_cast<GraphicsSystem*>(context)->WriteRegister(address, value);
        });
  }

  // Set before the thread starts, because its loop tests the flag first and would otherwise exit
  // at once.
  vsync_worker_running_.store(true);
  vsync_worker_thread_ = system::object_ref<system::XHostThread>(new system::XHostThread(kernel_state_, 0x20000, 0, [this] {
    VerticalBlankLoop();
    return 0;
  }));
  vsync_worker_thread_->set_name("GPU VSync");
  // If the thread cannot be created, setup still succeeds, but no vertical blanks are raised by
  // it.
  if (vsync_worker_thread_->Create() >= 0x40000000u) {
    vsync_worker_thread_.reset();
    vsync_worker_running_.store(false);
  }
  return kStatusSuccess;
}

uint32_t GraphicsSystem::ReadRegister(uint32_t address) {
  // Turns a byte address into a 32-bit register index: an address ending in 0x3C00 selects 0x0F00.
  const uint32_t index = (address & 0xFFFF) >> 2;
  kernel::X_VIDEO_MODE mode;
  switch (index) {
    case 0x0F00:
      return 0x08100748u;
    case cp_reg::RB_BC_CONTROL:
      return 0x0000200Eu;
    case cp_reg::D1MODE_V_COUNTER:
      kernel::VdQueryVideoMode(&mode);
      // The video mode is stored big-endian for the guest, so its fields are swapped before use.
      // The cap keeps the value within 12 bits.
      return std::min(__builtin_bswap32(mode.display_height), 4095u);
    case cp_reg::D1MODE_VBLANK_VLINE_STATUS:
      // Reports a blank on each read, so guest code polling for one goes on at once.
      return 1;
    case cp_reg::AVIVO_D1MODE_VIEWPORT_SIZE:
      kernel::VdQueryVideoMode(&mode);
      // Width goes in the upper half and height in the lower: 1280 x 720 reads as 0x050002D0.
      return (std::min(__builtin_bswap32(mode.display_width), 4095u) << 16) |
             std::min(__builtin_bswap32(mode.display_height), 4095u);
    default:
      break;
  }
  if (!RegisterFile::GetRegisterInfo(index)) ZIV_DEBUG(GpuLog(), "GPU: Read from unknown register ({:04X})", index);
  return register_file_.values[index];
}

void GraphicsSystem::WriteRegister(uint32_t address, uint32_t value) {
  const uint32_t index = (address & 0xFFFF) >> 2;
  switch (index) {
    case cp_reg::CP_RB_WPTR:
      if (command_processor_) command_processor_->UpdateWritePointer(value);
      break;
    case cp_reg::D1GRPH_PRIMARY_SURFACE_ADDRESS:
      break;
    default:
      ZIV_WARN(GpuLog(), "Unknown GPU register {:04X} write: {:08X}", index, value);
      break;
  }
  // Stored for unknown registers too, so a later read returns what the guest wrote unless
  // ReadRegister answers that index itself.
  register_file_.values[index] = value;
}

void GraphicsSystem::InitializeRingBuffer(uint32_t address, uint32_t size_log2) {
  if (command_processor_) command_processor_->InitializeRingBuffer(address, size_log2);
}

void GraphicsSystem::EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) {
  if (command_processor_) command_processor_->EnableReadPointerWriteBack(address, block_size_log2);
}

void GraphicsSystem::SetInterruptCallback(uint32_t callback, uint32_t user_data) {
  // Both values share one atomic word, so a dispatch on another thread cannot pair a new callback
  // with old user data.
  interrupt_callback_.store(uint64_t(callback) << 32 | user_data);
  ZIV_INFO(GpuLog(), "SetInterruptCallback({:08X}, {:08X})", callback, user_data);
}

void GraphicsSystem::DispatchInterruptCallback(uint32_t source, int cpu) {
  const uint64_t interrupt = interrupt_callback_.load();
  const uint32_t callback = uint32_t(interrupt >> 32);
  if (!callback) return;
  system::XThread* thread = system::XThread::GetCurrentThread();
  // Guest code needs a guest thread's context to run in, so a call from a plain host thread does
  // nothing.
  if (!thread || !dispatcher_) return;
  // A cpu of -1 means no preference and selects processor 2.
  thread->SetActiveCpu(uint8_t(cpu == -1 ? 2 : cpu));
  const uint64_t args[2] = {source, uint32_t(interrupt)};
  dispatcher_->ExecuteInterrupt(thread->context(), callback, args, 2);
}

uint32_t GraphicsSystem::RaiseDueVerticalBlanks(uint64_t now, uint64_t period, uint64_t* last) {
  uint32_t raised = 0;
  // Catches up after a delay: with period 100, last 1000 and now 1250 it raises two blanks and
  // leaves last at 1200, so the remaining 50 ticks count towards the next. The subtraction is
  // unsigned, so now must not be earlier than last.
  while (now - *last >= period) {
    if (command_processor_) command_processor_->IncrementProgressCounter();
    DispatchInterruptCallback(0, 2);
    *last += period;
    ++raised;
  }
  return raised;
}

void GraphicsSystem::VerticalBlankLoop() {
  kernel::X_VIDEO_MODE mode;
  kernel::VdQueryVideoMode(&mode);
  // The rate is a big-endian float: its bits are swapped as an integer first, then reinterpreted.
  const float refresh_rate = std::bit_cast<float>(__builtin_bswap32(mode.refresh_rate));
  const uint64_t frequency = chrono::Clock::guest_tick_frequency();
  uint64_t last = chrono::Clock::QueryGuestTickCount();
  while (vsync_worker_running_.load()) {
    // Recomputed on each pass so that a change of the vsync setting takes effect while running.
    // The refresh rate is read once, before the loop.
    const uint64_t period = VerticalBlankPeriod(frequency, refresh_rate, FLAGS_vsync);
    RaiseDueVerticalBlanks(chrono::Clock::QueryGuestTickCount(), period, &last);
    thread::Sleep(1000);
  }
}

void GraphicsSystem::InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                                             bool blocking) {
  if (!FLAGS_store_shaders || !command_processor_) return;
  CommandProcessor* processor = command_processor_.get();
  if (blocking) {
    auto fence = thread::Event::CreateManualResetEvent(false);
    thread::Event* signal = fence.get();
    // The path and title are captured by value because the work runs on another thread. The raw
    // event pointer stays valid since this function waits before releasing the fence.
    processor->CallInThread([processor, cache_root, title_id, signal] {
      processor->InitializeShaderStorage(cache_root, title_id, true);
      signal->Set();
    });
    fence->Wait();
  } else {
    processor->CallInThread(
        [processor, cache_root, title_id] { processor->InitializeShaderStorage(cache_root, title_id, false); });
  }
}

void GraphicsSystem::ClearCaches() {
  if (CommandProcessor* processor = command_processor_.get()) {
    // Posted instead of called directly, so the caches are cleared on the thread that uses them;
    // this function does not wait for it.
    processor->CallInThread([processor] { processor->ClearCaches(); });
  }
}

void GraphicsSystem::InvalidateGpuMemory() {
  if (CommandProcessor* processor = command_processor_.get()) {
    processor->CallInThread([processor] { processor->InvalidateGpuMemory(); });
  }
}

void GraphicsSystem::Shutdown() {
  // "GPU VSync" counts every blank on the command processor: it ends before the processor goes.
  vsync_worker_running_.store(false);
  if (vsync_worker_thread_) {
    // The blank thread must not wait for itself, which would never finish.
    if (vsync_worker_thread_->running() && system::XThread::GetCurrentThread() != vsync_worker_thread_.get()) {
      vsync_worker_thread_->Wait(0, 0, false, nullptr);
    }
    vsync_worker_thread_.reset();
  }
  if (command_processor_) {
    command_processor_->Shutdown();
    command_processor_.reset();
  }
  if (presenter_) {
    if (app_context_) {
      // The presenter is destroyed on the UI thread, where it was created, and before the provider
      // that made it. Each member is cleared as it goes, so the destructor can repeat Shutdown
      // after an explicit call.
      app_context_->CallInUIThreadSynchronous([this] { presenter_.reset(); });
    } else {
      presenter_.reset();
    }
  }
  provider_.reset();
}

void GraphicsSystem::OnHostGpuLoss() {
  // Only the first report gets past this, even if several threads notice the loss together.
  if (host_gpu_lost_.exchange(true)) return;
  ZIV_CRITICAL(GpuLog(), "Graphics device lost (probably due to an internal error)");
  // Abort skips normal cleanup, so buffered messages, including the one above, must be written out
  // first.
  FlushLogging();
  std::abort();
}

}  // namespace ziv::graphics
