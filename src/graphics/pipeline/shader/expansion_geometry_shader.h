// Geometry shaders that expand the console's point sprites, rectangle lists and quad lists, which Direct3D 12
// cannot draw, into triangle strips. Generated per key as complete DXBC containers; no shader compiler runs.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/pipeline/shader/pipeline_description.h"

namespace ziv::graphics {

// The container bytes (as words) for the key; empty for a key of type 0.
std::vector<uint32_t> GenerateExpansionGeometryShader(GeometryShaderKey key);

}  // namespace ziv::graphics
