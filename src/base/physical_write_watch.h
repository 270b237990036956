// Write watching of guest physical memory: armed pages are read-only in every view of physical memory; the first
// write faults, runs the invalidation callbacks and makes the page writable again, and the write then proceeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory.h"

namespace ziv::memory {

class PhysicalWriteWatch {
 public:
  PhysicalWriteWatch(uint8_t* virtual_membase, uint8_t* physical_membase);
  ~PhysicalWriteWatch();
  PhysicalWriteWatch(const PhysicalWriteWatch&) = delete;
  PhysicalWriteWatch& operator=(const PhysicalWriteWatch&) = delete;

  void* RegisterCallback(PhysicalMemoryInvalidationCallback callback, void* context);
  void UnregisterCallback(void* handle);
  void Arm(uint32_t physical_address, uint32_t length);
  void Trigger(uint32_t physical_address, uint32_t length);

  bool IsArmed(uint32_t page) const {
    return (armed_[page >> 6].load(std::memory_order_relaxed) >> (page & 63)) & 1;
  }

  // From the fault handler: true when the fault at host address was a write to an armed page of this memory,
  // now handled.
  bool HandleFault(const void* host_address);

 private:
  struct Callback {
    PhysicalMemoryInvalidationCallback function;
    void* context;
  };
  // Both with the global critical region held.
  void SetProtection(uint32_t first_page, uint32_t page_count, bool writable);
  void RunCallbacks(uint32_t start, uint32_t length, bool exact);
  void Disarm(uint32_t first_page, uint32_t last_page);

  // The physical base and the three windows of the guest reservation: where physical address 0 would lie in
  // each, and the physical range each maps (the 0xE0000000 window starts 0x1000 into physical memory).
  struct View {
    uint8_t* physical_zero;
    uint32_t first;
    uint32_t end;
  };
  View views_[4];
  uint32_t page_shift_;
  uint32_t page_count_;
  // One bit per page; changed together with the page's protection, under the global critical region, and read
  // without the lock only as a hint.
  std::unique_ptr<std::atomic<uint64_t>[]> armed_;
  std::vector<std::unique_ptr<Callback>> callbacks_;
};

}  // namespace ziv::memory
