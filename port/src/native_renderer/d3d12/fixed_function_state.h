// The dynamic state of a draw on the command list: viewport, scissor, stencil reference and blend factor from the
// guest device's shadows and the mirrored scissor registers, each set only when it changed since the last call on
// the current command-list state. Replay thread under the render lock.
#pragma once

#include <array>
#include <cstdint>

#include "d3d12/prelude.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

// The four command-list calls of this state.
class DynamicStateCalls {
 public:
  virtual ~DynamicStateCalls() = default;
  virtual void SetViewport(const D3D12_VIEWPORT& viewport) = 0;
  virtual void SetScissor(const D3D12_RECT& rect) = 0;
  virtual void SetStencilRef(uint32_t ref) = 0;
  virtual void SetBlendFactor(const float factor[4]) = 0;
};

class CommandListDynamicState final : public DynamicStateCalls {
 public:
  explicit CommandListDynamicState(ID3D12GraphicsCommandList* list) : list_(list) {}
  void SetViewport(const D3D12_VIEWPORT& viewport) override { list_->RSSetViewports(1, &viewport); }
  void SetScissor(const D3D12_RECT& rect) override { list_->RSSetScissorRects(1, &rect); }
  void SetStencilRef(uint32_t ref) override { list_->OMSetStencilRef(ref); }
  void SetBlendFactor(const float factor[4]) override { list_->OMSetBlendFactor(factor); }

 private:
  ID3D12GraphicsCommandList* list_;
};

struct FixedFunctionInputs {
  const uint8_t* guest_base = nullptr;
  uint32_t device = 0;
  graphics::guest::ScissorRegisters scissor_registers{};  // mirrored: window TL, BR, offset, screen TL, BR
  uint32_t colour_width = 0, colour_height = 0;  // the bound colour surface; 0: none
  uint32_t depth_width = 0, depth_height = 0;    // the bound depth surface; 0: none
  float render_scale = 1.0f;
  bool scissor_enabled = true;  // kx_native_scissor
  bool tiling_active = false;   // predicated tiling
};

class FixedFunctionState {
 public:
  void Apply(const FixedFunctionInputs& in, DynamicStateCalls& calls);
  // The command list's bindings were lost: the next Apply sets everything.
  void Invalidate() { valid_ = false; }

  // What was set last.
  const D3D12_VIEWPORT& viewport() const { return viewport_; }
  const D3D12_RECT& scissor() const { return scissor_; }

 private:
  bool valid_ = false;
  D3D12_VIEWPORT viewport_{};
  D3D12_RECT scissor_{};
  uint32_t stencil_ref_ = 0;
  std::array<float, 4> blend_factor_{};
};

// The viewport of the guest's six values: normalised against 1280 x 720, clamped into the clamp surface unless
// `vte_x_scale` (PA_CL_VTE_CNTL bit 0) is set, then scaled by the render scale with rounding half away from zero.
D3D12_VIEWPORT DrawViewport(graphics::guest::Viewport guest, bool vte_x_scale, float clamp_width, float clamp_height,
                            float render_scale);

}  // namespace aerolith::native
