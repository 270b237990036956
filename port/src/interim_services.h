// What the start-up, the present replacement and the application class call of the native graphics front end,
// co-op and graphics preferences subsystems. Until those subsystems are built, these are their interim forms:
// each does the least its caller relies on (see each declaration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "cpu/ppc/guest_abi.h"

namespace ziv {
class Runtime;
}
namespace ziv::ui {
class ImGuiDialog;
class ImGuiDrawer;
}  // namespace ziv::ui

namespace aerolith {

// ---- Co-op ----
namespace coop {
// Interim: there is no camera probe yet, so presents and the scene layer walk's group are not observed.
void NoteCameraProbePresent();
// Interim: no camera probe exists to take the scene layer walk's group (the walk's r4, r5 and return address).
void NoteCameraProbeGroup(uint32_t r4, uint32_t r5, uint32_t return_address);
}  // namespace coop

// ---- Graphics preferences and options menu ----
// Interim: there is no options model yet, so there is nothing to read, write, mount or apply.
void InitializeGraphicsSettings(const std::filesystem::path& path);
bool SynchronizeGraphicsSettings(bool force);
void InstallNativeQelMenu(ziv::Runtime* runtime);
void ResetGuestPauseState();
void ApplyForcedCostume(PPCContext& ctx, uint8_t* base);

}  // namespace aerolith

// ---- Mid-function hooks of these subsystems, called by the title's translated code ----
// Interim (options menu): the native UI call at guest 0x822A0F38 is never answered here; the game's own code runs.
bool KxNativeGraphicsQelCall(ziv::ppc::Register& r3, ziv::ppc::Register& r4, ziv::ppc::Register& r1);
