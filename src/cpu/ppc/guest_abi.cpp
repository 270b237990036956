// The out-of-line parts of the guest ABI: the critical-region counter and mfmsr's call form.
#include "cpu/ppc/guest_abi.h"

std::atomic<uint32_t> CriticalRegionCounter{0};

uint64_t ppc_read_msr() {
  std::lock_guard lock(ziv::thread::global_critical_region::mutex());
  return CriticalRegionCounter.load(std::memory_order_relaxed) == 0 ? 0x8000 : 0;
}
