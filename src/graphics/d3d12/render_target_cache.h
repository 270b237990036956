// Settings of the Direct3D 12 render-target cache; the cache itself builds on
// graphics/pipeline/render_target/cache.h.
#pragma once

#include <string>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output_d3d12_intel);
ZIV_DECLARE_FLAG_STRING(render_target_path_d3d12);
ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output);
