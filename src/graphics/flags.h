// General settings of the emulation path and the debug-marker switch.
#pragma once

#include <string>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(gpu_allow_invalid_fetch_constants);
ZIV_DECLARE_FLAG_BOOL(native_2x_msaa);
ZIV_DECLARE_FLAG_BOOL(depth_float24_round);
ZIV_DECLARE_FLAG_BOOL(depth_float24_convert_in_pixel_shader);
ZIV_DECLARE_FLAG_BOOL(depth_transfer_not_equal_test);
ZIV_DECLARE_FLAG_BOOL(gamma_render_target_as_unorm16);
ZIV_DECLARE_FLAG_STRING(dump_shaders);
ZIV_DECLARE_FLAG_BOOL(use_fuzzy_alpha_epsilon);
ZIV_DECLARE_FLAG_BOOL(gpu_debug_markers);

namespace ziv::graphics {

// The folder shaders are dumped to (empty: none); safe from any thread, the storage may change under a reader.
std::string GetDumpShadersPath();

// Evaluated once and then cached: the setting, else whether a frame debugger is attached.
bool IsGpuDebugMarkersEnabled();

}  // namespace ziv::graphics
