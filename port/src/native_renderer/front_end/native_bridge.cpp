/*
 * At start-up this turns the settings into a graphics system and a renderer mode, and ends the
 * process when the choice cannot be met. Settings are gathered and validated first; then one of
 * three routes is taken: Vulkan, A/B next to Xenos, or strict D3D12. The mode is set before the
 * system is built, and the bridge calls test it before they touch the renderer. Swaps pass through
 * BridgeOnSwap, which feeds the capture in every mode and the renderer when native is active.
 */
#include "native_renderer/front_end/native_bridge.h"

#include <algorithm>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "fatal_error.h"
#include "native_renderer/d3d12/hang_watchdog.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/native_renderer_settings.h"
#include "port_options.h"

namespace aerolith::native {

std::atomic<int32_t> NativeRendererMode{0};

namespace {
uint64_t g_bridge_swap_count = 0;  // written only by the guest thread that swaps
}

double DeriveNativeRenderScale(int32_t percent, double scale) {
  // The percent counts when the scale is left at 1.0: 75 gives 0.75, and 40 is raised to 50 and
  // gives 0.5. With percent 75 and scale 1.5 the result is 1.5.
  if (percent <= 99 && scale == 1.0) return double(float(std::max(percent, 50)) / 100.0f);
  return double(float(std::clamp(scale, 0.5, 4.0)));
}

void NativeUnavailable(std::string_view message) {
  ZIV_ERROR(ziv::log::core(), "kx_renderer=native: {}", message);
  FatalError("Native renderer unavailable: " + std::string(message) +
             ". The game does not fall back to the Xenos backend; select Xenos in the launcher (kx_renderer=xenos) "
             "if you want it.");
}

// The emulation factory is left unnamed because no route falls back to it.
std::unique_ptr<ziv::system::IGraphicsSystem>& CreateNativeGraphicsSystem(
    std::unique_ptr<ziv::system::IGraphicsSystem>& out, GraphicsSystemFactory, GraphicsSystemFactory ab_factory) {
  NativeApiSettings settings;
  settings.fxaa = ziv::cvar::Query<bool>("kx_native_fxaa");
  settings.ambient_occlusion = ziv::cvar::Query<bool>("kx_native_ambient_occlusion");
  settings.frame_generation = ziv::cvar::Query<bool>("kx_lsfg");
  settings.ab_mode = FLAGS_kx_native_ab_mode;
  settings.render_scale =
      DeriveNativeRenderScale(ziv::cvar::Query<int>("kx_render_scale"), ziv::cvar::Query<double>("kx_native_render_scale"));
  settings.msaa_samples = ziv::cvar::Query<int>("kx_native_msaa_samples");
  settings.shadow_quality = ziv::cvar::Query<int>("kx_native_shadow_quality");
  settings.bloom_quality = ziv::cvar::Query<int>("kx_native_bloom_quality");
  settings.anisotropic_filtering = ziv::cvar::Query<int>("kx_native_anisotropic_filtering");
  settings.foliage_antialiasing = ziv::cvar::Query<bool>("kx_native_foliage_antialiasing");

  NativeApi api = NativeApi::kD3D12;
  std::string error;
  if (!ParseNativeApi(ziv::cvar::Query<std::string>("kx_native_api"), api, error)) FatalError(error);
  if (!ValidateNativeApiSettings(api, true, settings, error, false)) FatalError(error);

  // Vulkan returns before the shader corpus check and without the strict wrapper, so its set-up
  // failures reach the caller as status codes.
  if (api == NativeApi::kVulkan) {
    ZIV_INFO(ziv::log::core(), "kx_renderer=native: Vulkan game renderer, no D3D12/Xenos fallback");
    NativeRendererMode.exchange(1);
    out = std::make_unique<D3D12NativeGraphicsSystem>(1);
    return out;
  }
  std::string corpus;
  // The string receives a description of the corpus, used in the failure message and in the log
  // lines below.
  if (!HasShaderCorpus(&corpus)) {
    NativeUnavailable("no offline shader corpus (embedded pack or " + corpus +
                      "; tools/shaders, docs/native-port-plan.md section 6)");
  }
  if (settings.ab_mode) {
    if (!ab_factory) NativeUnavailable("kx_native_ab_mode needs the in-process Xenos backend");
    ZIV_INFO(ziv::log::core(), "kx_renderer=native: A/B mode, Xenos renders and presents, native renders offscreen ({})",
             corpus);
    // Mode 2 also counts as active in NativeRendererActive, so swaps reach the native renderer
    // while Xenos presents.
    NativeRendererMode.exchange(2);
    ab_factory(out);
    return out;
  }
  ZIV_INFO(ziv::log::core(), "kx_renderer=native: native graphics system, no Xenos emulation ({})", corpus);
  NativeRendererMode.exchange(1);
  // The wrapper takes ownership and turns a failed set-up status into the end of the process.
  out = std::make_unique<StrictNativeGraphicsSystem>(std::make_unique<D3D12NativeGraphicsSystem>(0));
  return out;
}

StrictNativeGraphicsSystem::StrictNativeGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem> inner)
    : inner_(std::move(inner)) {}
StrictNativeGraphicsSystem::~StrictNativeGraphicsSystem() = default;

uint32_t StrictNativeGraphicsSystem::SetupPresentation(ziv::ui::WindowedAppContext* app_context) {
  const uint32_t status = inner_->SetupPresentation(app_context);
  // Statuses from 0x40000000 up count as failure, the same limit the thread start-up uses.
  if (status >= 0x40000000u) NativeUnavailable("D3D12 presentation of the native graphics system failed");
  return status;
}

uint32_t StrictNativeGraphicsSystem::SetupGuestGpu(ziv::runtime::FunctionDispatcher* dispatcher,
                                                   ziv::system::KernelState* kernel_state) {
  const uint32_t status = inner_->SetupGuestGpu(dispatcher, kernel_state);
  if (status >= 0x40000000u) NativeUnavailable("guest GPU setup of the native graphics system failed");
  return status;
}

void BridgeOnSwap(uint8_t* base, uint32_t r3, uint32_t r4) {
  // Counted before use, so the renderer sees the first swap as number 1. The count also advances
  // when native is inactive.
  ++g_bridge_swap_count;
  SwapCapture(base, r3, r4);
  if (NativeRendererActive()) {
    NoteSwapHeartbeat();
    Renderer::Get().OnSwap(base, r4, g_bridge_swap_count);
  }
}

// The mode is tested first, so without the native renderer the answer is false and Renderer::Get
// is not called.
bool BridgeIsDlssOff() { return NativeRendererActive() && Renderer::Get().IsDlssOff(); }

bool BridgeRecordCoopSplitMarker(uint8_t* base, uint32_t step, uint64_t frame, uint32_t generation) {
  if (!NativeRendererActive()) return false;
  return Renderer::Get().RecordCoopSplitMarker(base, step, frame, generation);
}

uint64_t BridgeSwapCount() { return g_bridge_swap_count; }

}  // namespace aerolith::native
