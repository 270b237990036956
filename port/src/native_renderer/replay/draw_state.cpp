#include "native_renderer/replay/draw_state.h"

#include <algorithm>
#include <cmath>

namespace aerolith::graphics::guest {

Viewport NormalizeViewport(Viewport& viewport, float target_width, float target_height,
                           const ViewportOverride& override_size, float scale) {
  Viewport& v = viewport;
  // NaN fails both tests and is replaced as well.
  const auto valid = [](float size) { return size > 0.0f && size <= 8192.0f; };
  if (!valid(v[2]) || !valid(v[3])) {
    v[0] = 0.0f;
    v[1] = 0.0f;
    v[2] = target_width;
    v[3] = target_height;
  }
  v[4] = std::clamp(v[4], 0.0f, 1.0f);
  v[5] = std::clamp(v[5], 0.0f, 1.0f);
  if (override_size.enabled) {
    v[0] = 0.0f;
    v[1] = 0.0f;
    v[2] = override_size.width;
    v[3] = override_size.height;
  }
  for (int i = 0; i < 4; ++i) v[i] *= scale;
  return v;
}

namespace {

int32_t SignExtend15(uint32_t value) { return int32_t(value << 17) >> 17; }

}  // namespace

ScissorRect ComputeScissor(const ScissorRegisters& r, bool enabled, bool disabled, float scale) {
  if (!enabled || disabled || r[1] == 0) return {0, 0, 16384, 16384};
  int64_t left = r[0] & 0x7FFF, top = (r[0] >> 16) & 0x7FFF;
  int64_t right = r[1] & 0x7FFF, bottom = (r[1] >> 16) & 0x7FFF;
  if ((r[0] & 0x80000000u) == 0) {
    const int32_t x = SignExtend15(r[2] & 0x7FFF), y = SignExtend15((r[2] >> 16) & 0x7FFF);
    left += x;
    right += x;
    top += y;
    bottom += y;
  }
  if (r[4] != 0) {
    left = std::max<int64_t>(left, r[3] & 0x7FFF);
    top = std::max<int64_t>(top, (r[3] >> 16) & 0x7FFF);
    right = std::min<int64_t>(right, r[4] & 0x7FFF);
    bottom = std::min<int64_t>(bottom, (r[4] >> 16) & 0x7FFF);
  }
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  const auto scaled = [scale](int64_t value) { return int32_t(std::lround(double(value) * scale)); };
  return {scaled(left), scaled(top), scaled(right), scaled(bottom)};
}

SurfaceLayout ComputeSurfaceLayout(uint32_t surface_info, uint32_t info, uint32_t size, bool is_depth) {
  SurfaceLayout layout;
  layout.width = (size >> 18) + 1;
  layout.height = ((size >> 3) & 0x7FFF) + 1;
  layout.edram_base = info & 0xFFF;
  layout.format = (info >> 16) & 0xF;
  layout.msaa = (surface_info >> 16) & 3;
  const bool narrow = !is_depth && ((layout.format & 0xD) == 5 || layout.format == 0xF);
  const uint32_t tile_width = narrow ? 40 : 80;
  const uint32_t pitch = (surface_info & 0x3FFF) != 0 ? surface_info & 0x3FFF : layout.width;
  const uint32_t columns = uint16_t((pitch << ((surface_info >> 17) & 1)) + tile_width - 1) / tile_width;
  const uint32_t rows = ((layout.height << (((surface_info >> 16) & 3) != 0 ? 1 : 0)) + 15) >> 4;
  layout.tile_count = columns * rows;
  return layout;
}

bool MapPrimitiveType(uint32_t xenos_type, uint32_t& code, std::string& error) {
  switch (xenos_type) {
    case 1: code = 0; return true;
    case 2: code = 1; return true;
    case 3: code = 2; return true;
    case 4: code = 3; return true;
    case 6: code = 4; return true;
    case 13: code = 5; return true;
    case 8: code = 6; return true;
    default:
      error = "Unsupported Xenos primitive " + std::to_string(xenos_type);
      return false;
  }
}

}  // namespace aerolith::graphics::guest
