// The fixed-function stages in front of a translated domain shader: a vertex shader that turns the host vertex
// index into the guest's index or edge factor, and the hull shaders that pass the control points on and set the
// tessellation factors. Generated once as complete DXBC containers; no shader compiler runs.
#pragma once

#include <cstdint>
#include <vector>

namespace ziv::graphics {

// Tessellation modes of the pipeline description.
enum class TessellationMode : uint32_t { kDiscrete = 0, kContinuous = 1, kAdaptive = 2 };

// SV_VertexID in; adaptive: XETESSFACTOR, the guest's edge factor (a float in the index data, in guest byte order)
// plus one, clamped to the factor range; otherwise XEVERTEXID, the guest vertex index as the translated shaders
// compute it. Both read only the system constants at b0.
const std::vector<uint32_t>& GetTessellationVertexShader(bool adaptive);

// The hull shader for a host vertex shader kind (3 control-point-indexed triangles, 4 patch-indexed triangles,
// 5 control-point-indexed quads, 6 patch-indexed quads) and mode; null where there is none (adaptive needs a
// patch-indexed kind). Discrete and continuous take every factor from the upper end of the factor range, with
// integer or fractional even partitioning; adaptive takes one edge factor per input control point and gives the
// patch index to the domain shader.
const std::vector<uint32_t>* GetTessellationHullShader(uint32_t host_vertex_shader_kind, TessellationMode mode);

}  // namespace ziv::graphics
