// Quality presets: kx_preset fills a fixed set of port options with a quality level's values, but only those
// that nobody has configured.
#pragma once

#include <span>
#include <string>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_STRING(kx_preset);

namespace aerolith {

struct KxPresetRow {
  const char* setting;
  const char* quality;
  const char* performance;
};

// Once per start, after the graphics preferences are applied and before the graphics system is chosen.
void ApplyKxPreset();
// The same over another table (the preset table is fixed; this form lets its rules be exercised).
void ApplyKxPreset(std::span<const KxPresetRow> table);

}  // namespace aerolith
