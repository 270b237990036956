// Which graphics system the runtime drives when the native renderer is chosen, and the narrow door through which
// the rest of the program asks whether the native renderer is active and hands it swaps and co-op markers. Also
// the hook-call capture: what the replaced device functions see, written to native_capture.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cvar/flag_definition.h"
#include "runtime/graphics_system.h"

ZIV_DECLARE_FLAG_BOOL(kx_native_capture);
ZIV_DECLARE_FLAG_STRING(kx_native_capture_out);

namespace aerolith::native {

class D3D12NativeGraphicsSystem;

// 0 emulation, 1 native (D3D12 or Vulkan), 2 A/B. Written once at start-up.
extern std::atomic<int32_t> NativeRendererMode;
inline bool NativeRendererActive() {
  return uint32_t(NativeRendererMode.load(std::memory_order_relaxed)) - 1u < 2u;
}

using GraphicsSystemFactory = void (*)(std::unique_ptr<ziv::system::IGraphicsSystem>& out);

// Picks the renderer mode and fills out with the graphics system the runtime will use; ends the process on every
// failure (never returns an empty slot).
std::unique_ptr<ziv::system::IGraphicsSystem>& CreateNativeGraphicsSystem(
    std::unique_ptr<ziv::system::IGraphicsSystem>& out, GraphicsSystemFactory emulation_factory,
    GraphicsSystemFactory ab_factory);

// Logs the reason and ends the process: there is no fallback to the emulation.
[[noreturn]] void NativeUnavailable(std::string_view message);

// The render scale the settings give: a launcher percent below 100 when kx_native_render_scale is exactly 1.0,
// else kx_native_render_scale clamped to 0.5 .. 4.0 (single precision).
double DeriveNativeRenderScale(int32_t percent, double scale);

// Owns the D3D12 system and makes its failed presentation or guest-GPU set-up fatal.
class StrictNativeGraphicsSystem final : public ziv::system::IGraphicsSystem {
 public:
  explicit StrictNativeGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem> inner);
  ~StrictNativeGraphicsSystem() override;
  uint32_t SetupPresentation(ziv::ui::WindowedAppContext* app_context) override;
  uint32_t SetupGuestGpu(ziv::runtime::FunctionDispatcher* dispatcher, ziv::system::KernelState* kernel_state) override;
  bool HasPresenter() const override { return inner_->HasPresenter(); }
  ziv::ui::GraphicsProvider* GetProvider() const override { return inner_->GetProvider(); }
  ziv::ui::Presenter* GetPresenter() const override { return inner_->GetPresenter(); }
  void SetInterruptCallback(uint32_t callback, uint32_t user_data) override {
    inner_->SetInterruptCallback(callback, user_data);
  }
  void InitializeRingBuffer(uint32_t base, uint32_t size_log2) override { inner_->InitializeRingBuffer(base, size_log2); }
  void EnableReadPointerWriteBack(uint32_t address) override { inner_->EnableReadPointerWriteBack(address); }
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) override {
    inner_->InitializeShaderStorage(cache_root, title_id, blocking);
  }
  void Shutdown() override { inner_->Shutdown(); }
  ziv::system::IGraphicsSystem* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<ziv::system::IGraphicsSystem> inner_;
};

// Bridge calls.
void BridgeOnSwap(uint8_t* base, uint32_t r3, uint32_t r4);
bool BridgeIsDlssOff();
bool BridgeRecordCoopSplitMarker(uint8_t* base, uint32_t step, uint64_t frame, uint32_t generation);
uint64_t BridgeSwapCount();

// ---- Hook-call capture ----
// Steady-clock nanoseconds of the first guest swap; 0 until then.
extern std::atomic<int64_t> FirstSwapTimeNs;
bool CaptureActive();
void RecordHookCall(const char* role, uint32_t first, uint32_t second);
void LogCaptureAnomalyOnce(const char* text, uint32_t value);
void SwapCapture(uint8_t* base, uint32_t r3, uint32_t r4);
void WriteCaptureJson();
// The document the capture writes (what WriteCaptureJson puts into the file).
std::string CaptureJsonText();
void AddExitFlush(std::function<void()> fn);

}  // namespace aerolith::native
