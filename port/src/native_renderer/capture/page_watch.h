// The page write watch: the runtime calls back when the guest writes an armed page of physical memory, and each
// call stamps a new write generation on the written 4 KiB pages. Captures remember the generation they saw and ask
// later whether any page of their range carries a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

class PageWriteWatch {
 public:
  static constexpr uint32_t kPages = 0x20000;  // 4 KiB pages of 512 MiB
  static constexpr uint32_t kPageShift = 12;

  PageWriteWatch() = default;
  ~PageWriteWatch() { Stop(); }
  PageWriteWatch(const PageWriteWatch&) = delete;
  PageWriteWatch& operator=(const PageWriteWatch&) = delete;

  // Makes a zeroed page table (replacing an earlier one) and registers the write callback with the memory. True
  // when the runtime gave a registration; the table exists either way.
  bool Start(ziv::memory::Memory* memory);
  // Unregisters the callback, if the memory it was registered with still exists. Afterwards no callback runs.
  void Stop();

  bool allocated() const { return pages_ != nullptr; }
  bool active() const { return handle_ != nullptr; }
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t notifications() const { return notifications_.load(std::memory_order_relaxed); }
  uint32_t page_generation(uint32_t page) const;

  // A write of [physical, + length) (at least one byte): a new generation on its pages; nothing at or above 512 MiB.
  void NoteWrite(uint32_t physical, uint32_t length);
  // Some page of [address, + size) (address reduced to physical) carries a generation newer than `generation`.
  bool RangeWrittenSince(uint32_t address, uint32_t size, uint32_t generation) const;

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> pages_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint64_t> notifications_{0};
  ziv::memory::Memory* memory_ = nullptr;
  const uint8_t* membase_ = nullptr;  // finds out whether memory_ still exists
  void* handle_ = nullptr;
};

// The runtime's physical write callback; its context is the watch. Returns the written range unchanged.
std::pair<uint32_t, uint32_t> OnGuestPhysicalWrite(void* context, uint32_t physical_start, uint32_t length,
                                                   bool exact_range);

}  // namespace aerolith::native
