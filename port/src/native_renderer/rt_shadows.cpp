// The settings of the character, cape and scene capture (category "Aerolith Native").
#include "native_renderer/rt_shadows.h"

namespace {
constexpr const char* kCategory = "Aerolith Native";
}

// Turning this off takes the cape out of both the reflections and the shadows, because they share
// the one capture.
ZIV_DEFINE_FLAG_BOOL(kx_rt_cape, true, kCategory,
                     "Ray tracing: capture Skyguard's cape (CPU cloth, world-space vertices) with the characters, so "
                     "reflections and shadows have it");
// 0 lifts the limit instead of excluding every draw.
ZIV_DEFINE_FLAG_INT32(kx_rt_ab_max_vertices, 0, kCategory,
                      "Debug A/B: with kx_rt_ab_vs, the A/B swap leaves out only the character draws of at most this "
                      "many vertex records (0 = all of them)");
// The range includes 0, but 0 is taken as the off state.
ZIV_DEFINE_FLAG_DOUBLE(kx_rt_test_cube, 0.0, kCategory,
                       "Ray tracing: light-space depth of a 6-unit test cube on the sun line while both RT options are "
                       "off (0 = no cube)")
    .range(0, 1);
// The values are bits and add up: 5 leaves out indexed scene draws and instanced draws, and 15
// leaves out all four sources.
ZIV_DEFINE_FLAG_INT32(kx_rt_exclude_sources, 0, kCategory,
                      "Ray tracing: capture sources left out of the scene: 1 indexed scene draws, 2 the shadow caster "
                      "pass, 4 instanced draws, 8 skinned characters")
    .range(0, 15);
