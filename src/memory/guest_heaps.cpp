/*
 * Builds the heaps of the address map and finds one by address or by page size. The three physical
 * windows are given the same parent heap, so their allocations meet in one page table. Neither
 * lookup returns that parent. The ranges in the constructor and the bounds in Lookup describe one
 * map and have to change together.
 */
#include "memory/guest_heaps.h"

namespace ziv::memory {

GuestHeaps::GuestHeaps(uint8_t* virtual_membase, uint8_t* physical_membase)
    : v00000000(HeapType::kGuestVirtual, virtual_membase, 0x00000000, 0x40000000, 0x1000),
      v40000000(HeapType::kGuestVirtual, virtual_membase, 0x40000000, 0x3F000000, 0x10000),
      v80000000(HeapType::kGuestXex, virtual_membase, 0x80000000, 0x10000000, 0x10000),
      v90000000(HeapType::kGuestXex, virtual_membase, 0x90000000, 0x10000000, 0x1000),
      physical(HeapType::kHostPhysical, physical_membase, 0x00000000, 0x20000000, 0x1000),
      vA0000000(virtual_membase, 0xA0000000, 0x20000000, 0x10000, 0, &physical),
      vC0000000(virtual_membase, 0xC0000000, 0x20000000, 0x1000000, 0, &physical),
      vE0000000(virtual_membase, 0xE0000000, 0x20000000, 0x1000, 0x1000, &physical) {
  // Guest thread stacks have their own allocator in this range; the heap never hands it out.
  v40000000.AllocFixed(kStackAreaBase, kStackAreaEnd - kStackAreaBase, 0x10000, kMemoryAllocationReserve,
                       kMemoryProtectRead | kMemoryProtectWrite);
}

// Ascending bounds let each test check only an upper end: 0x9ABC0000 fails the first four and
// lands in v90000000.
BaseHeap* GuestHeaps::Lookup(uint32_t address) {
  if (address < 0x40000000) return &v00000000;
  if (address < 0x7F000000) return &v40000000;
  if (address < 0x80000000) return nullptr;
  if (address < 0x90000000) return &v80000000;
  if (address < 0xA0000000) return &v90000000;
  if (address < 0xC0000000) return &vA0000000;
  if (address < 0xE0000000) return &vC0000000;
  return &vE0000000;
}

BaseHeap* GuestHeaps::LookupByType(bool physical_heap, uint32_t page_size) {
  switch (page_size) {
    // The casts give both branches one type, since VirtualHeap and PhysicalHeap pointers do not
    // convert to each other.
    case 0x1000: return physical_heap ? static_cast<BaseHeap*>(&vE0000000) : &v00000000;
    case 0x10000: return physical_heap ? static_cast<BaseHeap*>(&vA0000000) : &v40000000;
    case 0x1000000: return physical_heap ? &vC0000000 : nullptr;
    default: return nullptr;
  }
}

}  // namespace ziv::memory
