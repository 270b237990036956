// Guest heaps: page tables over ranges of guest addresses that hand out, look up and free regions. The guest's
// physical windows (0xA0000000, 0xC0000000, 0xE0000000) allocate their pages in the heap of the console's physical
// memory, so that one physical page is never given out twice through two windows.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace ziv::memory {

enum class HeapType : uint32_t {
  kGuestVirtual = 0,
  kGuestXex = 1,
  kGuestPhysical = 2,  // a guest window onto physical memory
  kHostPhysical = 3,   // the console's physical memory itself
};

// Allocation types (bits).
inline constexpr uint32_t kMemoryAllocationReserve = 1u << 0;
inline constexpr uint32_t kMemoryAllocationCommit = 1u << 1;
// Protection (bits).
inline constexpr uint32_t kMemoryProtectRead = 1u << 0;
inline constexpr uint32_t kMemoryProtectWrite = 1u << 1;
inline constexpr uint32_t kMemoryProtectNoCache = 1u << 2;
inline constexpr uint32_t kMemoryProtectWriteCombine = 1u << 3;

// One region as QueryRegionInfo reports it: a run of pages from the queried page on that share one state, one
// protection and (when allocated) one allocation. Its words are read by position, so the order is fixed.
struct HeapAllocationInfo {
  uint32_t base_address;        // the queried address rounded down to its page
  uint32_t allocation_base;     // first address of the allocation (0 when free)
  uint32_t allocation_protect;  // protection the allocation was made with
  uint32_t allocation_size;     // size of the whole allocation
  uint32_t region_size;         // bytes from base_address to the end of the run
  uint32_t state;               // allocation type bits; 0 = free
  uint32_t protect;             // current protection of the run
};
static_assert(sizeof(HeapAllocationInfo) == 28);

class BaseHeap {
 public:
  BaseHeap(HeapType type, uint8_t* membase, uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
           uint32_t host_address_offset = 0);
  virtual ~BaseHeap();
  BaseHeap(const BaseHeap&) = delete;
  BaseHeap& operator=(const BaseHeap&) = delete;

  HeapType heap_type() const { return heap_type_; }
  uint32_t heap_base() const { return heap_base_; }
  uint32_t heap_size() const { return heap_size_; }
  uint32_t page_size() const { return page_size_; }
  // Bytes between guest address and host address beyond the memory base: 0 in every heap here (the 0xE0000000
  // window's shift is in the mapping; see base/memory.h).
  uint32_t host_address_offset() const { return host_address_offset_; }
  bool Contains(uint32_t address) const { return address - heap_base_ < heap_size_; }
  // Host address of a guest address of this heap.
  uint8_t* TranslateRelative(uint32_t address) const { return membase_ + address + host_address_offset_; }

  // Sizes are rounded up to whole pages and alignments to at least a page; the alignment must be a power of two.
  virtual bool Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect, bool top_down,
                     uint32_t* out_address);
  // Allocates the pages at base_address; pages already reserved by one allocation can be committed again.
  virtual bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment, uint32_t allocation_type,
                          uint32_t protect);
  // The lowest (or with top_down the highest) free aligned block that lies within [low_address, high_address].
  virtual bool AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect, bool top_down, uint32_t* out_address);
  // Frees the allocation that starts at address.
  virtual bool Release(uint32_t address, uint32_t* out_region_size = nullptr);

  bool QueryRegionInfo(uint32_t base_address, HeapAllocationInfo* out_info);

 protected:
  friend class PhysicalHeap;  // locks its parent's table around its own

  struct PageEntry {
    uint32_t base_page;          // first page of the allocation
    uint32_t region_page_count;  // pages of the allocation (set on every page of it)
    uint16_t allocation_protect;
    uint16_t current_protect;
    uint32_t state;  // allocation type bits; 0 = free
  };

  uint32_t page_count() const { return uint32_t(page_table_.size()); }
  // Index of the first page in [first, first + count) that is not free, or none.
  bool FindUsedPage(uint32_t first, uint32_t count, uint32_t* used) const;
  void MarkAllocated(uint32_t first, uint32_t count, uint32_t allocation_type, uint32_t protect);

  // Fields up to heap_size_ are read at fixed offsets by host code of the port (base at 0x1C, size at 0x20).
  uint8_t* membase_;
  HeapType heap_type_;
  uint32_t page_size_;
  uint32_t host_address_offset_;
  uint32_t heap_base_;
  uint32_t heap_size_;
  uint32_t unreserved_page_count_;
  std::vector<PageEntry> page_table_;
  std::recursive_mutex mutex_;
};

class VirtualHeap : public BaseHeap {
 public:
  using BaseHeap::BaseHeap;
};

// A guest window onto physical memory: each of its allocations is also an allocation of the physical heap.
class PhysicalHeap : public BaseHeap {
 public:
  // physical_offset: the physical address of the window's first byte (0x1000 for the 0xE0000000 window).
  PhysicalHeap(uint8_t* membase, uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
               uint32_t physical_offset, BaseHeap* parent);

  // The physical address behind a guest address of this window.
  uint32_t GetPhysicalAddress(uint32_t address) const { return address - heap_base_ + physical_offset_; }
  BaseHeap* parent() const { return parent_; }

  bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment, uint32_t allocation_type,
                  uint32_t protect) override;
  bool AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                  uint32_t allocation_type, uint32_t protect, bool top_down, uint32_t* out_address) override;
  bool Release(uint32_t address, uint32_t* out_region_size = nullptr) override;

 private:
  BaseHeap* parent_;
  uint32_t physical_offset_;
};

}  // namespace ziv::memory
