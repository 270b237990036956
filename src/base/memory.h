// Guest memory: one host reservation in which every guest address a lives at virtual_membase() + a, with the
// console's physical memory mapped both at its own base and into the guest's physical windows, so that a write
// through one view is seen through every other. The console's 0xE0000000 window shows physical memory 4 KiB further
// on (guest 0xE0000000 + x is physical x + 0x1000, the physical form command packets use): that shift is in the
// mapping, not in the address rule, so a guest access is one add with no test. The window's last page lies past
// physical memory and is its own, seen through no other view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace ziv {
class MMIOHandler;
}

namespace ziv::memory {

// Callbacks of a mapped device range; values are in host order (the guest's big-endian access is converted).
using MappedReadCallback = uint32_t (*)(void* context, uint32_t address);
using MappedWriteCallback = void (*)(void* context, uint32_t address, uint32_t value);

class BaseHeap;
struct GuestHeaps;
class PhysicalWriteWatch;

// The host page size: the unit of physical write watching.
uint32_t page_size();

// Called after a guest write to watched physical memory, with the written span (a whole page for a CPU write,
// exact for a write reported by the host) under the global critical region. Returns the {start, length} it
// dropped, or {0, 0xFFFFFFFF} when it dropped nothing.
using PhysicalMemoryInvalidationCallback = std::pair<uint32_t, uint32_t> (*)(void* context, uint32_t physical_start,
                                                                              uint32_t length, bool exact_range);

class Memory {
 public:
  static constexpr uint64_t kReservationSize = 0x1'0000'0000ull;  // 4 GiB
  static constexpr uint32_t kPhysicalSize = 0x2000'0000u;         // 512 MiB
  static constexpr uint32_t kPhysicalWindowBase = 0xA000'0000u;   // 0xA0000000-0xBFFFFFFF: 64 KiB pages
  static constexpr uint32_t kPhysicalWindow16MBase = 0xC000'0000u;
  static constexpr uint32_t kPhysicalWindow4KBase = 0xE000'0000u;
  static constexpr uint32_t kShiftedWindowOffset = 0x1000u;  // the 0xE0000000 window's physical shift

  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Reserves and maps everything; false (with errno set) when the host refuses.
  bool Initialize();
  bool initialized() const { return virtual_membase_ != nullptr; }
  // The initialised memory whose guest address 0 is at `virtual_membase`, or null: host code that is handed only
  // the guest base (the recorders of device calls) finds the bounds and guarded reads of that memory through it.
  static const Memory* FromVirtualMembase(const uint8_t* virtual_membase);

  uint8_t* virtual_membase() const { return virtual_membase_; }
  // Physical memory at its own base, followed by the 0xE0000000 window's own last page.
  uint8_t* physical_membase() const { return physical_membase_; }

  // The host address of guest address a is virtual_membase() + HostOffset(a): the bytes the console's rule gives
  // (for the 0xE0000000 window, physical memory 0x1000 further on) through the mapping alone.
  static constexpr uint64_t HostOffset(uint32_t guest) { return guest; }
  // The physical address behind a guest address of a physical window (0xA0000000, 0xC0000000, 0xE0000000), or of a
  // physical address itself: the low 29 bits, plus 0x1000 in the 0xE0000000 window.
  static constexpr uint32_t PhysicalAddress(uint32_t guest) {
    return (guest & (kPhysicalSize - 1)) + (guest >= kPhysicalWindow4KBase ? kShiftedWindowOffset : 0u);
  }
  uint8_t* TranslateVirtual(uint32_t guest) const { return virtual_membase_ + HostOffset(guest); }
  // A physical address, or the guest address of any physical window (through PhysicalAddress).
  uint8_t* TranslatePhysical(uint32_t physical) const { return physical_membase_ + PhysicalAddress(physical); }

