// The per-draw gate of the Direct3D 12 replay, as far as this build draws: the draw's shaders are found in the
// shader registry, the benchmark hides everything of a frame from the title scene's marker draw on, and a draw
// without registered shaders or declaration is refused.
#pragma once

#include <cstdint>

namespace aerolith::native {

// The pixel shader of the title scene's first draw: from it on, a benchmark frame shows the scene without the
// title's user interface.
inline constexpr uint64_t kBenchmarkMarkerPixelKey = 0xB397B05F4CE5D5BBull;

class DrawPreparation {
 public:
  // One recorded draw on `device` (guest address); guest words are read as the replayed command saw them. False
  // when nothing may be drawn.
  bool PrepareDraw(uint8_t* guest_base, uint32_t device);
  // At the frame end: whether the frame reached the marker draw. Starts the next frame's marker state.
  bool EndFrame();

  uint64_t vertex_key() const { return vertex_key_; }
  uint64_t pixel_key() const { return pixel_key_; }
  uint64_t shader_failures() const { return shader_failures_; }

 private:
  bool benchmark_ui_hidden_ = false;
  uint64_t vertex_key_ = 0;  // of the last prepared draw
  uint64_t pixel_key_ = 0;
  uint64_t shader_failures_ = 0;
};

}  // namespace aerolith::native
