// The console's address map as heaps: where each range of guest addresses is allocated and how it is found.
#pragma once

#include <cstdint>

#include "memory/heap.h"

namespace ziv::memory {

struct GuestHeaps {
  // Reserved in v40000000 for the guest thread stacks (kernel/guest_stack.h).
  static constexpr uint32_t kStackAreaBase = 0x70000000;
  static constexpr uint32_t kStackAreaEnd = 0x7F000000;

  GuestHeaps(uint8_t* virtual_membase, uint8_t* physical_membase);

  // The heap whose range holds the address, or null (0x7F000000-0x7FFFFFFF belongs to no heap).
  BaseHeap* Lookup(uint32_t address);
  // Physical: the window with pages of that size (4 KiB 0xE0000000, 64 KiB 0xA0000000, 16 MiB 0xC0000000);
  // virtual: 4 KiB 0x00000000, 64 KiB 0x40000000. Null for any other size.
  BaseHeap* LookupByType(bool physical, uint32_t page_size);

  VirtualHeap v00000000;  // 4 KiB pages
  VirtualHeap v40000000;  // 64 KiB pages
  VirtualHeap v80000000;  // the title image, 64 KiB pages
  VirtualHeap v90000000;  // the title image, 4 KiB pages
  BaseHeap physical;      // the console's 512 MiB of physical memory, 4 KiB pages
  PhysicalHeap vA0000000;  // 64 KiB pages
  PhysicalHeap vC0000000;  // 16 MiB pages
  PhysicalHeap vE0000000;  // 4 KiB pages, physical memory from 0x1000 on
};

}  // namespace ziv::memory
