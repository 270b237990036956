/*
 * Defines the kx_preset option and applies its column of the preset table, row by row, through the
 * flag registry. A row is written only if the option's source is still the default and its text
 * differs from the preset's.
 */
#include "kx_preset.h"

#include "base/logging.h"

ZIV_DEFINE_FLAG_STRING(kx_preset, "quality", "Aerolith",
                       "Preset: quality (current look), performance (lower cost options) or custom (no change). "
                       "Only fills options still at their default")
    .allowed({"quality", "performance", "custom"})
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

namespace aerolith {
namespace {

// Both columns equal the settings' registered defaults.
constexpr KxPresetRow kPresetTable[] = {
    {"kx_post_effects", "true", "true"},
    {"kx_render_scale", "100", "100"},
};

}  // namespace

void ApplyKxPreset() { ApplyKxPreset(kPresetTable); }

void ApplyKxPreset(std::span<const KxPresetRow> table) {
  const auto core = ziv::log::core();
  const std::string preset = ziv::cvar::GetFlagByName("kx_preset");
  bool quality = false;
  // A value other than the two named presets is handled like "custom": it is logged and nothing is
  // changed.
  if (preset == "quality") {
    quality = true;
  } else if (preset != "performance") {
    ZIV_INFO(core, "kx_preset={}: options left as configured", preset);
    return;
  }
  for (const KxPresetRow& row : table) {
    const char* value = quality ? row.quality : row.performance;
    const std::string current = ziv::cvar::GetFlagByName(row.setting);
    // Tests the source, not the value, so an option that a user explicitly set to its default is
    // still kept.
    if (ziv::cvar::GetFlagSource(row.setting) != ziv::cvar::Source::kDefault) {
      ZIV_INFO(core, "kx_preset={}: {} keeps its configured value {} (preset: {})", preset, row.setting, current,
               value);
      continue;
    }
    // A text comparison: "100" and "100.0" would count as different.
    if (current == value) continue;
    if (ziv::cvar::SetFlagByName(row.setting, value)) {
      ZIV_INFO(core, "kx_preset={}: {}={}", preset, row.setting, value);
    } else {
      ZIV_WARN(core, "kx_preset={}: could not set {}={}", preset, row.setting, value);
    }
  }
}

}  // namespace aerolith
