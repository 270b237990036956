// The viewport clamp of a draw: which surface bounds it, and the normalised viewport cut to it.
#include "native_renderer/d3d12/viewport_clamp.h"

#include <gtest/gtest.h>

namespace aerolith::native {
namespace {

using graphics::guest::Viewport;

TEST(ViewportClamp, TheViewportIsCutToTheBoundSurfaceUnlessTheGuestTransformsX) {
  Surface colour, depth;
  colour.width = 640, colour.height = 360;
  depth.width = 512, depth.height = 512;
  depth.format_code = kDepthSurfaceFormatCode;
  const struct {
    const char* name;
    uint32_t vte;
    const Surface* colour;
    const Surface* depth;
    Viewport in, out;
  } cases[] = {
      // Without a surface: 1280x720 (a bare normalisation would keep 1920x1080).
      {"no surface", 0, nullptr, nullptr, {0, 0, 1920, 1080, 0, 1}, {0, 0, 1280, 720, 0, 1}},
      {"colour", 0, &colour, &depth, {100, 50, 1000, 1000, 0, 1}, {100, 50, 540, 310, 0, 1}},
      {"depth only", 0, nullptr, &depth, {-10, 0, 1000, 100, 0.5f, 2}, {0, 0, 512, 100, 0.5f, 1}},
      {"inside", 0, &colour, nullptr, {10, 20, 30, 40, 0, 1}, {10, 20, 30, 40, 0, 1}},
      {"bit 0 set", 1, &colour, nullptr, {100, 50, 1000, 1000, 0, 1}, {100, 50, 1000, 1000, 0, 1}},
      // An invalid size takes the default, which is then cut to the surface.
      {"invalid size", 0, &colour, nullptr, {5, 5, 0, 100, 0, 1}, {0, 0, 640, 360, 0, 1}},
      // Wholly outside: left as it is.
      {"outside", 0, &colour, nullptr, {700, 0, 100, 100, 0, 1}, {700, 0, 100, 100, 0, 1}},
  };
  for (const auto& c : cases) {
    Viewport v = c.in;
    const Viewport result = ClampViewport(v, SelectViewportClamp(c.vte, c.colour, c.depth));
    EXPECT_EQ(result, c.out) << c.name;
    EXPECT_EQ(v, c.out) << c.name;
  }
}

}  // namespace
}  // namespace aerolith::native
