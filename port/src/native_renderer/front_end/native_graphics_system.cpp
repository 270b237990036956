#include "native_renderer/front_end/native_graphics_system.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "filesystem/filesystem.h"
#include "kernel/kernel_state.h"
#include "kernel/video_driver.h"
#include "kernel/xthread.h"
#include "fatal_error.h"
#include "native_renderer/d3d12/device_capabilities.h"
#include "native_renderer/d3d12/hang_watchdog.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_provider_config.h"
#include "native_renderer/shaders/shader_translator.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

ZIV_DEFINE_FLAG_INT32(kx_native_fps_limit, 0, "Aerolith Native",
                      "Native pacing target (30 = original; 60/120 experimental; 0 + vsync=false = Linnet unlocked "
                      "pacing; 0 + vsync=true = 60 Hz vblank). Does not change simulation deltas")
    .range(0, 1000);
ZIV_DEFINE_FLAG_BOOL(kx_native_gpu_trace, false, "Aerolith Native", "Debug: log native GPU packets/registers");
ZIV_DEFINE_FLAG_STRING(kx_native_gpu_luid, "", "Aerolith Native",
                       "Launcher GPU identity (16 hexadecimal digits); empty uses d3d12_adapter");
ZIV_DEFINE_FLAG_INT32(kx_native_unlocked_vblank_hz, 1000, "Aerolith Native",
                      "Unlocked guest vblank cadence with limit=0 and vsync=false (1000 = Linnet's 1 ms sleep)")
    .range(1, 2000)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

namespace aerolith::native {
namespace {

namespace reg = gpu_register;

// Set when the guest GPU is set up. It is cleared by compare-exchange, so an object withdraws
// itself but not another that has taken its place.
std::atomic<D3D12NativeGraphicsSystem*> g_instance{nullptr};
// The log limits below count for the whole process, not for one graphics system.
std::atomic<uint32_t> g_mmio_trace_count{0};
std::atomic<uint32_t> g_register_trace_count{0};
std::atomic<uint32_t> g_ring_kick_log_count{0};
std::atomic<bool> g_render_state_read_warned{false};

const char* ApiName(int api) { return api == 1 ? "Vulkan" : "D3D12"; }

// The position in the result is the DXGI adapter index, which ResolveLauncherGpu later writes into
// d3d12_adapter.
std::vector<uint64_t> EnumerateAdapterLuids() {
  std::vector<uint64_t> luids;
  Microsoft::WRL::ComPtr<IDXGIFactory2> factory;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)))) return luids;
  for (UINT index = 0;; ++index) {
    Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(index, &adapter))) break;
    DXGI_ADAPTER_DESC1 desc;
    if (FAILED(adapter->GetDesc1(&desc))) {
      // A zero holds the place of an adapter that cannot be described, so the indices after it
      // stay right.
      luids.push_back(0);
      continue;
    }
    // HighPart is signed; going through uint32_t first keeps a negative value from spreading ones
    // into the upper bits.
    luids.push_back((uint64_t(uint32_t(desc.AdapterLuid.HighPart)) << 32) | desc.AdapterLuid.LowPart);
  }
  return luids;
}

}  // namespace

// Returned by mutable reference, so the functions can be replaced before a system uses them.
PresentationFactories& GetPresentationFactories() {
  static PresentationFactories factories{
      [] { return std::unique_ptr<ziv::ui::GraphicsProvider>(ziv::ui::d3d12::D3D12Provider::Create()); },
      &EnumerateAdapterLuids,
      [](ziv::ui::GraphicsProvider* provider) {
        auto* d3d12 = dynamic_cast<ziv::ui::d3d12::D3D12Provider*>(provider);
        // A null provider or one of another kind fails the cast and counts as having no DXR.
        return d3d12 && aerolith::graphics::d3d12::SupportsDxr11(d3d12->GetDevice());
      },
  };
  return factories;
}


