// The emulation core's settings as registered: group, type, default, description and lifecycle; and the register
// file's clear and names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cvar/cvar.h"
#include "graphics/flags.h"
#include "graphics/primitive_processor.h"
#include "graphics/register_file.h"

namespace {

using ziv::cvar::Lifecycle;

// One row of the table, checked field by field against the registry entry of the same name. The
// type is the registry's own integer code: the rows below use 0 for true/false settings, 1 for the
// integer one and 6 for the path.
struct Expected {
  const char* name;
  const char* category;
  int32_t type;
  // The default is compared as text, so a registered default of "1" would not match a row that
  // says "true".
  const char* default_text;
  const char* description;
  Lifecycle lifecycle;
};

TEST(GpuSettings, RegisteredAsSpecifiedForTheCore) {
  const Expected table[] = {
      {"gpu_allow_invalid_fetch_constants", "GPU", 0, "false", "Allow invalid fetch constants", Lifecycle::kNormal},
      {"native_2x_msaa", "GPU", 0, "true", "Enable native 2x MSAA", Lifecycle::kNormal},
      {"depth_float24_round", "GPU", 0, "false", "Round float24 depth values", Lifecycle::kNormal},
      {"depth_float24_convert_in_pixel_shader", "GPU", 0, "false", "Convert float24 depth in pixel shader",
       Lifecycle::kNormal},
      {"depth_transfer_not_equal_test", "GPU", 0, "true", "Use not-equal test for depth transfer", Lifecycle::kNormal},
      {"gamma_render_target_as_unorm16", "GPU", 0, "true",
       "Use R16G16B16A16_UNORM for gamma render targets (more accurate than sRGB)", Lifecycle::kNormal},
      {"dump_shaders", "GPU", 6, "", "Path to dump shaders to", Lifecycle::kNormal},
      {"use_fuzzy_alpha_epsilon", "GPU", 0, "false",
       "Use approximate compare for alpha test values to prevent flickering on NVIDIA graphics cards",
       Lifecycle::kNormal},
      {"gpu_debug_markers", "GPU", 0, "false",
       "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. Automatically enabled when "
       "RenderDoc is detected.",
       Lifecycle::kNormal},
      {"execute_unclipped_draw_vs_on_cpu", "GPU", 0, "false", "Execute unclipped draw vertex shader on CPU",
       Lifecycle::kNormal},
      {"execute_unclipped_draw_vs_on_cpu_with_scissor", "GPU", 0, "false",
       "Execute unclipped draw VS on CPU with scissor", Lifecycle::kNormal},
      {"force_convert_line_loops_to_strips", "GPU", 0, "false", "Force convert line loops to strips",
       Lifecycle::kNormal},
      {"force_convert_quad_lists_to_triangle_lists", "GPU", 0, "false", "Force convert quad lists to triangle lists",
       Lifecycle::kNormal},
      {"force_convert_triangle_fans_to_lists", "GPU", 0, "false", "Force convert triangle fans to lists",
       Lifecycle::kNormal},
      {"primitive_processor_cache_min_indices", "GPU", 1, "0", "Minimum indices for primitive processor cache",
       Lifecycle::kNormal},
      {"half_pixel_offset", "GPU", 0, "true", "Enable half pixel offset", Lifecycle::kNormal},
      {"resolve_resolution_scale_fill_half_pixel_offset", "GPU", 0, "true",
       "Fill half pixel offset during resolution scale resolve", Lifecycle::kNormal},
      {"d3d12_tiled_shared_memory", "GPU/D3D12", 0, "true", "Use tiled shared memory on D3D12", Lifecycle::kRestart},
  };
  // The lookup does not stop at the first match, so if a name were registered twice the last entry
  // would be the one checked. The pointer is used after the inner loop has ended, so the
  // registry's storage has to outlive that loop.
  for (const Expected& e : table) {
    const ziv::cvar::FlagEntry* found = nullptr;
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      if (entry.name == e.name) found = &entry;
    }
    // Ends the test here because the checks below dereference the pointer. Those checks only
    // report a mismatch and go on, so one run shows all differing fields of a row.
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->category, e.category) << e.name;
    EXPECT_EQ(found->type, e.type) << e.name;
    EXPECT_EQ(found->default_text, e.default_text) << e.name;
    EXPECT_EQ(found->description, e.description) << e.name;
    EXPECT_EQ(found->lifecycle, e.lifecycle) << e.name;
  }
  // The cache minimum carries its range; booleans take only the three true words.
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    // The table above has already asserted that this entry exists, so the loop cannot pass by
    // finding nothing.
    if (entry.name != "primitive_processor_cache_min_indices") continue;
    EXPECT_EQ(entry.minimum, 0.0);
    EXPECT_EQ(entry.maximum, 1000000.0);
  }
  EXPECT_TRUE(ziv::cvar::SetFlagByName("primitive_processor_cache_min_indices", "100"));
  // Reads the variable itself, which shows that setting by name parses the text and writes the
  // flag.
  EXPECT_EQ(FLAGS_primitive_processor_cache_min_indices, 100);
  // Flags outlive this test within the process, so each one changed here is put back to its
  // default before the test ends.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("primitive_processor_cache_min_indices", "0"));
  EXPECT_TRUE(ziv::cvar::SetFlagByName("native_2x_msaa", "TRUE"));
  // The call succeeds even for a word that is not one of the true words, and the flag then becomes
  // false. Matching is case-sensitive, so "TRUE" switches off a setting that defaults to true.
  EXPECT_FALSE(FLAGS_native_2x_msaa);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("native_2x_msaa", "yes"));
  EXPECT_TRUE(FLAGS_native_2x_msaa);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("dump_shaders", "/tmp/shaders"));
  EXPECT_EQ(ziv::graphics::GetDumpShadersPath(), "/tmp/shaders");
  EXPECT_TRUE(ziv::cvar::SetFlagByName("dump_shaders", ""));
  // No frame debugger here and the setting off: no markers.
  EXPECT_FALSE(ziv::graphics::IsGpuDebugMarkersEnabled());
}

TEST(RegisterFile, ClearAndNames) {
  using ziv::graphics::RegisterFile;
  auto regs = std::make_unique<RegisterFile>();
  (*regs)[0x2000] = 5;
  (*regs)[RegisterFile::kRegisterCount - 1] = 7;
  // Nonzero values are stored first so that there is something to erase. The last index catches a
  // clear that stops short of the end.
  regs->Clear();
  EXPECT_EQ((*regs)[0x2000], 0u);
  EXPECT_EQ((*regs)[RegisterFile::kRegisterCount - 1], 0u);
  const ziv::graphics::RegisterInfo* info = RegisterFile::GetRegisterInfo(ziv::graphics::reg::VGT_DRAW_INITIATOR);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "VGT_DRAW_INITIATOR");
  EXPECT_EQ(RegisterFile::GetRegisterInfo(ziv::graphics::reg::PA_CL_VPORT_YSCALE)->type,
            ziv::graphics::RegisterInfo::Type::kFloat);
  // The sum is 0x2800, an index with no named register. The next check uses the first index past
  // the end. Both lookups must answer with null.
  EXPECT_EQ(RegisterFile::GetRegisterInfo(0x2001 + 0x7FF), nullptr);
  EXPECT_EQ(RegisterFile::GetRegisterInfo(RegisterFile::kRegisterCount), nullptr);
}

}  // namespace
