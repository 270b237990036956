// Guest draw state turned into neutral values: viewport, scissor, render-target layout and primitive type. Pure
// functions of guest register values; the replay decoders and the draw path share them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace aerolith::graphics::guest {

// x, y, width, height, min depth, max depth.
using Viewport = std::array<float, 6>;

struct ViewportOverride {
  float width = 0.0f;
  float height = 0.0f;
  bool enabled = false;
};

// Window scissor top-left, window scissor bottom-right, window offset, screen scissor top-left, screen scissor
// bottom-right.
using ScissorRegisters = std::array<uint32_t, 5>;
struct ScissorRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScissorRect&) const = default;
};

struct SurfaceLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edram_base = 0;  // tile index
  uint32_t format = 0;
  uint32_t msaa = 0;  // 0 = 1x, 1 = 2x, 2 = 4x
  uint32_t tile_count = 0;
  bool operator==(const SurfaceLayout&) const = default;
};

// A size outside (0, 8192] takes the target size; depths are clamped to [0, 1]; the override replaces the
// rectangle; then the rectangle is scaled. The result is also written back to `viewport`.
Viewport NormalizeViewport(Viewport& viewport, float target_width, float target_height,
                           const ViewportOverride& override_size, float scale);

// The full 16384 square unless the scissor is enabled, not disabled and has a window bottom-right.
ScissorRect ComputeScissor(const ScissorRegisters& registers, bool enabled, bool disabled, float scale);

SurfaceLayout ComputeSurfaceLayout(uint32_t surface_info, uint32_t info, uint32_t size, bool is_depth);

// The guest primitive as the neutral code (0 point list .. 6 rectangle list); false with "Unsupported Xenos
// primitive N" for any other.
bool MapPrimitiveType(uint32_t xenos_type, uint32_t& code, std::string& error);

}  // namespace aerolith::graphics::guest
