// The guest ABI of translated code: the context record, the function signature, the image descriptor, the
// instruction rules and the runtime services translated code calls. The runtime owns it; the title's generated
// header includes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "ppc_atomic.h"
#include "ppc_condition.h"
#include "ppc_context.h"
#include "ppc_control.h"
#include "ppc_image.h"
#include "ppc_integer.h"
#include "ppc_memory.h"
#include "ppc_rotate.h"

namespace ziv::runtime {
// Host function for a guest address that the indirect-call table does not answer. Always returns a callable
// function: for an address nobody knows, one that reports the miss (the address is in ctx.missed_target).
PPCFunc* ResolveIndirectFunction(uint32_t guest_address);
}  // namespace ziv::runtime

// Guest-callable runtime routines that stand for the guest's own memcpy and memset.
PPC_EXTERN_FUNC(zivcrt_memcpy);
PPC_EXTERN_FUNC(zivcrt_memset);

// Floating-point and vector rules of translated code.
#include "ppc_float.h"
#include "ppc_vector.h"
#include "ppc_vector_float.h"
#include "ppc_vector_integer.h"
