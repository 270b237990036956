// The render-target cache's settings as registered.
#include <gtest/gtest.h>

#include "cvar/cvar.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/pipeline/render_target/cache.h"

namespace {

// Each expected setting is looked up by name in the flag registry and compared field by field,
// then two of them are set by name to see how text turns into values. The flags are shared by the
// whole process, so the test leaves both at their defaults.
TEST(RenderTargetSettings, Registered) {
  constexpr auto kLive = ziv::cvar::Lifecycle::kLive, kNormal = ziv::cvar::Lifecycle::kNormal;
  struct Expected {
    const char* name;
    const char* category;
    // The value is 0 in the rows whose default is true or false and 6 in the one that holds text.
    int32_t type;
    const char* default_text;
    const char* description;
    ziv::cvar::Lifecycle lifecycle;
  } table[] = {
      {"mrt_edram_used_range_clamp_to_min", "GPU", 0, "true", "Clamp MRT EDRAM used range to minimum", kNormal},
      {"execute_unclipped_draw_vs_on_cpu_for_psi_render_backend", "GPU", 0, "true",
       "Execute unclipped draw VS on CPU for PSI render backend", kNormal},
      {"snorm16_render_target_full_range", "GPU", 0, "true", "Use full range for SNORM16 render targets", kNormal},
      {"direct_host_resolve", "GPU", 0, "true",
       "Resolve from host render targets directly to shared memory when possible", kNormal},
      {"native_stencil_value_output_d3d12_intel", "GPU/D3D12", 0, "false",
       "Native stencil value output for Intel D3D12", kNormal},
      {"render_target_path_d3d12", "GPU/D3D12", 6, "", "D3D12 render target implementation path", kLive},
      {"native_stencil_value_output", "GPU", 0, "true", "Enable native stencil value output", kNormal},
  };
  for (const Expected& e : table) {
    const ziv::cvar::FlagEntry* found = nullptr;
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      if (entry.name == e.name) found = &entry;
    }
    // Has to be fatal, because the checks below dereference the pointer.
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->category, e.category) << e.name;
    EXPECT_EQ(found->type, e.type) << e.name;
    EXPECT_EQ(found->default_text, e.default_text) << e.name;
    EXPECT_EQ(found->description, e.description) << e.name;
    EXPECT_EQ(found->lifecycle, e.lifecycle) << e.name;
  }
  // Only the three true words set a boolean; the path keeps its text as given.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("direct_host_resolve", "TRUE"));
  // The upper-case word is accepted as a call but stores false: matching is case-sensitive, and
  // unknown text turns a boolean off instead of being refused.
  EXPECT_FALSE(FLAGS_direct_host_resolve);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("direct_host_resolve", "yes"));
  // Besides checking a second true word, this puts the flag back to its default of true.
  EXPECT_TRUE(FLAGS_direct_host_resolve);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("render_target_path_d3d12", "Rov "));
  // Capitals and the trailing space survive, so whoever reads the path has to deal with them.
  EXPECT_EQ(FLAGS_render_target_path_d3d12_storage_(), "Rov ");
  ziv::cvar::SetFlagByName("render_target_path_d3d12", "");
}

}  // namespace
