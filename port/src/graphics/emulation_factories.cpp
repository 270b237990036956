/*
 * Forwards each request to the Direct3D 12 factory of the same name; assigning to out destroys a
 * system it already held, after the new one is created.
 */
#include "graphics/emulation_factories.h"

#include "runtime/graphics_system.h"

namespace aerolith {

void CreateEmulationGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = ziv::graphics::d3d12::CreateEmulationGraphicsSystem();
}

void CreateKxGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = ziv::graphics::d3d12::CreateKxGraphicsSystem();
}

void CreateAbGraphicsSystem(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
  out = ziv::graphics::d3d12::CreateAbGraphicsSystem();
}

}  // namespace aerolith
