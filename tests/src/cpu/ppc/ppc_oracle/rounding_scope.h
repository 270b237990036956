// Host reference values computed under a guest rounding mode, for the floating-point families' expected inputs.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace oracle {

// Runs fn with the host in scalar mode under guest rounding mode rn.
// The barriers keep the compiler from reusing a result computed under another mode.
template <typename Fn>
auto UnderRounding(unsigned rn, Fn fn) {
  const uint32_t saved = _mm_getcsr();
  asm volatile("" ::: "memory");
  _mm_setcsr((saved & ziv::ppc::kScalarModeMask & ~ziv::ppc::kRoundingControlMask) | ziv::ppc::kGuestToHostRounding[rn]);
  asm volatile("" ::: "memory");
  auto result = fn();
  asm volatile("" ::: "memory");
  _mm_setcsr(saved);
  asm volatile("" ::: "memory");
  return result;
}

}  // namespace oracle
