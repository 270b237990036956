// The test title's co-op world view drawn on the CPU: where a gameplay camera (6 units out from its target and 3 up,
// aimed 1 unit above it) sees its own target's marker, in the pixels of a 1280x720 view of the given aspect. The
// rectangle does not depend on the angle the camera has circled to, so any frame of a run shows it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "coop_world_draw.h"

namespace test_support {

// {x0, y0, x1, y1}, the ends exclusive, as the title rounds its marker's rectangle.
inline std::array<int32_t, 4> OwnMarkerRect(float aspect, float fov = 1.0f) {
  namespace draw = test_title::world_draw;
  const float position[3] = {0.0f, 3.0f, 6.0f}, aim[3] = {0.0f, 1.0f, 0.0f};
  float f[3];
  for (int i = 0; i < 3; ++i) f[i] = aim[i] - position[i];
  const float length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  for (float& c : f) c /= length;
  float r[3] = {f[2], 0.0f, -f[0]};
  const float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
  r[0] /= rl, r[2] /= rl;
  const float u[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
  const float focal = 1.0f / std::tan(fov * 0.5f);
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  for (int corner = 0; corner < 4; ++corner) {
    const float side = (corner & 1) ? draw::kMarkerHalfWidth : -draw::kMarkerHalfWidth;
    const float height = (corner & 2) ? draw::kMarkerHeight : 0.0f;
    float d[3];
    for (int k = 0; k < 3; ++k) d[k] = side * r[k] + (k == 1 ? height : 0.0f) - position[k];
    const float z = d[0] * f[0] + d[1] * f[1] + d[2] * f[2];
    const float x = ((d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) * focal / (aspect * z) + 1.0f) * 640.0f;
    const float y = (1.0f - (d[0] * u[0] + d[1] * u[1] + d[2] * u[2]) * focal / z) * 360.0f;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return {int32_t(std::lround(x0)), int32_t(std::lround(y0)), int32_t(std::lround(x1)), int32_t(std::lround(y1))};
}

// The HUD's stamina meter for a scaled stamina (0..10000) as the player's HUD should show it: the fill, from the
// window's left end for the share of the meter the stamina above 500 of the 9,500 above it covers, and the notch mark
// above the window where the fill ends; {x0, y0, x1, y1}, ends exclusive, in the pixels of the 1280x720 view.
struct StaminaMeterRects {
  std::array<int32_t, 4> window, fill, notch;
};
inline StaminaMeterRects StaminaMeterFor(int32_t scaled) {
  namespace draw = test_title::world_draw;
  const double share = std::clamp((double(scaled) - 500.0) / 9500.0, 0.0, 1.0);
  const int32_t end = draw::kMeterLeft + int32_t(std::lround(share * draw::kMeterWidth));
  return {{draw::kMeterLeft, draw::kMeterTop, draw::kMeterLeft + draw::kMeterWidth, draw::kMeterBottom},
          {draw::kMeterLeft, draw::kMeterTop, end, draw::kMeterBottom},
          {end - draw::kNotchHalfWidth, draw::kNotchTop, end + draw::kNotchHalfWidth, draw::kMeterTop}};
}

}  // namespace test_support