  // Guest bytes [guest, guest + size) for host readers of guest data: addresses in 0xA0000000-0xBFFFFFFF whose span
  // stays inside that window are read at the physical base, anything else at the virtual base. A span that would
  // pass 2^32 is empty.
  // Inline: the recorders read many small spans per device call.
  std::span<const uint8_t> GuestSpan(uint32_t guest, size_t size) const {
    if (!initialized()) return {};
    if (uint64_t(guest) + size > 0x1'0000'0000ull) return {};
    const uint32_t physical_offset = guest - kPhysicalWindowBase;
    if (physical_offset < kPhysicalSize && uint64_t(physical_offset) + size <= kPhysicalSize) {
      return {physical_membase_ + physical_offset, size};
    }
    return {TranslateVirtual(guest), size};
  }

  // Guest heaps (memory/guest_heaps.h), there once Initialize succeeded. The heap whose range holds a guest
  // address, or null.
  BaseHeap* LookupHeap(uint32_t address);
  // The heap of a kind with that page size: physical 4 KiB, 64 KiB, 16 MiB; virtual 4 KiB, 64 KiB; else null.
  BaseHeap* LookupHeapByType(bool physical, uint32_t page_size);
  // The heap of the console's physical memory, in which the physical windows allocate.
  BaseHeap* GetPhysicalHeap();
  // Flags of SystemHeapAlloc.
  static constexpr uint32_t kSystemHeapVirtual = 1u << 0;
  static constexpr uint32_t kSystemHeapPhysical = 1u << 1;
  // A block for host code that keeps data in guest memory (committed, read-write, zero-filled): from the top of the
  // 4 KiB virtual heap, or with kSystemHeapPhysical from the 4 KiB physical window. The guest address, 0 when
  // there is no room or the memory is not initialised. Whole pages are taken; alignment is at least a page.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment = 0x20, uint32_t flags = kSystemHeapVirtual);

  // Physical write watching. Watches are one-shot per page: the first guest write to an armed page runs every
  // registered callback (on the writing thread, before the write lands) and disarms the page, through any view
  // of physical memory. Safe from any thread.
  void* RegisterPhysicalMemoryInvalidationCallback(PhysicalMemoryInvalidationCallback callback, void* context);
  void UnregisterPhysicalMemoryInvalidationCallback(void* handle);
  // Arms the pages of [physical_address, + length) (clamped to physical memory) when invalidation notifications
  // are asked for. Data providers (reads that fault to fill memory) are not supported and are ignored.
  void EnablePhysicalMemoryAccessCallbacks(uint32_t physical_address, uint32_t length,
                                           bool enable_invalidation_notifications, bool enable_data_providers);
  // For host code about to write guest physical memory without faulting (system calls, device copies): runs the
  // callbacks for the exact range and disarms its pages, so the write cannot fail on a protected page.
  void TriggerPhysicalMemoryCallbacks(uint32_t physical_address, uint32_t length);
  // Serves guest loads and stores of the device range [address, address + size) (address & mask is the range's
  // base) with the callbacks: afterwards translated code's accesses there reach read and write with the context
  // and the guest address. False when the range is not in the device area or overlaps a mapped one.
  bool AddVirtualMappedRange(uint32_t address, uint32_t mask, uint32_t size, void* context, MappedReadCallback read,
                             MappedWriteCallback write);
  // Ends the device range added with that address and mask; false when there is none.
  bool RemoveVirtualMappedRange(uint32_t address, uint32_t mask);

 private:
  struct MappedRange {
    void* context;
    MappedReadCallback read;
    MappedWriteCallback write;
  };
  static uint32_t MappedRead(void* range, uint32_t address);
  static void MappedWrite(void* range, uint32_t address, uint32_t value);

  uint8_t* virtual_membase_ = nullptr;
  uint8_t* physical_membase_ = nullptr;
  int physical_fd_ = -1;
  std::unique_ptr<GuestHeaps> heaps_;
  std::unique_ptr<PhysicalWriteWatch> watch_;
  std::mutex mapped_mutex_;
  std::unique_ptr<MMIOHandler> mmio_;
  std::deque<MappedRange> mapped_ranges_;  // stable addresses: the handler holds pointers to them
};

}  // namespace ziv::memory
