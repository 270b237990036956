/*
 * Picks the rectangle limit from the bound surface, then cuts the normalised guest viewport to it
 * in place.
 */
#include "native_renderer/d3d12/viewport_clamp.h"

#include <algorithm>

namespace aerolith::native {

ViewportClamp SelectViewportClamp(uint32_t vte_cntl, const Surface* colour, const Surface* depth) {
  ViewportClamp clamp;
  // Returns before any surface is looked at, so the sizes keep their defaults and ClampViewport
  // only normalises.
  if (vte_cntl & 1) {
    clamp.enabled = false;
    return clamp;
  }
  if (const Surface* bound = colour ? colour : depth) {
    clamp.width = float(bound->width);
    clamp.height = float(bound->height);
  }
  return clamp;
}

graphics::guest::Viewport ClampViewport(graphics::guest::Viewport& viewport, const ViewportClamp& clamp) {
  graphics::guest::NormalizeViewport(viewport, 1280.0f, 720.0f, {}, 1.0f);
  if (!clamp.enabled) return viewport;
  const float left = std::max(viewport[0], 0.0f), top = std::max(viewport[1], 0.0f);
  const float right = std::min(viewport[0] + viewport[2], clamp.width);
  const float bottom = std::min(viewport[1] + viewport[3], clamp.height);
  // Equality counts as outside too, so no zero or negative size is written. Otherwise x=-10 with
  // width 100 becomes x=0 with width 90.
  if (right <= left || bottom <= top) return viewport;
  viewport[0] = left;
  viewport[1] = top;
  viewport[2] = right - left;
  viewport[3] = bottom - top;
  return viewport;
}

}  // namespace aerolith::native
