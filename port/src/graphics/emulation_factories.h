// The GPU emulation's graphics systems as the application and the native front end ask for them, and the two
// services of the running emulation that the native renderer reads: the register file after each swap and the
// guest gamma ramp.
#pragma once

#include <cstdint>
#include <memory>

#include "graphics/d3d12/trace_graphics_system.h"

namespace ziv::system {
class IGraphicsSystem;
}

namespace aerolith {

// The Direct3D 12 emulation; the variant without post effects when `kx_post_effects` reads exactly "false".
void CreateEmulationGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out);
// The trace renderer: tracing on, post effects off when `kx_post_effects` reads exactly "false".
void CreateKxGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out);
// The emulation behind the native front end's A/B comparison: tracing and the post-effect skips both off.
void CreateAbGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out);

// Called after every swap of the emulation with (swap number, registers, register count); null removes it.
using ziv::graphics::d3d12::SetSwapRegisterObserver;
// The running emulation's 256-entry guest gamma ramp; false when none runs.
using ziv::graphics::d3d12::CopyGuestGammaRamp;

}  // namespace aerolith