D3D12NativeGraphicsSystem* GetNativeGraphicsSystem() { return g_instance.load(); }

uint64_t GetNativeGpuProgress() {
  D3D12NativeGraphicsSystem* system = g_instance.load();
  // Without a running system the progress reads 0, and the two waits below return at once.
  return system ? system->GetGpuProgress() : 0;
}

void WaitForNativeGpuProgress(uint64_t seen, uint32_t timeout_us) {
  if (D3D12NativeGraphicsSystem* system = g_instance.load()) system->WaitForGpuProgress(seen, timeout_us);
}

void WaitForNativeGpuProgressPredicate(const std::function<bool()>& predicate, uint32_t timeout_us) {
  if (D3D12NativeGraphicsSystem* system = g_instance.load()) system->WaitForGpuProgressPredicate(predicate, timeout_us);
}

D3D12NativeGraphicsSystem::D3D12NativeGraphicsSystem(int api)
    : api_(api),
      registers_(new std::atomic<uint32_t>[reg::kCount]),
      ring_kick_event_(ziv::thread::Event::CreateAutoResetEvent(false)),
      register_event_(ziv::thread::Event::CreateAutoResetEvent(false)),
      thread_creator_([](ziv::system::XHostThread& thread) { return thread.Create(); }) {
  // The array is shared between threads from set-up on, so it is zeroed here before any thread
  // exists.
  for (uint32_t i = 0; i < reg::kCount; ++i) registers_[i].store(0, std::memory_order_relaxed);
}

D3D12NativeGraphicsSystem::~D3D12NativeGraphicsSystem() {
  // The threads run member functions of this object, so they must be gone before its members are
  // released.
  StopThreads();
  // A copy is needed because a failed exchange overwrites its expected value.
  D3D12NativeGraphicsSystem* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  presenter_.reset();
  provider_.reset();
}

// ---- Presentation ----

bool D3D12NativeGraphicsSystem::ResolveLauncherGpu() {
  // Returns true when there is nothing to resolve, which leaves d3d12_adapter as configured. False
  // stops provider creation, so a chosen but missing GPU is not replaced by another.
  const std::string text = ziv::cvar::Query<std::string>("kx_native_gpu_luid");
  if (text.empty()) return true;
  // A text starting with "--" is taken for the next command-line option, read as the value by
  // mistake, and not for an identity.
  if (text.size() >= 2 && text.compare(0, 2, "--") == 0) {
    ZIV_WARN(ziv::log::core(), "native graphics: kx_native_gpu_luid has no value (read '{}'); using the automatic GPU",
             text);
    return true;
  }
  // Exactly 16 digits are required, because strtoull below would also accept shorter text or stop
  // at a bad character. 0000000100001234 means high part 1 and low part 0x1234.
  bool valid = text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
  if (!valid) {
    ZIV_ERROR(ziv::log::core(), "native graphics: invalid launcher GPU identity {}", text);
    return false;
  }
  const uint64_t luid = std::strtoull(text.c_str(), nullptr, 16);
  const std::vector<uint64_t> adapters = GetPresentationFactories().adapter_luids();
  for (size_t index = 0; index < adapters.size(); ++index) {
    if (adapters[index] != luid) continue;
    ZIV_INFO(ziv::log::core(), "native graphics: launcher GPU {} resolved to adapter {}", text, index);
    // Callers run this before creating the provider, so the index is already in the flag by then.
    return ziv::cvar::SetFlagByName("d3d12_adapter", std::to_string(index));
  }
  ZIV_ERROR(ziv::log::core(), "native graphics: selected launcher GPU {} is unavailable", text);
  return false;
}

void D3D12NativeGraphicsSystem::ConfigureD3D12ShaderProfile() {
  // Needs an existing provider, since the DXR answer comes from its device.
  const bool dxr = GetPresentationFactories().supports_dxr11(provider_.get());
  SetDxrShaderProfile(dxr);
  ZIV_INFO(ziv::log::core(), "native D3D12 shader profile: {}", dxr ? "DXR" : "raster");
}

