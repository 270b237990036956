// The guest's controller calls, served by the process's input system.
#pragma once

#include "cpu/ppc/guest_abi.h"

// XamInputGetState (r3 user index, r4 flags, r5 the guest's X_INPUT_STATE): 0 with the record written, or 1167
// when the user has no connected controller (the record is then left alone).
PPC_EXTERN_FUNC(__imp__XamInputGetState);
