// Settings of the Direct3D 12 command processor (category "GPU/D3D12").
#pragma once

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(d3d12_bindless);
ZIV_DECLARE_FLAG_BOOL(d3d12_readback_memexport);
ZIV_DECLARE_FLAG_BOOL(d3d12_readback_resolve);
ZIV_DECLARE_FLAG_BOOL(d3d12_submit_on_primary_buffer_end);
