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

}  // namespace aerolith
