/*
 * Turns the captured guest device's viewport, scissor, stencil reference and blend factor into
 * host calls. Apply reads big-endian words from captured memory, works out each state and issues a
 * call only when the result differs from the one it last sent. The remembered values describe one
 * stream of calls, so they hold only while nothing else changes these states on it.
 */
#include "native_renderer/d3d12/fixed_function_state.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/d3d12/viewport_clamp.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kDeviceViewport = 0x3058;  // x, y, width, height (u32), min and max depth (float)
constexpr uint32_t kDeviceVteControl = 0x28CC;
constexpr uint32_t kDeviceStencilRefMask = 0x2880;
constexpr uint32_t kDeviceBlendColour = 0x2860;  // red, green, blue, alpha
constexpr float kDefaultWidth = 1280.0f, kDefaultHeight = 720.0f;


}  // namespace

D3D12_VIEWPORT DrawViewport(graphics::guest::Viewport guest, bool vte_x_scale, float clamp_width, float clamp_height,
                            float render_scale) {
  graphics::guest::Viewport v = guest;
  ClampViewport(v, ViewportClamp{clamp_width, clamp_height, !vte_x_scale});
  if (render_scale != 1.0f) {
    // The edges are rounded, not the size, so neighbours still meet. At scale 1.5, x 1 and width 1
    // become x 2 and width 1 (right edge 3), and a viewport at x 2 starts at 3.
    const float x = std::round(v[0] * render_scale), y = std::round(v[1] * render_scale);
    const float w = std::round((v[0] + v[2]) * render_scale) - x;
    const float h = std::round((v[1] + v[3]) * render_scale) - y;
    v = {x, y, w, h, v[4], v[5]};
  }
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

void FixedFunctionState::Apply(const FixedFunctionInputs& in, DynamicStateCalls& calls) {
  const auto word = [&](uint32_t offset) { return ReadCapturedBe32(in.guest_base, in.device + offset); };

  graphics::guest::Viewport guest;
  // Position and size are integers converted by value, while the depths are float bits taken as
  // they are: 0x3F800000 is 1.0.
  for (uint32_t i = 0; i < 4; ++i) guest[i] = float(word(kDeviceViewport + 4 * i));
  guest[4] = std::bit_cast<float>(word(kDeviceViewport + 16));
  guest[5] = std::bit_cast<float>(word(kDeviceViewport + 20));
  const bool vte_x_scale = word(kDeviceVteControl) & 1;
  float clamp_width = kDefaultWidth, clamp_height = kDefaultHeight;
  // The colour target's size wins over the depth target's; 1280 by 720 serves when neither has a
  // width.
  if (in.colour_width != 0) {
    clamp_width = float(in.colour_width), clamp_height = float(in.colour_height);
  } else if (in.depth_width != 0) {
    clamp_width = float(in.depth_width), clamp_height = float(in.depth_height);
  }
  const D3D12_VIEWPORT viewport = DrawViewport(guest, vte_x_scale, clamp_width, clamp_height, in.render_scale);
  const auto same_viewport = [&] {
    return viewport.TopLeftX == viewport_.TopLeftX && viewport.TopLeftY == viewport_.TopLeftY &&
           viewport.Width == viewport_.Width && viewport.Height == viewport_.Height &&
           viewport.MinDepth == viewport_.MinDepth && viewport.MaxDepth == viewport_.MaxDepth;
  };
  // The comparison is made after clamping and scaling, so a guest change that gives the same host
  // viewport sends nothing.
  if (!valid_ || !same_viewport()) {
    calls.SetViewport(viewport);
    viewport_ = viewport;
  }

  // This rectangle spans the largest 2D texture Direct3D 12 allows, so it cuts nothing off; it
  // also applies while tiling is active, even with the guest's scissor enabled.
  D3D12_RECT scissor = {0, 0, 16384, 16384};
  if (in.scissor_enabled && !in.tiling_active) {
    const graphics::guest::ScissorRect r =
        graphics::guest::ComputeScissor(in.scissor_registers, true, false, in.render_scale);
    scissor = {r.left, r.top, r.right, r.bottom};
  }
  if (!valid_ || scissor.left != scissor_.left || scissor.top != scissor_.top || scissor.right != scissor_.right ||
      scissor.bottom != scissor_.bottom) {
    calls.SetScissor(scissor);
    scissor_ = scissor;
  }

  // Only the low byte is the reference: 0x00FF0180 gives 0x80.
  const uint32_t ref = word(kDeviceStencilRefMask) & 0xFF;
  if (!valid_ || ref != stencil_ref_) {
    calls.SetStencilRef(ref);
    stencil_ref_ = ref;
  }

  std::array<float, 4> factor;
  for (uint32_t i = 0; i < 4; ++i) factor[i] = std::bit_cast<float>(word(kDeviceBlendColour + 4 * i));
  if (!valid_ || factor != blend_factor_) {
    calls.SetBlendFactor(factor.data());
    blend_factor_ = factor;
  }
  // One flag covers all four states, so it is set only after each has been sent once.
  valid_ = true;
}

}  // namespace aerolith::native
