// The settings of the character, cape and scene capture.
#pragma once

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(kx_rt_cape);
ZIV_DECLARE_FLAG_INT32(kx_rt_ab_max_vertices);
ZIV_DECLARE_FLAG_DOUBLE(kx_rt_test_cube);
ZIV_DECLARE_FLAG_INT32(kx_rt_exclude_sources);
