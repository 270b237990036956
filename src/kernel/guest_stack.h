// Guest stacks of the runtime's threads: ranges of guest memory in the console's stack area, handed out first fit
// and given back when a thread object goes away.
#pragma once

#include <cstdint>

namespace ziv::system {

class GuestStackAllocator {
 public:
  static constexpr uint32_t kAreaBase = 0x70000000u;
  static constexpr uint32_t kAreaEnd = 0x7F000000u;
  static constexpr uint32_t kPageSize = 0x1000u;
  static constexpr uint32_t kMinimumSize = 0x4000u;

  // Lowest guest address of a new stack of at least size bytes (rounded up to pages); 0 when the area is full.
  static uint32_t Allocate(uint32_t size);
  static void Free(uint32_t base);
};

}  // namespace ziv::system