// Used by SetupGuestGpu when no presentation set-up has created a provider before.
uint32_t D3D12NativeGraphicsSystem::CreateD3D12Provider() {
  if (!ResolveLauncherGpu()) return kStatusUnsuccessful;
  provider_ = GetPresentationFactories().d3d12();
  if (!provider_) return kStatusUnsuccessful;
  ConfigureD3D12ShaderProfile();
  return kStatusSuccess;
}

uint32_t D3D12NativeGraphicsSystem::SetupPresentation(ziv::ui::WindowedAppContext* app_context) {
  // A repeated call succeeds without creating a second presenter.
  if (presenter_) return kStatusSuccess;
  ziv::cvar::SetFlagByName("host_present_from_non_ui_thread", "false");
  if (api_ == 1) {
    graphics::vulkan::NativeProviderConfig config;
    if (!BuildNativeProviderConfig(ziv::filesystem::GetExecutableFolder(), AEROLITH_SOURCE_ROOT, config)) {
      return kStatusUnsuccessful;
    }
    provider_ = CreateNativeVulkanProvider(config);
  } else {
    if (!ResolveLauncherGpu()) return kStatusUnsuccessful;
    provider_ = GetPresentationFactories().d3d12();
    if (provider_) ConfigureD3D12ShaderProfile();
  }
  // Catches both routes: a Vulkan or D3D12 provider that came back null.
  if (!provider_) {
    ZIV_ERROR(ziv::log::core(), "native graphics: unable to create the {} provider", ApiName(api_));
    return kStatusUnsuccessful;
  }
  app_context_ = app_context;
  auto create = [this] {
    presenter_ = provider_->CreatePresenter(
        [](bool, bool) { FatalError("Graphics device lost (probably due to an internal error)"); });
  };
  if (app_context) {
    // The call is synchronous, so presenter_ can be tested right after it and the captured pointer
    // does not outlive this function.
    app_context->CallInUIThreadSynchronous(create);
  } else {
    create();
  }
  // Also covers a creation that never ran on the UI thread, as presenter_ is then still null.
  if (!presenter_) {
    ZIV_ERROR(ziv::log::core(), "native graphics: unable to create the presenter");
    return kStatusUnsuccessful;
  }
  ZIV_INFO(ziv::log::core(), "native graphics: {} presentation ready (no GPU plugin)", ApiName(api_));
  return kStatusSuccess;
}

// ---- Guest GPU set-up and shutdown ----

uint32_t D3D12NativeGraphicsSystem::StartThread(ziv::system::object_ref<ziv::system::XHostThread>& slot,
                                                const char* name, uint32_t stack, std::function<int()> body) {
  // The slot is filled before the thread is created, so the object is owned whether creation
  // succeeds or not.
  slot = ziv::system::object_ref<ziv::system::XHostThread>(
      new ziv::system::XHostThread(kernel_state_, stack, 0, std::move(body)));
  slot->set_name(name);
  const uint32_t status = thread_creator_(*slot);
  if (status >= 0x40000000u) {
    ZIV_ERROR(ziv::log::core(), "native graphics: thread \"{}\" could not be created ({:08X})", name, status);
    // Emptied on failure, so StopThreads does not try to wait for a thread that never ran.
    slot.reset();
  }
  return status;
}

void D3D12NativeGraphicsSystem::StopThreads() {
  // The flag is cleared first and the waits are woken afterwards, so a woken waiter finds it
  // false. SignalGpuProgress takes the mutex, so a waiter between its test and its sleep is not
  // missed.
  running_.store(false);
  SignalGpuProgress();
  ring_kick_event_->Set();
  register_event_->Set();
  for (auto* thread : {&command_thread_, &vsync_thread_}) {
    if (!*thread) continue;
    // A thread that stops the system from its own body must not wait for itself, which would never
    // end. Emptied slots make a second call, such as the destructor's after Shutdown, find nothing
    // to join.
    if ((*thread)->running() && ziv::system::XThread::GetCurrentThread() != thread->get()) {
      (*thread)->Wait(0, 0, false, nullptr);
    }
    thread->reset();
  }
}

