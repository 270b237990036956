// The registry's records of every setting of the program, against the expected name, type code, default text,
// range, allowed values, lifecycle and order of each unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cvar/cvar.h"
#include "native_descriptions.h"

namespace {

// Holds the expected registry record of each listed setting as plain tables and compares the live
// registry with them. The tables are grouped into units, each with one category, and the tests go
// through the units or directly through the native renderer's table. Values and order are checked
// separately: one test looks each row up by name, another filters the registry down to a unit's
// names and compares the sequence. Descriptions are kept in a table of their own, which must run
// parallel to the native renderer's rows. The comparison of current values relies on the settings
// still holding their defaults when it runs.
constexpr std::optional<double> kNone;

// One row per setting. A change to a registered default, range, list or lifecycle has to be
// repeated here, or the comparison fails.
struct Expected {
  const char* name;
  int32_t type;  // 0 bool, 1 int32, 5 double, 6 string
  // Compared with both the recorded default and the printed current value, so it must be spelled
  // as the registry prints it: doubles have six decimals, as in "0.150000", and strings have no
  // quotes.
  const char* default_text;
  // An absent bound differs from a bound of 0. kx_rt_shadow_bias expects a minimum of 0, and a
  // record without a minimum would not match it.
  std::optional<double> minimum;
  std::optional<double> maximum;
  // Held as the plain number of the registry's lifecycle value, which the test casts before
  // comparing.
  uint32_t lifecycle;
  // Empty means that the setting registers no list of values. Where there is one, its order counts
  // too, because whole vectors are compared. The default lets the other rows leave it out.
  std::vector<std::string> allowed = {};
};

// In registration order.
const Expected kNativeRenderer[] = {
    {"kx_native_debug_spin_us", 1, "0", kNone, kNone, 1},
    {"kx_native_debug_resolve_mode", 1, "0", kNone, kNone, 1},
    {"kx_native_dump_frame_at_s", 5, "0.000000", kNone, kNone, 1},
    {"kx_native_dump_after_pass", 1, "-1", kNone, kNone, 1},
    {"kx_native_dump_dir", 6, "", kNone, kNone, 1},
    {"kx_native_debug_visible_rt_failure_interval", 1, "0", kNone, kNone, 1},
    {"kx_native_dump_before_draw", 1, "-1", kNone, kNone, 1},
    {"kx_native_dump_vs", 6, "", kNone, kNone, 1},
    {"kx_native_watch_blue", 0, "false", kNone, kNone, 1},
    {"kx_native_debug_ps", 6, "", kNone, kNone, 1},
    {"kx_native_watch_xy", 6, "640,50", kNone, kNone, 1},
    {"kx_native_hdr_from_ldr_black", 0, "true", kNone, kNone, 1},
    {"kx_native_debug_skip_reinterpret_draw", 0, "false", kNone, kNone, 1},
    {"kx_native_merge_7e3_surfaces", 0, "true", kNone, kNone, 1},
    {"kx_native_profile_frame_at_s", 5, "0.000000", kNone, kNone, 1},
    {"kx_native_shadow_scale_mul", 5, "1.000000", kNone, kNone, 1},
    {"kx_native_debug_nodraw_format", 1, "-1", kNone, kNone, 1},
    {"kx_native_ignore_pack", 0, "false", kNone, kNone, 1},
    {"kx_native_dump_before_resolve", 1, "-1", kNone, kNone, 1},
    {"kx_native_trace_frame_at_s", 5, "0.000000", kNone, kNone, 1},
    {"kx_native_trace_trigger_path", 6, "", kNone, kNone, 2},
    {"kx_native_stacked_resolves", 0, "true", kNone, kNone, 2},
    {"kx_native_buffer_srv_cache", 1, "4096", kNone, kNone, 2},
    {"kx_native_pass_mask", 6, "", kNone, kNone, 1},
    {"kx_native_buffer_cache_per_frame", 0, "false", kNone, kNone, 1},
    {"kx_native_ring_constants", 0, "true", kNone, kNone, 1},
    {"kx_native_skip_draws", 6, "", kNone, kNone, 1},
    {"kx_native_dump_swap", 1, "0", kNone, kNone, 1},
    {"kx_native_pm4_mirror", 0, "true", kNone, kNone, 1},
    {"kx_native_used_texture_mask", 0, "true", kNone, kNone, 2},
    {"kx_native_pm4_bounded_reads", 0, "true", kNone, kNone, 1},
    {"kx_native_cpu_bundle", 0, "true", kNone, kNone, 1},
    {"kx_native_shared_staging", 0, "true", kNone, kNone, 1},
    {"kx_native_resolve_identity_cache", 0, "true", kNone, kNone, 1},
    {"kx_native_packet_check", 0, "false", kNone, kNone, 1},
    {"kx_native_packet_check_every", 1, "120", kNone, kNone, 1},
    {"kx_native_fixed16_snorm", 0, "false", kNone, kNone, 1},
    {"kx_native_exp_alias_depth_base", 1, "-1", kNone, kNone, 1},
    {"kx_native_exp_alias_depth_value", 5, "0.000000", kNone, kNone, 1},
    {"kx_native_debug_ps_const", 6, "", kNone, kNone, 1},
    {"kx_native_edram_aliasing", 0, "true", kNone, kNone, 1},
    {"kx_native_tile_resolve_in_place", 0, "true", kNone, kNone, 1},
    {"kx_native_dump_texture_addr", 6, "", kNone, kNone, 1},
    {"kx_native_gamma_ramp", 0, "true", kNone, kNone, 1},
    {"kx_native_trace_swap", 1, "0", kNone, kNone, 1},
    {"kx_native_debug_no_present", 0, "false", kNone, kNone, 1},
    {"kx_native_own_queue", 0, "true", kNone, kNone, 1},
    {"kx_native_skip_ps", 6, "", kNone, kNone, 1},
    {"kx_native_edram_alias_alpha", 5, "0.000000", kNone, kNone, 1},
    {"kx_native_edram_reinterpret", 0, "true", kNone, kNone, 1},
    {"kx_native_texture_watch", 0, "true", kNone, kNone, 1},
    {"kx_native_texture_hash_backoff", 0, "true", kNone, kNone, 1},
    {"kx_native_texture_gamma", 1, "2", kNone, kNone, 1},
    {"kx_native_worker", 0, "true", kNone, kNone, 1},
    {"kx_native_worker_lag", 0, "true", kNone, kNone, 1},
    {"kx_native_async_pipelines", 0, "true", kNone, kNone, 1},
    {"kx_native_alpha_to_coverage", 0, "true", kNone, kNone, 1},
    {"kx_native_debug_vs", 6, "", kNone, kNone, 1},
    {"kx_native_debug_vb_addr", 1, "0", kNone, kNone, 1},
    {"kx_native_half_pixel_offset", 0, "true", kNone, kNone, 1},
    {"kx_native_ab_swaps", 6, "", kNone, kNone, 1},
    {"kx_native_scissor", 0, "true", kNone, kNone, 1},
    {"kx_native_debug_texture_format", 1, "-1", kNone, kNone, 1},
    {"kx_native_debug_buffers_always_dirty", 0, "false", kNone, kNone, 1},
    {"kx_native_debug_clears", 0, "false", kNone, kNone, 1},
    {"kx_native_debug_no_ztest", 0, "false", kNone, kNone, 1},
    {"kx_native_render_scale", 5, "1.000000", 0.5, 4, 2},
    {"kx_native_temporal_probe", 0, "false", kNone, kNone, 1},
    {"kx_rt_instance_range", 5, "2100.000000", kNone, kNone, 1},
    {"kx_rt_dump_obj_swap", 1, "0", kNone, kNone, 1},
    {"kx_rt_shadow_bias", 5, "0.500000", 0, 50, 1},
    {"kx_rt_shadow_debug", 1, "0", 0, 10, 1},
    {"kx_rt_shadow_rays", 1, "16", 1, 32, 1},
    {"kx_rt_sun_angle", 5, "0.530000", 0, 10, 1},
    {"kx_rt_builds_per_frame", 1, "24", 4, 256, 1},
    {"kx_rt_alpha_test", 0, "true", kNone, kNone, 1},
    {"kx_rt_full_scene", 0, "false", kNone, kNone, 1},
    {"kx_rt_full_scene_hide_swap", 1, "0", kNone, kNone, 1},
    {"kx_rt_ab_period", 1, "0", kNone, kNone, 1},
    {"kx_rt_ab_vs", 6, "", kNone, kNone, 1},
    {"kx_rt_reflection_palette", 0, "true", kNone, kNone, 1},
    {"kx_rt_reflection_bump", 5, "0.150000", 0, 1, 1},
    {"kx_rt_reflection_detail", 0, "false", kNone, kNone, 1},
    {"kx_rt_shadows_replace", 0, "true", kNone, kNone, 1},
    {"kx_rt_debug_modes", 6, "0,2,4", kNone, kNone, 1},
    {"kx_rt_shadow_debug_cycle", 1, "0", 0, 100000, 1},
    {"kx_native_rt_capture_swap", 1, "0", kNone, kNone, 1},
    {"kx_native_rt_capture_trigger_path", 6, "", kNone, kNone, 1},
    {"kx_native_camera_candidate_probe", 0, "false", kNone, kNone, 1},
    {"kx_native_surface_probe_swap", 1, "0", kNone, kNone, 2},
    {"kx_native_shadow_quality", 1, "1", 1, 4, 1},
    {"kx_native_msaa_samples", 1, "1", 0, 8, 1},
    {"kx_native_full_scene_resolution", 0, "true", kNone, kNone, 1},
    {"kx_native_foliage_antialiasing", 0, "false", kNone, kNone, 1},
    {"kx_native_ambient_occlusion", 0, "false", kNone, kNone, 1},
    {"kx_native_ssao_debug", 0, "false", kNone, kNone, 1},
    {"kx_native_ssao_radius", 5, "0.500000", kNone, kNone, 1},
    {"kx_native_ssao_intensity", 5, "0.800000", kNone, kNone, 1},
    {"kx_native_ssao_fade_distance", 5, "40.000000", kNone, kNone, 1},
    {"kx_native_soft_particles", 0, "false", kNone, kNone, 1},
    {"kx_native_soft_particle_distance", 5, "0.400000", kNone, kNone, 1},
    {"kx_native_shadow_smoothing", 1, "0", 0, 2, 1},
    {"kx_native_smooth_effects", 0, "true", kNone, kNone, 1},
    {"kx_native_fxaa", 0, "false", kNone, kNone, 1},
    {"kx_native_bloom_quality", 1, "1", 1, 4, 1},
    {"kx_native_anisotropic_filtering", 1, "-1", -1, 16, 1},
    {"kx_native_debug_rs_salt", 1, "0", kNone, kNone, 1},
    {"kx_native_debug_disable_driver_shader_cache", 0, "false", kNone, kNone, 1},
    {"kx_native_pipeline_cache", 0, "true", kNone, kNone, 1},
    {"kx_native_buffer_heap_pool", 0, "true", kNone, kNone, 1},
    {"kx_native_shadow_pcf_mode", 1, "0", kNone, kNone, 1},
    {"kx_native_gpu_breadcrumbs", 0, "false", kNone, kNone, 1},
    {"kx_native_gpu_pass_timing", 0, "false", kNone, kNone, 1},
    {"kx_native_gpu_timestamps", 0, "false", kNone, kNone, 1},
    {"kx_native_msaa", 0, "true", kNone, kNone, 1},
    {"kx_native_ab_mode", 0, "false", kNone, kNone, 1},
    {"kx_native_flip_winding", 0, "false", kNone, kNone, 1},
    {"kx_native_draws", 0, "true", kNone, kNone, 1},
    {"kx_native_resolves", 0, "true", kNone, kNone, 1},
    {"kx_native_shader_dir", 6, "", kNone, kNone, 1},
};
// Rows follow the order of registration here too. A bound may coincide with a default:
// kx_gpu_skip_edram_mode starts at -1, its minimum, and kx_render_scale at 100, its maximum.
const Expected kPortOptions[] = {
    {"kx_native_api", 6, "d3d12", kNone, kNone, 2},
    {"kx_native_vulkan_gpu_uuid", 6, "", kNone, kNone, 2},
    {"kx_skip_intro", 0, "false", kNone, kNone, 1},
    {"kx_render_scale", 1, "100", 25, 100, 2},
    {"kx_post_effects", 0, "true", kNone, kNone, 2},
    {"kx_renderer", 6, "native", kNone, kNone, 2, {"xenos", "trace", "native"}},
    {"kx_gpu_trace_path", 6, "gpu_trace.csv", kNone, kNone, 2},
    {"kx_gpu_trace_frames", 1, "120", 1, 10000, 2},
    {"kx_gpu_trace_start_frame", 1, "0", 0, 1000000, 2},
    {"kx_gpu_trace_trigger_path", 6, "", kNone, kNone, 2},
    {"kx_gpu_pass_probe_path", 6, "", kNone, kNone, 2},
    {"kx_gpu_probe_vs_hash", 6, "", kNone, kNone, 2},
    {"kx_gpu_probe_ps_hash", 6, "", kNone, kNone, 2},
    {"kx_gpu_skip_vs_hash", 6, "", kNone, kNone, 2},
    {"kx_gpu_skip_ps_hash", 6, "", kNone, kNone, 2},
    {"kx_gpu_skip_edram_mode", 1, "-1", -1, 6, 2},
    {"kx_gpu_skip_rules", 6, "", kNone, kNone, 2},
};
// A unit of a single row: the order test can then show only that the setting is registered exactly
// once.
const Expected kPreset[] = {
    {"kx_preset", 6, "quality", kNone, kNone, 2, {"quality", "performance", "custom"}},
};
const Expected kFrameGeneration[] = {
    {"kx_lsfg", 0, "false", kNone, kNone, 2},
    {"kx_lsfg_dll", 6, "", kNone, kNone, 2},
    {"kx_lsfg_mode", 6, "performance", kNone, kNone, 2, {"performance", "quality"}},
};
// The texture mods' (texture_mods_runtime, then costume_skins): read when the global store is built.
const Expected kTextureMods[] = {
    {"kx_texture_dump_dir", 6, "", kNone, kNone, 1},
    {"kx_texture_replace_dir", 6, "textures", kNone, kNone, 1},
    {"kx_texture_tag", 6, "", kNone, kNone, 1},
    {"kx_texture_replace", 0, "true", kNone, kNone, 1},
    {"kx_costume", 6, "default", kNone, kNone, 1},
};
// Kept apart from the texture settings above, so no order between the two groups is demanded.
const Expected kCostumeSkins[] = {
    {"kx_costume_skin", 6, "none", kNone, kNone, 1},
};

// The category applies to every row of the unit. The span only refers to its table, which
// therefore has to outlive it; the tables here have static storage.
struct Unit {
  const char* category;
  std::span<const Expected> settings;
};
// Several units share the category "Aerolith" because a unit is a group with a fixed inner order,
// not a category. The sequence of the units in this list is not compared with the registry. A new
// table takes part in the tests only once it is entered here.
const Unit kUnits[] = {
    {"Aerolith Native", kNativeRenderer},
    {"Aerolith", kPortOptions},
    {"Aerolith", kPreset},
    {"Aerolith", kFrameGeneration},
    {"Aerolith", kTextureMods},
    {"Aerolith", kCostumeSkins},
};

// Returns the first record with exactly this name, or null if there is none. The pointer leads
// into the registry itself, so it stays usable only as long as the registry keeps its records in
// place. The search is linear, which is enough for tables of this size.
const ziv::cvar::FlagEntry* Find(std::string_view name) {
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Goes from the table to the registry, so a registered setting that has no row here is not
// noticed.
TEST(SettingsRegistry, RecordsMatchTheExpectedTable) {
  for (const Unit& unit : kUnits) {
    for (const Expected& want : unit.settings) {
      // The checks below do not name the setting themselves; the trace adds it to their failure
      // messages.
      SCOPED_TRACE(want.name);
      const auto* entry = Find(want.name);
      // The lines below read through the pointer, so a missing setting ends the whole test here.
      // The other checks report a difference and go on to the next field or row.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->type, want.type);
      EXPECT_EQ(entry->category, unit.category);
      EXPECT_EQ(entry->default_text, want.default_text);
      // Compares the optionals themselves: two absent bounds are equal, and an absent one never
      // equals a number.
      EXPECT_EQ(entry->minimum, want.minimum);
      EXPECT_EQ(entry->maximum, want.maximum);
      EXPECT_EQ(static_cast<uint32_t>(entry->lifecycle), want.lifecycle);
      EXPECT_EQ(entry->allowed, want.allowed);
      // Only presence is asked for here, as the rows carry no description. The exact texts of the
      // native renderer's settings are compared further down.
      EXPECT_FALSE(entry->description.empty());
      // None of the listed settings may carry a validate callable, not even those with a range or
      // a list of values.
      EXPECT_FALSE(entry->validate);
      // Before any source: the storage holds the default, and prints it.
      EXPECT_EQ(entry->print(), want.default_text);
      // Zero is the state of a setting that no source has set yet. A test that sets values earlier
      // in the same process has to restore this as well.
      EXPECT_EQ(entry->source, 0u);
    }
  }
}

// Walks the registry once per unit and keeps the names belonging to that unit. Records of other
// units may lie in between: a registry of A, X, B gives A, B for a unit of A and B, which passes,
// while B, X, A fails.
TEST(SettingsRegistry, EachUnitRegistersInItsOrder) {
  for (const Unit& unit : kUnits) {
    std::vector<std::string> want, got;
    for (const Expected& e : unit.settings) want.push_back(e.name);
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      for (const Expected& e : unit.settings) {
        // A setting registered twice is added twice and one not registered is not added at all, so
        // the comparison below also catches duplicates and gaps.
        if (entry.name == e.name) got.push_back(entry.name);
      }
    }
    EXPECT_EQ(got, want) << unit.category;
  }
}

// Every native renderer setting, in order, with its exact description (the texts `--help` lists).
TEST(SettingsRegistry, NativeRendererDescriptionsAreTheirExactTexts) {
  // Has to hold before the loop, which uses one index for both tables and would read past the end
  // of a shorter second one.
  ASSERT_EQ(std::size(settings_test::kNativeDescriptions), std::size(kNativeRenderer));
  for (size_t i = 0; i < std::size(kNativeRenderer); ++i) {
    const auto& want = settings_test::kNativeDescriptions[i];
    SCOPED_TRACE(std::string(want.name));
    // Checks the position as well as the name. After an insertion in only one table, the first row
    // that differs shows where the two part.
    EXPECT_EQ(want.name, kNativeRenderer[i].name) << "the two tables list the settings in one order";
    const auto* entry = Find(want.name);
    ASSERT_NE(entry, nullptr);
    // The whole text is compared, including spaces and line breaks, so any rewording has to be
    // made in the description table too.
    EXPECT_EQ(entry->description, want.description);
  }
}

TEST(SettingsRegistry, DescriptionsKeepTheirQuotedForms) {
  // The quotation marks around the example are part of the description and have to survive into
  // the registry. This setting belongs to the port's options, whose texts the comparison above
  // does not cover.
  EXPECT_EQ(Find("kx_gpu_skip_rules")->description,
            "Diagnostic: skip draws/copies matching rules, e.g. \"ps=<hash>;prim=13,mode=4;copy=1,surface=<n>\"");
  EXPECT_EQ(Find("kx_native_exp_alias_depth_base")->description,
            "Experiment: clear the depth surface at this EDRAM base at its first bind each frame");
}

}  // namespace
