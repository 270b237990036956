// The common header of the title's translated guest functions: the runtime's guest ABI, plus what the title's
// generated code defines for itself (the trap handler, declared with the rules, is in aerolith_pch.cpp).
#pragma once

#include "cpu/ppc/guest_abi.h"