uint32_t D3D12NativeGraphicsSystem::SetupGuestGpu(ziv::runtime::FunctionDispatcher* dispatcher,
                                                  ziv::system::KernelState* kernel_state) {
  dispatcher_ = dispatcher;
  kernel_state_ = kernel_state;
  // The dispatcher's memory is preferred and the kernel's is the second choice. With neither, a
  // null memory_ fails the mapping check below.
  if (dispatcher && dispatcher->memory()) {
    memory_ = dispatcher->memory();
  } else if (kernel_state && kernel_state->memory()) {
    memory_ = kernel_state->memory();
  }
  if (!provider_) {
    if (api_ == 1) {
      ZIV_ERROR(ziv::log::core(), "native Vulkan: presentation must be initialized before guest GPU setup");
      return kStatusUnsuccessful;
    }
    if (CreateD3D12Provider() != kStatusSuccess) return kStatusUnsuccessful;
  }
  // The window covers 64 KB: the mask fixes the upper 16 address bits. The callbacks receive this
  // object as their context, so the mapping must not outlive it.
  if (!memory_ || !memory_->AddVirtualMappedRange(kMmioBase, 0xFFFF0000, 0xFFFF, this, &ReadMmioRegister,
                                                  &MmioWriteCallback)) {
    ZIV_ERROR(ziv::log::core(), "native graphics: the GPU register window {:08X} could not be mapped", kMmioBase);
    return kStatusUnsuccessful;
  }
  // Both are set before the threads start, because a thread may look at them from its first
  // instruction.
  running_.store(true);
  g_instance.store(this);
  // A missing service thread would leave the game waiting on a GPU that never answers: that is a failed set-up,
  // not a silent hang.
  if (StartThread(command_thread_, "Native GPU Commands", 0x40000, [this] { return CommandThreadMain(); }) >=
          0x40000000u ||
      StartThread(vsync_thread_, "GPU VSync", 0x20000, [this] { return VsyncThreadMain(); }) >= 0x40000000u) {
    // Undone in reverse: the instance is withdrawn, then a command thread that did start is
    // stopped, and last the window goes.
    D3D12NativeGraphicsSystem* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    StopThreads();
    // A failed set-up leaves no window behind that names this object: guest accesses there are unserved again,
    // and a later set-up can map it.
    memory_->RemoveVirtualMappedRange(kMmioBase, 0xFFFF0000);
    return kStatusUnsuccessful;
  }
  ZIV_INFO(ziv::log::core(), "native graphics: guest GPU (sync-only PM4 consumer) started");
  NoteSwapHeartbeat();
  return kStatusSuccess;
}

void D3D12NativeGraphicsSystem::Shutdown() {
  D3D12NativeGraphicsSystem* self = this;
  // New callers of the free functions find no system from here on, while the threads and the
  // renderer are still being stopped.
  g_instance.compare_exchange_strong(self, nullptr);
  StopThreads();
  ShutdownRenderer();
  if (presenter_) {
    if (app_context_ && !app_context_->HasQuitFromUIThread()) {
      // The presenter was created on the UI thread and is released there when possible. If the
      // call cannot run, it is released on this thread, because the provider must not go first.
      if (!app_context_->CallInUIThreadSynchronous([this] { presenter_.reset(); })) presenter_.reset();
    } else {
      presenter_.reset();
    }
  }
  provider_.reset();
}

