// UI tests run on SDL's off-screen video driver: windows, renderers and events without a display.
#pragma once

#include <cstdlib>

namespace ziv::test {

inline void UseOffscreenVideo() { setenv("SDL_VIDEODRIVER", "offscreen", 1); }

}  // namespace ziv::test
