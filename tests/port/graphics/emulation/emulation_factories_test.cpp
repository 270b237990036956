// The three graphics systems the application and the native front end ask for: which variant each factory makes,
// with which switches, for each reading of kx_post_effects.
#include "graphics/emulation_factories.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cvar/cvar.h"
#include "runtime/graphics_system.h"

namespace {

using ziv::graphics::d3d12::D3D12GraphicsSystem;
using ziv::graphics::d3d12::KxGraphicsSystem;

// Sets kx_post_effects, runs the factory on an empty slot and probes the result with dynamic_cast.
// The emulation factory changes class with the setting: the plain backend for true,
// KxGraphicsSystem with post effects off for false. The trace factory keeps its class and flips
// post_effects_off, and the A/B factory gives the same result for both settings.
TEST(EmulationFactories, EachMakesItsVariantWithItsSwitchesForEachPostEffectsSetting) {
  struct Case {
    const char* name;
    void (*factory)(std::unique_ptr<ziv::system::IGraphicsSystem>&);
    const char* post_effects;
    bool kx;  // the trace variant rather than the plain backend
    // The defaults serve the plain backend's row, where neither switch is checked.
    bool trace = false;
    bool post_effects_off = false;
  };
  const Case cases[] = {
      {"emulation, post effects on", aerolith::CreateEmulationGraphicsSystem, "true", false},
      {"emulation, post effects off", aerolith::CreateEmulationGraphicsSystem, "false", true, false, true},
      {"trace, post effects on", aerolith::CreateKxGraphicsSystem, "true", true, true, false},
      {"trace, post effects off", aerolith::CreateKxGraphicsSystem, "false", true, true, true},
      {"A/B, post effects on", aerolith::CreateAbGraphicsSystem, "true", true, false, false},
      {"A/B, post effects off", aerolith::CreateAbGraphicsSystem, "false", true, false, false},
  };
  // The flag outlives this test, so its old value is put back after the loop.
  const std::string saved = ziv::cvar::GetFlagByName("kx_post_effects");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_post_effects", c.post_effects));
    std::unique_ptr<ziv::system::IGraphicsSystem> slot;
    c.factory(slot);
    ASSERT_NE(slot, nullptr);
    // Must hold for the trace variant too, so the next cast is the one that tells the two apart.
    ASSERT_NE(dynamic_cast<D3D12GraphicsSystem*>(slot.get()), nullptr);
    auto* kx = dynamic_cast<KxGraphicsSystem*>(slot.get());
    ASSERT_EQ(kx != nullptr, c.kx);
    if (kx) {
      EXPECT_EQ(kx->trace_enabled(), c.trace);
      EXPECT_EQ(kx->post_effects_off(), c.post_effects_off);
    }
  }
  ziv::cvar::SetFlagByName("kx_post_effects", saved);
}

}  // namespace
