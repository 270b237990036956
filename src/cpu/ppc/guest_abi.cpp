// The out-of-line parts of the guest ABI: the critical-region counter, mfmsr's call form and the host's
// fused multiply-add.
#include "cpu/ppc/guest_abi.h"

namespace ziv::ppc {
// Static initialisation: the cpu model is read before any guest thread or test runs translated code.
const bool kHostHasFma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}();

double MathLibraryFma(double a, double c, double b) { return std::fma(a, c, b); }
}  // namespace ziv::ppc

// On the global mutex's cache line: it changes only while that mutex is held.
std::atomic<uint32_t>& CriticalRegionCounter = ziv::thread::global_critical_region::mutex_line_word();

uint64_t ppc_read_msr() {
  std::lock_guard lock(ziv::thread::global_critical_region::mutex());
  return CriticalRegionCounter.load(std::memory_order_relaxed) == 0 ? 0x8000 : 0;
}
