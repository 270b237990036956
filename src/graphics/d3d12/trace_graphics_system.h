// The trace and diagnostic variant of the Direct3D 12 graphics system: its command processor hands every draw,
// resolve and swap to a DrawTracer around the backend's own work, and publishes itself so that the native front end
// can read the guest gamma ramp and observe the register file after each swap.
#pragma once

#include <cstdint>
#include <memory>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/draw_tracer.h"

namespace ziv::graphics::d3d12 {

class KxGraphicsSystem;

class KxCommandProcessor : public D3D12CommandProcessor {
 public:
  KxCommandProcessor(KxGraphicsSystem* owner, system::KernelState* kernel_state,
                     D3D12CommandProcessorDependencies dependencies, const DrawTracerSettings& settings);
  ~KxCommandProcessor() override;

  void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width, uint32_t frontbuffer_height) override;
  const DrawTracer& tracer() const { return tracer_; }

 protected:
  bool IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count, const IndexBufferInfo* index_buffer,
                 bool major_mode_explicit) override;
  bool IssueCopy() override;

 private:
  DrawTracer::Shaders ActiveShaders() const { return {active_vertex_shader(), active_pixel_shader()}; }

  KxGraphicsSystem* owner_;
  DrawTracer tracer_;
};

class KxGraphicsSystem : public D3D12GraphicsSystem {
 public:
  KxGraphicsSystem(bool trace_enabled, bool post_effects_off, D3D12CommandProcessorDependencies dependencies = {})
      : D3D12GraphicsSystem(std::move(dependencies)),
        trace_enabled_(trace_enabled),
        post_effects_off_(post_effects_off) {}
  ~KxGraphicsSystem() override;

  bool trace_enabled() const { return trace_enabled_; }
  bool post_effects_off() const { return post_effects_off_; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;

 private:
  bool trace_enabled_;
  bool post_effects_off_;
};

// True when the setting kx_post_effects reads exactly "false".
bool IsPostEffectsDisabled();
// The trace renderer: tracing on, post effects as the setting says.
std::unique_ptr<GraphicsSystem> CreateKxGraphicsSystem();
// The emulation backend of the native front end's A/B comparison: no tracing, post effects on.
std::unique_ptr<GraphicsSystem> CreateAbGraphicsSystem();
// The plain backend, or the variant that skips the post effects when they are off.
std::unique_ptr<GraphicsSystem> CreateEmulationGraphicsSystem();

// Called after every swap of the trace variant with (swap number, registers, register count).
void SetSwapRegisterObserver(DrawTracer::SwapObserver observer);
// The active trace command processor's guest gamma ramp; false without one or without `out`.
bool CopyGuestGammaRamp(uint32_t out[256]);

}  // namespace ziv::graphics::d3d12
