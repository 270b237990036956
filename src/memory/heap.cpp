/*
 * Tracks guest address ranges in page tables; allocating and freeing here changes table entries
 * only, not the memory behind them. Requests are rounded to whole pages, checked against the
 * heap's range, then searched and marked under the heap's mutex. A physical window repeats each
 * step in its parent's table, undoing the parent's part if its own fails. Both locks are held
 * throughout, parent first, and the mutexes are recursive because the base methods lock them
 * again.
 */
#include "memory/heap.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace ziv::memory {
namespace {

// The alignment must be a power of two. The 64-bit sum keeps a carry past 2^32: 0xFFFFF001 aligned
// to 0x1000 gives 0x100000000, not 0.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uint64_t AlignDown(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// The allocation type that is recorded: committing implies reserving.
uint32_t RecordedState(uint32_t allocation_type) {
  // Other flag bits are dropped. A result of 0 would read as a free page, so the allocating
  // methods first reject requests with neither bit set.
  uint32_t state = allocation_type & (kMemoryAllocationReserve | kMemoryAllocationCommit);
  if (state & kMemoryAllocationCommit) state |= kMemoryAllocationReserve;
  return state;
}

}  // namespace

// The whole table exists from the start, zeroed and therefore free: 0x40000000 bytes in 0x1000
// pages take 262144 entries.
BaseHeap::BaseHeap(HeapType type, uint8_t* membase, uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
                   uint32_t host_address_offset)
    : membase_(membase),
      heap_type_(type),
      page_size_(page_size),
      host_address_offset_(host_address_offset),
      heap_base_(heap_base),
      heap_size_(heap_size),
      unreserved_page_count_(heap_size / page_size),
      page_table_(heap_size / page_size, PageEntry{}) {}

// A vtable pointer and membase_ of 8 bytes each, then three 32-bit fields, put heap_base_ at 28 =
// 0x1C; reordering the fields or adding one before them moves it.
static_assert(sizeof(void*) == 8, "the fixed offsets of BaseHeap assume a 64-bit host");

BaseHeap::~BaseHeap() = default;

bool BaseHeap::FindUsedPage(uint32_t first, uint32_t count, uint32_t* used) const {
  for (uint32_t i = first; i < first + count; ++i) {
    if (page_table_[i].state != 0) {
      *used = i;
      return true;
    }
  }
  return false;
}

// The caller holds mutex_ and has found the pages free; marking a used page would lower the
// unreserved count twice. Every page records the allocation's first page and length, so a query
// can start at any of them.
void BaseHeap::MarkAllocated(uint32_t first, uint32_t count, uint32_t allocation_type, uint32_t protect) {
  for (uint32_t i = first; i < first + count; ++i) {
    page_table_[i] = {first, count, uint16_t(protect), uint16_t(protect), RecordedState(allocation_type)};
  }
  unreserved_page_count_ -= count;
}

bool BaseHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect, bool top_down,
                     uint32_t* out_address) {
  // The call is virtual, so Alloc on a physical window goes through that window's AllocRange and
  // its parent.
  return AllocRange(heap_base_, uint32_t(uint64_t(heap_base_) + heap_size_ - 1), size, alignment, allocation_type,
                    protect, top_down, out_address);
}

