// The graphics system the runtime drives when the native renderer is chosen. Towards the runtime it is a graphics
// system (presentation set-up, the guest-facing GPU, interrupts, the ring, shutdown); towards the renderer it is
// the GPU progress count, its waits and the guest's gamma ramp. Nothing is drawn here: the guest's GPU registers
// are emulated, its command ring is consumed only for what the game can observe without pixels (fences, memory
// writes, waits, interrupts, the read pointer), and vertical blanks are manufactured at the pacing rate.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/threading.h"
#include "cvar/flag_definition.h"
#include "kernel/xobject.h"
#include "runtime/graphics_system.h"

ZIV_DECLARE_FLAG_INT32(kx_native_fps_limit);
ZIV_DECLARE_FLAG_BOOL(kx_native_gpu_trace);
ZIV_DECLARE_FLAG_STRING(kx_native_gpu_luid);
ZIV_DECLARE_FLAG_INT32(kx_native_unlocked_vblank_hz);

namespace ziv::memory {
class Memory;
}
namespace ziv::system {
class XHostThread;
class XThread;
}  // namespace ziv::system

namespace aerolith::native {

// The guest GPU's register indices that the front end gives a meaning to.
namespace gpu_register {
inline constexpr uint32_t kCpRbWptr = 0x01C5;
inline constexpr uint32_t kScratchUmsk = 0x01DC;
inline constexpr uint32_t kScratchAddr = 0x01DD;
inline constexpr uint32_t kScratchReg0 = 0x0578;
inline constexpr uint32_t kCoherStatusHost = 0x0A31;
inline constexpr uint32_t kPaScVizQueryStatus0 = 0x0C44;
inline constexpr uint32_t kPaScVizQueryStatus1 = 0x0C45;
inline constexpr uint32_t kRegister0F00 = 0x0F00;
inline constexpr uint32_t kRbBcControl = 0x0F01;
inline constexpr uint32_t kDcLutRwIndex = 0x1922;
inline constexpr uint32_t kDcLutSeqColor = 0x1923;
inline constexpr uint32_t kDcLutPwlData = 0x1924;
inline constexpr uint32_t kDcLut30Color = 0x1925;
inline constexpr uint32_t kDcLutWriteEnMask = 0x1927;
inline constexpr uint32_t kD1ModeVCounter = 0x194C;
inline constexpr uint32_t kD1ModeVblankVlineStatus = 0x1951;
inline constexpr uint32_t kAvivoD1ModeViewportSize = 0x1961;
inline constexpr uint32_t kVgtEventInitiator = 0x21F9;
inline constexpr uint32_t kRbSampleCountAddr = 0x2325;
inline constexpr uint32_t kCount = 0x5003;  // indices 0x0000 .. 0x5002
}  // namespace gpu_register

inline constexpr uint32_t kMmioBase = 0x7FC80000;
inline constexpr uint32_t kWritePointerNeverWritten = 0xBAADF00D;
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
// Guest physical memory that the ring, indirect buffers and GPU memory words may name.
inline constexpr uint64_t kPhysicalSize = 0x20000000;

class INativeGraphicsSystem : public ziv::system::IGraphicsSystem {
 public:
  virtual uint32_t GetEventCounter() const = 0;
  // Copies the 256 entries of the guest's gamma ramp (10:10:10); false for a null destination.
  virtual bool CopyGammaRamp(uint32_t* destination) const = 0;
  virtual void SignalGpuProgress() = 0;
  virtual uint64_t GetGpuProgress() const = 0;
  // Waits until the progress count differs from seen, the system stops or the timeout (microseconds) passes.
  virtual void WaitForGpuProgress(uint64_t seen, uint32_t timeout_us) = 0;
};

// The cursor over PM4 dwords in guest memory (big-endian words; the index wraps at size).
struct PacketReader {
  const uint32_t* base = nullptr;
  uint32_t size = 0;
  uint32_t read_index = 0;
  uint32_t remaining = 0;

