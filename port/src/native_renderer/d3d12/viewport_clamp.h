// The surface a draw's viewport is kept inside. The guest viewport is normalised (an invalid size takes the
// default 1280x720) and, unless the guest transforms x itself (PA_CL_VTE_CNTL bit 0 set), cut to the bound colour
// surface, else the bound depth surface, else 1280x720: the console never rasterises outside its target, and a
// host viewport past the surface would move the guest's pixels. The normalisation's override takes no part here.
#pragma once

#include <cstdint>

#include "native_renderer/d3d12/surface_table.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

struct ViewportClamp {
  float width = 1280.0f;
  float height = 720.0f;
  bool enabled = true;
};

// The clamp surface of a draw: guest sizes of the bound colour target 0, else of the depth surface (null: none).
ViewportClamp SelectViewportClamp(uint32_t vte_cntl, const Surface* colour, const Surface* depth);

// NormalizeViewport with the default size, no override and scale 1, then, with clamping on, the rectangle cut to
// the clamp surface; a rectangle wholly outside it is left as it is (nothing of it reaches the surface). The result
// is also written back.
graphics::guest::Viewport ClampViewport(graphics::guest::Viewport& viewport, const ViewportClamp& clamp);

}  // namespace aerolith::native
