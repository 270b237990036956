// UI tests run on SDL's dummy video driver: windows, renderers and events without a display.
#pragma once

#include <cstdlib>

namespace ziv::test {

inline void UseHeadlessVideo() { setenv("SDL_VIDEODRIVER", "dummy", 1); }

}  // namespace ziv::test