bool BaseHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect, bool top_down, uint32_t* out_address) {
  if (out_address) *out_address = 0;
  if (size == 0 || !std::has_single_bit(std::max(alignment, 1u))) return false;
  if (!(allocation_type & (kMemoryAllocationReserve | kMemoryAllocationCommit))) return false;
  uint64_t page_size = page_size_;
  uint64_t align = AlignUp(std::max<uint64_t>(alignment, page_size), page_size);
  uint64_t bytes = AlignUp(size, page_size);
  uint64_t heap_end = uint64_t(heap_base_) + heap_size_;  // exclusive
  uint64_t low = std::max<uint64_t>(low_address, heap_base_);
  // Widened before adding 1, as a high_address of 0xFFFFFFFF would otherwise wrap to 0 and empty
  // the range.
  uint64_t high = std::min<uint64_t>(uint64_t(high_address) + 1, heap_end);  // exclusive
  if (low >= high || bytes > high - low) return false;
  uint32_t count = uint32_t(bytes / page_size);

  std::lock_guard lock(mutex_);
  if (!top_down) {
    for (uint64_t candidate = AlignUp(low, align); candidate + bytes <= high;) {
      uint32_t first = uint32_t((candidate - heap_base_) / page_size);
      uint32_t used;
      if (!FindUsedPage(first, count, &used)) {
        MarkAllocated(first, count, allocation_type, protect);
        if (out_address) *out_address = uint32_t(candidate);
        return true;
      }
      // No block covering the used page can fit, so the search resumes behind it: with 0x1000
      // pages from base 0, used page 2 moves the candidate to 0x3000.
      candidate = AlignUp(heap_base_ + (uint64_t(used) + 1) * page_size, align);
    }
  } else {
    for (uint64_t candidate = AlignDown(high - bytes, align); candidate >= low;) {
      uint32_t first = uint32_t((candidate - heap_base_) / page_size);
      uint32_t used;
      if (!FindUsedPage(first, count, &used)) {
        MarkAllocated(first, count, allocation_type, protect);
        if (out_address) *out_address = uint32_t(candidate);
        return true;
      }
      uint64_t below = heap_base_ + uint64_t(used) * page_size;  // the block must end at or below the used page
      // Stops before below - bytes could fall under low, or wrap in unsigned arithmetic.
      if (below < low + bytes) break;
      candidate = AlignDown(below - bytes, align);
    }
  }
  return false;
}

bool BaseHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment, uint32_t allocation_type,
                          uint32_t protect) {
  if (size == 0 || !Contains(base_address)) return false;
  if (!(allocation_type & (kMemoryAllocationReserve | kMemoryAllocationCommit))) return false;
  uint64_t page_size = page_size_;
  uint64_t align = AlignUp(std::max<uint64_t>(std::max(alignment, 1u), page_size), page_size);
  // The start moves down to the alignment and the end up to a page: 0x100 bytes at 0x70001234 with
  // 64 KiB pages cover 0x70000000 to 0x70010000.
  uint64_t start = AlignDown(base_address, align);
  uint64_t end = AlignUp(uint64_t(base_address) + size, page_size);
  if (end > uint64_t(heap_base_) + heap_size_) return false;
  uint32_t first = uint32_t((start - heap_base_) / page_size);
  uint32_t count = uint32_t((end - start) / page_size);

  std::lock_guard lock(mutex_);
  uint32_t used;
  if (!FindUsedPage(first, count, &used)) {
    MarkAllocated(first, count, allocation_type, protect);
    return true;
  }
  // Committing pages that one allocation already reserved.
  if (!(allocation_type & kMemoryAllocationCommit)) return false;
  // All pages are checked before one is changed, so a range with a free page or a second owner
  // fails without a partial commit. The unreserved count stays, since these pages were subtracted
  // when reserved.
  uint32_t owner = page_table_[first].base_page;
  for (uint32_t i = first; i < first + count; ++i) {
    if (page_table_[i].state == 0 || page_table_[i].base_page != owner) return false;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    page_table_[i].state |= kMemoryAllocationCommit | kMemoryAllocationReserve;
    page_table_[i].current_protect = uint16_t(protect);
  }
  return true;
}

bool BaseHeap::Release(uint32_t address, uint32_t* out_region_size) {
  if (out_region_size) *out_region_size = 0;
  if (!Contains(address)) return false;
  std::lock_guard lock(mutex_);
  uint32_t page = (address - heap_base_) / page_size_;
  // A copy, because the loop below clears this very table entry while its page count is still
  // needed.
  const PageEntry entry = page_table_[page];
  if (entry.state == 0 || entry.base_page != page || (address - heap_base_) % page_size_ != 0) return false;
  for (uint32_t i = page; i < page + entry.region_page_count; ++i) page_table_[i] = PageEntry{};
  unreserved_page_count_ += entry.region_page_count;
  if (out_region_size) *out_region_size = entry.region_page_count * page_size_;
  return true;
}