  uint32_t Read() {
    uint32_t value = __builtin_bswap32(base[read_index]);
    if (++read_index == size) read_index = 0;
    --remaining;
    return value;
  }
  void Skip(uint32_t count) {
    read_index = uint32_t((uint64_t(read_index) + count) % size);
    remaining -= count;
  }
};

// The compare functions of WAIT_REG_MEM and COND_WRITE: 0 never, 1 <, 2 <=, 3 ==, 4 !=, 5 >=, 6 >, 7 always.
bool CompareWaitFunction(uint32_t function, uint32_t value, uint32_t reference);

// Where the front end gets its host graphics provider and presenter. The D3D12 entry makes the runtime's D3D12
// provider; the Vulkan entry stands for the native Vulkan provider.
struct PresentationFactories {
  std::function<std::unique_ptr<ziv::ui::GraphicsProvider>()> d3d12;
  // Adapters of the host as (index, LUID with the high part first); empty when there is no DXGI.
  std::function<std::vector<uint64_t>()> adapter_luids;
  // Whether the provider's device supports DXR 1.1.
  std::function<bool(ziv::ui::GraphicsProvider*)> supports_dxr11;
};
PresentationFactories& GetPresentationFactories();

class D3D12NativeGraphicsSystem final : public INativeGraphicsSystem {
 public:
  explicit D3D12NativeGraphicsSystem(int api);
  ~D3D12NativeGraphicsSystem() override;

  // IGraphicsSystem
  uint32_t SetupPresentation(ziv::ui::WindowedAppContext* app_context) override;
  uint32_t SetupGuestGpu(ziv::runtime::FunctionDispatcher* dispatcher, ziv::system::KernelState* kernel_state) override;
  bool HasPresenter() const override { return presenter_ != nullptr; }
  ziv::ui::GraphicsProvider* GetProvider() const override { return provider_.get(); }
  ziv::ui::Presenter* GetPresenter() const override { return presenter_.get(); }
  void SetInterruptCallback(uint32_t callback, uint32_t user_data) override;
  void InitializeRingBuffer(uint32_t base, uint32_t size_log2) override;
  void EnableReadPointerWriteBack(uint32_t address) override;
  void InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) override {}
  void Shutdown() override;

  // INativeGraphicsSystem
  uint32_t GetEventCounter() const override { return event_counter_.load(); }
  bool CopyGammaRamp(uint32_t* destination) const override;
  void SignalGpuProgress() override;
  uint64_t GetGpuProgress() const override { return progress_.load(); }
  void WaitForGpuProgress(uint64_t seen, uint32_t timeout_us) override;
  void WaitForGpuProgressPredicate(const std::function<bool()>& predicate, uint32_t timeout_us);

  int api() const { return api_; }

  // Registers and the MMIO window.
  uint32_t ReadRegister(uint32_t index);
  void WriteRegister(uint32_t index, uint32_t value);
  void WriteMmioRegister(uint32_t address, uint32_t value);
  static uint32_t ReadMmioRegister(void* context, uint32_t address);
  static void MmioWriteCallback(void* context, uint32_t address, uint32_t value);
  // source 0 vertical blank, 1 command stream; cpu -1 means 2.
  void DispatchInterrupt(uint32_t source, int cpu);

  // The command consumer (thread "Native GPU Commands").
  int CommandThreadMain();
  // One batch from the read pointer to the write pointer; false when there was no work.
  bool ConsumeRing();
  bool ExecuteNextPacket(PacketReader& reader, uint32_t depth);
  void ExecuteBuffer(uint32_t address, uint32_t length, uint32_t depth);
  bool ExecuteType3(PacketReader& reader, uint32_t header, uint32_t depth);
  uint32_t ReadGpuMemory(uint32_t address);
  void WriteGpuMemory(uint32_t address, uint32_t value);

  // The vertical-blank thread (thread "GPU VSync") and one blank.
  int VsyncThreadMain();
  void VerticalBlank();

  // Guest memory the system reads and writes (kept by SetupGuestGpu; tests attach it directly).
  void AttachMemory(ziv::memory::Memory* memory) { memory_ = memory; }
  void set_running(bool running) { running_.store(running); }
  bool running() const { return running_.load(); }
  // How the two service threads are created (tests make it fail); the default calls XThread::Create.
  void set_thread_creator(std::function<uint32_t(ziv::system::XHostThread&)> creator) {
    thread_creator_ = std::move(creator);
  }

