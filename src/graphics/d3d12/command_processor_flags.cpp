/*
 * Defines the boolean settings and their defaults: both readbacks start off, bindless resources
 * and submission at primary buffer end start on, and only bindless carries the restart lifecycle.
 */
#include "graphics/d3d12/command_processor_flags.h"

ZIV_DEFINE_FLAG_BOOL(d3d12_bindless, true, "GPU/D3D12", "Use bindless resources where available")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(d3d12_readback_memexport, false, "GPU/D3D12",
                     "Read data written by memory export in shaders on the CPU");
ZIV_DEFINE_FLAG_BOOL(d3d12_readback_resolve, false, "GPU/D3D12", "Read render-to-texture results on the CPU");
ZIV_DEFINE_FLAG_BOOL(d3d12_submit_on_primary_buffer_end, true, "GPU/D3D12",
                     "Submit command list when PM4 primary buffer ends");
