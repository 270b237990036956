// Frame generation through a user-provided library. This build has no frame generation: the settings are
// declared so that their readers can turn a request into a warning (Direct3D 12) or a refusal (Vulkan).
#pragma once

#include <string>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(kx_lsfg);
ZIV_DECLARE_FLAG_STRING(kx_lsfg_dll);
ZIV_DECLARE_FLAG_STRING(kx_lsfg_mode);
