// Guest memory: one host reservation in which guest address a lives at virtual_membase() + a (plus 0x1000 from
// 0xE0000000 on), with the console's physical memory mapped both at its own base and into the guest's physical
// windows, so that a write through one view is seen through every other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace ziv {
class MMIOHandler;
}

namespace ziv::memory {

// Callbacks of a mapped device range; values are in host order (the guest's big-endian access is converted).
using MappedReadCallback = uint32_t (*)(void* context, uint32_t address);
using MappedWriteCallback = void (*)(void* context, uint32_t address, uint32_t value);

class BaseHeap;
struct GuestHeaps;

class Memory {
 public:
  static constexpr uint64_t kReservationSize = 0x1'0000'1000ull;  // 4 GiB + 4 KiB
  static constexpr uint32_t kPhysicalSize = 0x2000'0000u;         // 512 MiB
  static constexpr uint32_t kPhysicalWindowBase = 0xA000'0000u;   // 0xA0000000-0xBFFFFFFF: 64 KiB pages
  static constexpr uint32_t kPhysicalWindow16MBase = 0xC000'0000u;
  static constexpr uint32_t kPhysicalWindow4KBase = 0xE000'0000u;  // host view sits 0x1000 higher
  static constexpr uint32_t kShiftedWindowOffset = 0x1000u;

  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Reserves and maps everything; false (with errno set) when the host refuses.
  bool Initialize();
  bool initialized() const { return virtual_membase_ != nullptr; }

  uint8_t* virtual_membase() const { return virtual_membase_; }
  uint8_t* physical_membase() const { return physical_membase_; }

  // The host address of guest address a, by the console's rule.
  static constexpr uint64_t HostOffset(uint32_t guest) {
    return uint64_t(guest) + (guest >= kPhysicalWindow4KBase ? kShiftedWindowOffset : 0u);
  }
  uint8_t* TranslateVirtual(uint32_t guest) const { return virtual_membase_ + HostOffset(guest); }
  // A physical address (any of the windows' addresses works: only the low 29 bits count).
  uint8_t* TranslatePhysical(uint32_t physical) const { return physical_membase_ + (physical & (kPhysicalSize - 1)); }

  // Guest bytes [guest, guest + size) for host readers of guest data: addresses in 0xA0000000-0xBFFFFFFF whose span
  // stays inside that window are read at the physical base, anything else at the virtual base. A span that would
  // pass 2^32 is empty.
  std::span<const uint8_t> GuestSpan(uint32_t guest, size_t size) const;

  // Guest heaps (memory/guest_heaps.h), there once Initialize succeeded. The heap whose range holds a guest
  // address, or null.
  BaseHeap* LookupHeap(uint32_t address);
  // The heap of a kind with that page size: physical 4 KiB, 64 KiB, 16 MiB; virtual 4 KiB, 64 KiB; else null.
  BaseHeap* LookupHeapByType(bool physical, uint32_t page_size);
  // The heap of the console's physical memory, in which the physical windows allocate.
  BaseHeap* GetPhysicalHeap();

  // Serves guest loads and stores of the device range [address, address + size) (address & mask is the range's
  // base) with the callbacks: afterwards translated code's accesses there reach read and write with the context
  // and the guest address. False when the range is not in the device area or overlaps a mapped one.
  bool AddVirtualMappedRange(uint32_t address, uint32_t mask, uint32_t size, void* context, MappedReadCallback read,
                             MappedWriteCallback write);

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
  std::mutex mapped_mutex_;
  std::unique_ptr<MMIOHandler> mmio_;
  std::deque<MappedRange> mapped_ranges_;  // stable addresses: the handler holds pointers to them
};

}  // namespace ziv::memory
