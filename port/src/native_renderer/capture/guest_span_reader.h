// Reads guest bytes for command capture. Guest physical addresses (0xA0000000-0xBFFFFFFF, span inside the window)
// come from the memory object's physical base, every other address by the guest address rule; a span that would
// pass 2^32 is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory.h"

namespace aerolith::native {

class GuestSpanReader {
 public:
  explicit GuestSpanReader(const ziv::memory::Memory& memory) : memory_(memory) {}
  std::span<const uint8_t> Read(uint32_t guest_address, size_t size) const {
    return memory_.GuestSpan(guest_address, size);
  }

 private:
  const ziv::memory::Memory& memory_;
};

}  // namespace aerolith::native
