// The replacements of the game's camera chain: the fixed points that drive the rest of co-op, and with
// kx_coop_camera_probe an observer of each step that counts it and logs what the game passed, for the first three
// events of each kind and every 120th. The probe only reads guest memory.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

// Once per guest present (the present replacement).
void NoteCameraProbePresent();
// Once per render group of the scene layer walk (its r4, r5 and return address).
void NoteCameraProbeGroup(uint32_t group, uint32_t subgroup, uint32_t caller);

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_821808F8);
PPC_EXTERN_FUNC(sub_82176698);
PPC_EXTERN_FUNC(sub_82777150);
PPC_EXTERN_FUNC(sub_827758F8);
PPC_EXTERN_FUNC(sub_82776EB0);
PPC_EXTERN_FUNC(sub_8277B998);