bool BaseHeap::QueryRegionInfo(uint32_t base_address, HeapAllocationInfo* out_info) {
  if (!out_info || !Contains(base_address)) return false;
  std::lock_guard lock(mutex_);
  uint32_t page = (base_address - heap_base_) / page_size_;
  const PageEntry& entry = page_table_[page];
  HeapAllocationInfo info{};
  info.base_address = heap_base_ + page * page_size_;
  uint32_t end = page + 1;
  if (entry.state == 0) {
    while (end < page_count() && page_table_[end].state == 0) ++end;
  } else {
    info.allocation_base = heap_base_ + entry.base_page * page_size_;
    info.allocation_protect = entry.allocation_protect;
    info.allocation_size = entry.region_page_count * page_size_;
    info.state = entry.state;
    info.protect = entry.current_protect;
    uint32_t allocation_end = entry.base_page + entry.region_page_count;
    // The run ends at the allocation's end or at the first differing page. With pages 10 to 13
    // reserved and 11 and 12 then committed, a query in page 11 reports a region of two pages and
    // an allocation of four.
    while (end < allocation_end && page_table_[end].state == entry.state &&
           page_table_[end].current_protect == entry.current_protect) {
      ++end;
    }
  }
  info.region_size = (end - page) * page_size_;
  *out_info = info;
  return true;
}

PhysicalHeap::PhysicalHeap(uint8_t* membase, uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
                           uint32_t physical_offset, BaseHeap* parent)
    : BaseHeap(HeapType::kGuestPhysical, membase, heap_base, heap_size, page_size),
      parent_(parent),
      physical_offset_(physical_offset) {}

bool PhysicalHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                              uint32_t allocation_type, uint32_t protect, bool top_down, uint32_t* out_address) {
  if (out_address) *out_address = 0;
  if (size == 0 || !std::has_single_bit(std::max(alignment, 1u))) return false;
  uint64_t heap_end = uint64_t(heap_base_) + heap_size_;
  uint64_t low = std::max<uint64_t>(low_address, heap_base_);
  uint64_t high = std::min<uint64_t>(uint64_t(high_address) + 1, heap_end);
  if (low >= high) return false;
  uint32_t align = std::max(alignment, page_size_);
  uint32_t bytes = uint32_t(AlignUp(size, page_size_));
  if (bytes == 0) return false;

  // Parent first, then this window: the same order everywhere.
  std::lock_guard parent_lock(parent_->mutex_);
  std::lock_guard lock(mutex_);
  uint32_t physical = 0;
  // The search runs in the parent's table, where pages taken through the other windows show up
  // too. Passing the window's page size as minimum alignment makes a 16 MiB page 4096 aligned
  // parent pages.
  if (!parent_->AllocRange(GetPhysicalAddress(uint32_t(low)), GetPhysicalAddress(uint32_t(high - 1)), bytes, align,
                           allocation_type, protect, top_down, &physical)) {
    return false;
  }
  uint32_t address = heap_base_ + (physical - physical_offset_);
  // Only page alignment is asked for here: in the 0xE0000000 window, physical 0x10000 is guest
  // 0xE000F000, and rounding that down to 64 KiB would mark other pages.
  if (!BaseHeap::AllocFixed(address, bytes, page_size_, allocation_type, protect)) {
    parent_->Release(physical);
    return false;
  }
  if (out_address) *out_address = address;
  return true;
}

bool PhysicalHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment, uint32_t allocation_type,
                              uint32_t protect) {
  if (!Contains(base_address)) return false;
  uint32_t align = std::max(std::max(alignment, 1u), page_size_);
  uint32_t start = uint32_t(AlignDown(base_address, align));
  // Measured from the rounded start, so the bytes before base_address are included.
  uint32_t bytes = uint32_t(AlignUp(uint64_t(base_address) + size, page_size_) - start);
  std::lock_guard parent_lock(parent_->mutex_);
  std::lock_guard lock(mutex_);
  if (!parent_->AllocFixed(GetPhysicalAddress(start), bytes, align, allocation_type, protect)) return false;
  if (!BaseHeap::AllocFixed(start, bytes, align, allocation_type, protect)) {
    parent_->Release(GetPhysicalAddress(start));
    return false;
  }
  return true;
}

bool PhysicalHeap::Release(uint32_t address, uint32_t* out_region_size) {
  std::lock_guard parent_lock(parent_->mutex_);
  std::lock_guard lock(mutex_);
  // The window's table decides whether address starts an allocation; if not, the parent is left
  // untouched.
  if (!BaseHeap::Release(address, out_region_size)) return false;
  parent_->Release(GetPhysicalAddress(address));
  return true;
}

}  // namespace ziv::memory