  uint32_t read_pointer() const { return read_pointer_.load(); }
  uint32_t write_pointer() const { return write_pointer_.load(); }
  uint32_t ring_base() const { return ring_base_.load(); }
  uint32_t ring_size() const { return ring_size_.load(); }
  uint64_t bin_mask() const { return bin_mask_; }
  uint64_t bin_select() const { return bin_select_; }
  struct InterruptStats {
    uint64_t vblank, command_stream, dropped, predicated_skipped;
  };
  InterruptStats interrupt_stats() const {
    return {vblank_interrupts_.load(), command_stream_interrupts_.load(), dropped_interrupts_.load(),
            predicated_skipped_interrupts_.load()};
  }

 private:
  // Host bytes of [physical, physical + bytes) in the physical view, or null when the range leaves it.
  uint8_t* PhysicalSpan(uint32_t physical, uint64_t bytes) const;
  uint32_t LoadRegister(uint32_t index) const { return registers_[index].load(std::memory_order_relaxed); }
  void StoreRegister(uint32_t index, uint32_t value) { registers_[index].store(value, std::memory_order_relaxed); }
  // Registers below the render state whose writes have no side effect (not scratch, coherency or gamma ramp).
  static bool IsPlainRegister(uint32_t index) {
    return index < gpu_register::kScratchReg0 ||
           (index >= gpu_register::kScratchReg0 + 8 && index < 0x2000 && index != gpu_register::kCoherStatusHost &&
            index - gpu_register::kDcLutRwIndex >= 4);
  }
  bool WaitRegMem(const uint32_t d[5]);
  void LogWaitStall(uint32_t poll_address, uint32_t value, uint32_t mask, uint32_t wait_info, uint32_t reference,
                    double seconds);
  bool ResolveLauncherGpu();
  void ConfigureD3D12ShaderProfile();
  uint32_t CreateD3D12Provider();
  uint32_t StartThread(ziv::system::object_ref<ziv::system::XHostThread>& slot, const char* name, uint32_t stack,
                       std::function<int()> body);
  void StopThreads();

  // Presentation.
  std::unique_ptr<ziv::ui::GraphicsProvider> provider_;
  int api_;
  std::unique_ptr<ziv::ui::Presenter> presenter_;
  ziv::ui::WindowedAppContext* app_context_ = nullptr;

  // Guest GPU.
  ziv::memory::Memory* memory_ = nullptr;
  ziv::runtime::FunctionDispatcher* dispatcher_ = nullptr;
  ziv::system::KernelState* kernel_state_ = nullptr;
  std::unique_ptr<std::atomic<uint32_t>[]> registers_;
  std::array<std::atomic<uint32_t>, 256> gamma_ramp_{};
  uint32_t ramp_component_ = 0;
  // Set by the guest's kernel calls while the command thread may already be looking for work.
  std::atomic<uint32_t> ring_base_{0};
  std::atomic<uint32_t> ring_size_{0};
  std::atomic<uint32_t> read_pointer_{0};
  std::atomic<uint32_t> write_pointer_{kWritePointerNeverWritten};
  std::atomic<uint32_t> read_pointer_writeback_{0};
  std::unique_ptr<ziv::thread::Event> ring_kick_event_;
  std::unique_ptr<ziv::thread::Event> register_event_;
  std::atomic<uint64_t> progress_{0};
  mutable std::mutex mutex_;
  std::condition_variable progress_cv_;
  uint64_t bin_mask_ = ~0ull;
  uint64_t bin_select_ = ~0ull;
  std::atomic<uint32_t> event_counter_{0};
  std::atomic<uint32_t> interrupt_callback_{0};
  std::atomic<uint32_t> interrupt_user_data_{0};
  std::atomic<uint64_t> vblank_interrupts_{0}, command_stream_interrupts_{0}, dropped_interrupts_{0},
      predicated_skipped_interrupts_{0};
  std::atomic<bool> running_{false};
  ziv::system::object_ref<ziv::system::XHostThread> command_thread_;
  ziv::system::object_ref<ziv::system::XHostThread> vsync_thread_;
  std::function<uint32_t(ziv::system::XHostThread&)> thread_creator_;
};

// The running system, published by SetupGuestGpu and withdrawn by Shutdown; null otherwise.
D3D12NativeGraphicsSystem* GetNativeGraphicsSystem();
uint64_t GetNativeGpuProgress();
void WaitForNativeGpuProgress(uint64_t seen, uint32_t timeout_us);
void WaitForNativeGpuProgressPredicate(const std::function<bool()>& predicate, uint32_t timeout_us);

}  // namespace aerolith::native
