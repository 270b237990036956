#include "graphics/d3d12/render_target_cache.h"

ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output_d3d12_intel, false, "GPU/D3D12",
                     "Native stencil value output for Intel D3D12");
// "rtv": host render targets, "rov": pixel-shader interlock, anything else: the device chooses.
ZIV_DEFINE_FLAG_STRING(render_target_path_d3d12, "", "GPU/D3D12", "D3D12 render target implementation path");
ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output, true, "GPU", "Enable native stencil value output");
