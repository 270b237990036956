/*
 * Gives the two camera probe notifications empty bodies, so callers can link and call them while
 * the arguments are dropped and no state is kept.
 */
#include "interim_services.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "port_options.h"
#include "runtime/runtime.h"
#include "ui/imgui_drawer.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

namespace aerolith {

namespace coop {
void NoteCameraProbePresent() {}
void NoteCameraProbeGroup(uint32_t, uint32_t, uint32_t) {}
}  // namespace coop

}  // namespace aerolith

