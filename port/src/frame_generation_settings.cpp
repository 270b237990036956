/*
 * Defines the three settings with frame generation off by default; all share one category and the
 * restart lifecycle, so a change is meant for the next start, not the running session.
 */
#include "frame_generation_settings.h"

namespace {
constexpr const char* kCategory = "Aerolith";
constexpr auto kRestart = ziv::cvar::Lifecycle::kRestart;
}  // namespace

ZIV_DEFINE_FLAG_BOOL(kx_lsfg, false, kCategory, "Experimental 2x frame generation from a local Lossless.dll")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_lsfg_dll, "", kCategory,
                       "Path to the user-provided Lossless.dll; used only when kx_lsfg is on")
    .lifecycle(kRestart);
ZIV_DEFINE_FLAG_STRING(kx_lsfg_mode, "performance", kCategory, "LSFG processing mode")
    .allowed({"performance", "quality"})
    .lifecycle(kRestart);