void D3D12NativeGraphicsSystem::SetInterruptCallback(uint32_t callback, uint32_t user_data) {
  // Stored before the callback: DispatchInterrupt loads the callback first, so a thread that sees
  // a new callback also sees its user data.
  interrupt_user_data_.store(user_data);
  interrupt_callback_.store(callback);
  ZIV_INFO(ziv::log::core(), "native graphics: interrupt callback {:08X} ({:08X})", callback, user_data);
}

void D3D12NativeGraphicsSystem::InitializeRingBuffer(uint32_t base, uint32_t size_log2) {
  ring_base_.store(base);
  // The size is held in dwords. size_log2 = 12 gives 1 << 15 = 32,768 bytes, or 8,192 dwords. The
  // modulo keeps the shift count below 32.
  ring_size_.store((1u << ((size_log2 + 3) % 32)) / 4);
  read_pointer_.store(0);
  ZIV_INFO(ziv::log::core(), "native graphics: ring buffer {:08X} ({} dwords)", base, ring_size_.load());
}

void D3D12NativeGraphicsSystem::EnableReadPointerWriteBack(uint32_t address) {
  read_pointer_writeback_.store(address);
  ZIV_INFO(ziv::log::core(), "native graphics: read pointer write-back {:08X}", address);
}

// ---- Progress ----

void D3D12NativeGraphicsSystem::SignalGpuProgress() {
  {
    // The count changes under the mutex; otherwise a waiter could test the old value, miss the
    // notification and sleep until its timeout.
    std::lock_guard lock(mutex_);
    progress_.fetch_add(1);
  }
  progress_cv_.notify_all();
}

void D3D12NativeGraphicsSystem::WaitForGpuProgress(uint64_t seen, uint32_t timeout_us) {
  // Returns on new progress, on stop or on timeout without saying which, so callers check their
  // own condition again. Progress made after `seen` was read ends the wait at once.
  std::unique_lock lock(mutex_);
  progress_cv_.wait_for(lock, std::chrono::microseconds(timeout_us),
                        [&] { return progress_.load() != seen || !running_.load(); });
}

void D3D12NativeGraphicsSystem::WaitForGpuProgressPredicate(const std::function<bool()>& predicate,
                                                            uint32_t timeout_us) {
  // The predicate runs with the mutex held, so it must not call SignalGpuProgress or either wait.
  // It is tested again when progress is signalled, not when the data it looks at changes.
  std::unique_lock lock(mutex_);
  progress_cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return predicate() || !running_.load(); });
}

bool D3D12NativeGraphicsSystem::CopyGammaRamp(uint32_t* destination) const {
  if (!destination) return false;
  // The destination needs room for the whole ramp. Entries are loaded one by one, so a copy taken
  // during an update may hold old and new entries side by side.
  for (size_t i = 0; i < gamma_ramp_.size(); ++i) destination[i] = gamma_ramp_[i].load(std::memory_order_relaxed);
  return true;
}

// ---- Registers ----

uint8_t* D3D12NativeGraphicsSystem::PhysicalSpan(uint32_t physical, uint64_t bytes) const {
  if (!memory_ || !memory_->physical_membase()) return nullptr;
  // The low 29 bits select the physical byte, so mirrored addresses meet: 0xA0001000 becomes
  // 0x1000. Callers get null when the span would pass the end of physical memory.
  const uint64_t offset = physical & 0x1FFFFFFFu;
  if (offset + bytes > kPhysicalSize) return nullptr;
  return memory_->physical_membase() + offset;
}

uint32_t D3D12NativeGraphicsSystem::ReadRegister(uint32_t index) {
  if (index > 0x5002) return 0;
  // Warned once per process; the stored value is still returned.
  if (index >= 0x2000 && !g_render_state_read_warned.exchange(true)) {
    ZIV_WARN(ziv::log::core(),
             "native graphics: read of render-state register {:04X}, which the sync-only consumer does not track",
             index);
  }
  return LoadRegister(index);
}

