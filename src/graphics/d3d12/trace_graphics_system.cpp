/*
 * Surrounds the backend's draws, resolves and swaps with tracer calls, where a Before call that
 * returns true replaces the backend's work. Two atomics at file scope link the processor to
 * outside callers: one holds the observer passed to the tracer at each swap, the other the
 * processor whose gamma ramp can be copied. The factory functions differ in the class they build
 * and the two flags they give it, which reach the tracer as settings when the command processor is
 * created.
 */
#include "graphics/d3d12/trace_graphics_system.h"

#include <atomic>

#include "cvar/cvar.h"

namespace ziv::graphics::d3d12 {

namespace {
std::atomic<DrawTracer::SwapObserver> swap_register_observer{nullptr};
std::atomic<KxCommandProcessor*> active_processor{nullptr};
}  // namespace

KxCommandProcessor::KxCommandProcessor(KxGraphicsSystem* owner, system::KernelState* kernel_state,
                                       D3D12CommandProcessorDependencies dependencies,
                                       const DrawTracerSettings& settings)
    : D3D12CommandProcessor(owner, kernel_state, std::move(dependencies)), owner_(owner), tracer_(settings) {
  active_processor.store(this);
}

KxCommandProcessor::~KxCommandProcessor() {
  KxCommandProcessor* self = this;
  // Clears the pointer only while it still names this object, so a processor destroyed after its
  // successor was built leaves the successor published. The local copy is needed because a failed
  // exchange overwrites it.
  active_processor.compare_exchange_strong(self, nullptr);
}

bool KxCommandProcessor::IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                                   const IndexBufferInfo* index_buffer, bool major_mode_explicit) {
  const RegisterFile& regs = register_file();
  // True means the tracer took the draw over: the backend and AfterDraw are both skipped, yet the
  // caller is told it succeeded.
  if (tracer_.BeforeDraw(regs, ActiveShaders(), uint32_t(primitive_type), index_count, index_buffer)) {
    return true;
  }
  bool result = D3D12CommandProcessor::IssueDraw(primitive_type, index_count, index_buffer, major_mode_explicit);
  tracer_.AfterDraw(regs, ActiveShaders(), uint32_t(primitive_type), index_count, index_buffer, result);
  return result;
}

bool KxCommandProcessor::IssueCopy() {
  const RegisterFile& regs = register_file();
  if (tracer_.BeforeCopy(regs, ActiveShaders())) {
    return true;
  }
  bool result = D3D12CommandProcessor::IssueCopy();
  tracer_.AfterCopy(regs, ActiveShaders(), result);
  return result;
}

void KxCommandProcessor::IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width, uint32_t frontbuffer_height) {
  D3D12CommandProcessor::IssueSwap(frontbuffer_ptr, frontbuffer_width, frontbuffer_height);
  // The A/B dump reads back what the swap just gave the presenter.
  auto capture = [this](ui::RawImage& image) {
    // Without a presenter, as in a headless setup, the capture reports false instead of an image.
    ui::Presenter* presenter = graphics_system_ ? graphics_system_->GetPresenter() : nullptr;
    return presenter && presenter->CaptureGuestOutput(image);
  };
  tracer_.AfterSwap(register_file(), ActiveShaders(), swap_register_observer.load(), capture);
}

KxGraphicsSystem::~KxGraphicsSystem() = default;

std::unique_ptr<CommandProcessor> KxGraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<KxCommandProcessor>(this, kernel_state(), dependencies(),
                                              ReadDrawTracerSettings(trace_enabled_, post_effects_off_));
}

bool IsPostEffectsDisabled() { return cvar::GetFlagByName("kx_post_effects") == "false"; }

std::unique_ptr<GraphicsSystem> CreateKxGraphicsSystem() {
  return std::make_unique<KxGraphicsSystem>(true, IsPostEffectsDisabled());
}

std::unique_ptr<GraphicsSystem> CreateAbGraphicsSystem() { return std::make_unique<KxGraphicsSystem>(false, false); }

std::unique_ptr<GraphicsSystem> CreateEmulationGraphicsSystem() {
  // The trace variant is used here just to carry the post-effects switch. The plain backend
  // publishes no processor, so CopyGuestGammaRamp then finds none of its own.
  if (IsPostEffectsDisabled()) {
    return std::make_unique<KxGraphicsSystem>(false, true);
  }
  return std::make_unique<D3D12GraphicsSystem>();
}

void SetSwapRegisterObserver(DrawTracer::SwapObserver observer) { swap_register_observer.store(observer); }

bool CopyGuestGammaRamp(uint32_t out[256]) {
  KxCommandProcessor* processor = active_processor.load();
  if (!processor || !out) {
    return false;
  }
  // Written on the command thread; read here one entry at a time, as a ramp update in flight is harmless.
  const uint32_t* table = processor->gamma_ramp_table();
  for (uint32_t i = 0; i < 256; ++i) {
    // The relaxed load keeps each entry whole, but the 256 entries together may mix an old and a
    // new ramp.
    out[i] = __atomic_load_n(&table[i], __ATOMIC_RELAXED);
  }
  return true;
}

}  // namespace ziv::graphics::d3d12
