// The EDRAM tile layout as tests read it back: which host pixel and guest sample an element of a tile holds.
#pragma once

#include <cstdint>

namespace ziv::graphics::edram_test {

// What the EDRAM buffer holds, element by element, from a render target's host pixels (one or two words each) by
// the tile layout: tiles of 80 x 16 32-bit elements (40 x 16 64-bit ones) times the scale, rows of `pitch` tiles
// from the render target's base, wrapping at 2048 tiles, depth tiles with the halves of each row exchanged.
struct EdramModel {
  uint32_t scale_x = 1, scale_y = 1, msaa = 0;
  bool is_64bpp = false, is_depth = false;
  uint32_t tile_width() const { return (80 * scale_x) >> (is_64bpp ? 1 : 0); }
  uint32_t tile_height() const { return 16 * scale_y; }
  // The host pixel an element of a tile stands for.
  void Pixel(uint32_t rt_tile, uint32_t rt_pitch, uint32_t ex, uint32_t ey, uint32_t& px, uint32_t& py) const {
    if (is_depth) ex = (ex + tile_width() / 2) % tile_width();
    px = (rt_tile % rt_pitch) * (tile_width() >> (msaa == 2 ? 1 : 0)) + (ex >> (msaa == 2 ? 1 : 0));
    py = (rt_tile / rt_pitch) * (tile_height() >> (msaa ? 1 : 0)) + (ey >> (msaa ? 1 : 0));
  }
  // The guest sample of its pixel an element holds: rows first (2x is two rows), then columns.
  uint32_t Sample(uint32_t ex, uint32_t ey) const {
    if (!msaa) return 0;
    return (ey & 1) | (msaa == 2 ? (ex & 1) << 1 : 0);
  }
};

}  // namespace ziv::graphics::edram_test