void D3D12NativeGraphicsSystem::WriteRegister(uint32_t index, uint32_t value) {
  if (index > 0x5002) return;
  // From 0x2000 up, values are stored and have no side effect.
  if (index >= 0x2000) {
    StoreRegister(index, value);
    return;
  }
  if (FLAGS_kx_native_gpu_trace && g_register_trace_count.fetch_add(1) < 60) {
    ZIV_INFO(ziv::log::core(), "native gpu trace: reg {:04X} = {:08X}", index, value);
  }
  StoreRegister(index, value);
  if (index >= reg::kScratchReg0 && index < reg::kScratchReg0 + 8) {
    const uint32_t n = index - reg::kScratchReg0;
    // Bit n of the mask decides whether scratch register n is also copied to guest memory,
    // big-endian. For n = 3 that is mask bit 0x8 and the address plus 12.
    if (LoadRegister(reg::kScratchUmsk) & (1u << n)) {
      if (uint8_t* p = PhysicalSpan(LoadRegister(reg::kScratchAddr) + 4 * n, 4)) {
        const uint32_t be = __builtin_bswap32(value);
        std::memcpy(p, &be, 4);
      }
    }
  } else if (index == reg::kCoherStatusHost) {
    // Overwrites the value just stored so that bit 31 reads as set: 5 becomes 0x80000005.
    StoreRegister(index, value | 0x80000000u);
  } else if (index == reg::kDcLutRwIndex) {
    // Selecting an entry restarts the component count, so a half-written colour does not shift the
    // next one.
    ramp_component_ = 0;
  } else if (index == reg::kDcLutSeqColor) {
    const uint32_t entry = LoadRegister(reg::kDcLutRwIndex) & 0xFF;
    const uint32_t c = ramp_component_;
    if (c < 3 && (LoadRegister(reg::kDcLutWriteEnMask) & (1u << (2 - c)))) {
      // Three writes fill one entry from the top: components 0, 1 and 2 go to bits 20, 10 and 0,
      // enabled by mask bits 2, 1 and 0. The upper ten bits of a 16-bit value are kept, so 0x8000
      // becomes 0x200.
      const uint32_t shift = 20 - 10 * c;
      uint32_t e = gamma_ramp_[entry].load(std::memory_order_relaxed);
      e = (e & ~(0x3FFu << shift)) | (((value >> 6) & 0x3FF) << shift);
      gamma_ramp_[entry].store(e, std::memory_order_relaxed);
    }
    // A masked component still counts as written. Advancing through WriteRegister also resets the
    // component count, and the index wraps from 255 to 0.
    if (++ramp_component_ >= 3) WriteRegister(reg::kDcLutRwIndex, (entry + 1) & 0xFF);
  } else if (index == reg::kDcLutPwlData) {
    // The data itself does not reach the gamma ramp; three writes advance the index. The low seven
    // bits wrap and the rest stays, so 0xFF goes to 0x80.
    if (++ramp_component_ >= 3) {
      const uint32_t old = LoadRegister(reg::kDcLutRwIndex);
      WriteRegister(reg::kDcLutRwIndex, (old & ~0x7Fu) | ((old + 1) & 0x7F));
    }
  } else if (index == reg::kDcLut30Color) {
    const uint32_t entry = LoadRegister(reg::kDcLutRwIndex) & 0xFF;
    const uint32_t enable = LoadRegister(reg::kDcLutWriteEnMask);
    uint32_t e = gamma_ramp_[entry].load(std::memory_order_relaxed);
    for (uint32_t bit = 0; bit < 3; ++bit) {
      if (enable & (1u << bit)) {
        // One write carries all three components, already in place; mask bit 0 guards bits 0 to 9,
        // bit 1 the next ten, bit 2 the top ten.
        const uint32_t field = 0x3FFu << (10 * bit);
        e = (e & ~field) | (value & field);
      }
    }
    gamma_ramp_[entry].store(e, std::memory_order_relaxed);
    WriteRegister(reg::kDcLutRwIndex, (entry + 1) & 0xFF);
  }
}

uint32_t D3D12NativeGraphicsSystem::ReadMmioRegister(void* context, uint32_t address) {
  auto* self = static_cast<D3D12NativeGraphicsSystem*>(context);
  // Registers are four bytes wide: offset 0x0714 is index 0x1C5. The constant answers below do not
  // depend on what was written to those registers.
  const uint32_t index = (address & 0xFFFF) >> 2;
  switch (index) {
    case reg::kRegister0F00:
      return 0x08100748;
    case reg::kRbBcControl:
      return 0x0000200E;
    case reg::kD1ModeVblankVlineStatus:
      return 1;
    case reg::kAvivoD1ModeViewportSize: {
      ziv::kernel::X_VIDEO_MODE mode;
      ziv::kernel::VdQueryVideoMode(&mode);
      // The mode's fields are big-endian. Each size is capped to 12 bits and packed with the width
      // on top: 1280 by 720 gives 0x050002D0.
      const uint32_t width = std::min<uint32_t>(__builtin_bswap32(mode.display_width), 4095);
      const uint32_t height = std::min<uint32_t>(__builtin_bswap32(mode.display_height), 4095);
      return (width << 16) | height;
    }
    default:
      return self->ReadRegister(index);
  }
}

void D3D12NativeGraphicsSystem::MmioWriteCallback(void* context, uint32_t address, uint32_t value) {
  static_cast<D3D12NativeGraphicsSystem*>(context)->WriteMmioRegister(address, value);
}

void D3D12NativeGraphicsSystem::WriteMmioRegister(uint32_t address, uint32_t value) {
  const uint32_t index = (address & 0xFFFF) >> 2;
  // Stored directly, not through WriteRegister, so a write through the window triggers no scratch
  // copy and no gamma update.
  if (index < reg::kCount) StoreRegister(index, value);
  // Ring kicks are left out so that they do not use up the 40 trace lines.
  if (FLAGS_kx_native_gpu_trace && index != reg::kCpRbWptr && g_mmio_trace_count.fetch_add(1) < 40) {
    ZIV_INFO(ziv::log::core(), "native gpu trace: mmio write {:04X} = {:08X}", index, value);
  }
  register_event_->Set();
  if (index == reg::kCpRbWptr) {
    if (g_ring_kick_log_count.fetch_add(1) < 3) ZIV_INFO(ziv::log::core(), "native graphics: ring kick wptr {}", value);
    // The pointer is stored before the event is set, so the thread that wakes reads the new value.
    write_pointer_.store(value);
    ring_kick_event_->Set();
  }
}

// ---- Interrupts ----

void D3D12NativeGraphicsSystem::DispatchInterrupt(uint32_t source, int cpu) {
  const uint32_t callback = interrupt_callback_.load();
  // With no callback registered the interrupt vanishes without being counted as dropped.
  if (!callback) return;
  ziv::system::XThread* thread = ziv::system::XThread::GetCurrentThread();
  // The callback runs on the calling thread's guest context, so a host thread without one can only
  // count the interrupt as dropped.
  if (!thread) {
    dropped_interrupts_.fetch_add(1);
    return;
  }
  (source == 0 ? vblank_interrupts_ : command_stream_interrupts_).fetch_add(1);
  // A cpu of -1 means no particular one and selects 2.
  thread->SetActiveCpu(uint8_t(cpu == -1 ? 2 : cpu));
  const uint64_t args[2] = {source, interrupt_user_data_.load()};
  // Before SetupGuestGpu has supplied a dispatcher, the process-wide one is used.
  ziv::runtime::FunctionDispatcher* dispatcher = dispatcher_ ? dispatcher_ : &ziv::runtime::FunctionDispatcher::Get();
  dispatcher->ExecuteInterrupt(thread->context(), callback, args, 2);
}

}  // namespace aerolith::native
