/*
 * Builds one guest address space out of host mappings and hands device accesses, write watching
 * and heap requests to the objects that serve them. Initialize makes a shared memory file, maps it
 * once on its own and three more times inside a 4 GiB reservation, then creates the heaps and the
 * watch on top. Only then does the object join a process-wide list, through which
 * FromVirtualMembase turns a bare guest base back into its Memory. The destructor goes the other
 * way, leaving the list first and unmapping last.
 */
#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/mmio_handler.h"
#include "base/physical_write_watch.h"
#include "memory/guest_heaps.h"

namespace ziv::memory {
namespace {

// MAP_FIXED replaces whatever already lies at `where`, here a part of the anonymous reservation.
// MAP_FAILED never equals `where`, so the one comparison also covers failure.
bool MapPhysicalAt(uint8_t* where, int fd, size_t size, off_t offset = 0) {
  void* p = mmap(where, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, offset);
  return p == where;
}

// The initialised memories of the process, by guest base.
std::mutex g_memories_mutex;
std::vector<const Memory*>& Memories() {
  static auto* memories = new std::vector<const Memory*>();  // looked up until the process ends
  return *memories;
}
// Advanced (under the mutex) whenever a memory joins or leaves the list: a thread's last lookup stays valid while it
// is unchanged, so the recorders' lookup per device call takes no lock.
std::atomic<uint64_t> g_memories_generation{1};
// A default entry never hits: its generation is 0, while the global count starts at 1.
struct LastLookup {
  const uint8_t* virtual_membase = nullptr;
  uint64_t generation = 0;
  const Memory* memory = nullptr;
};
thread_local LastLookup t_last_lookup;

}  // namespace

// Defined here because the header only forward-declares the types its unique_ptr members own, and
// the constructor needs them complete.
Memory::Memory() = default;

namespace {
// The lookup past the thread's last one, apart so that FromVirtualMembase's hit stays a few instructions with no
// registers to save (the co-op hooks and the recorders ask once a call).
[[gnu::noinline]] const Memory* LookUpMembase(const uint8_t* virtual_membase) {
  std::lock_guard lock(g_memories_mutex);
  const Memory* found = nullptr;
  for (const Memory* memory : Memories()) {
    if (memory->virtual_membase() == virtual_membase) {
      found = memory;
      break;
    }
  }
  // The generation is read under the mutex that guards its changes, so it matches the list just
  // searched and relaxed order is enough. A miss is remembered too: null stays the answer for this
  // base until a memory joins or leaves.
  t_last_lookup = {virtual_membase, g_memories_generation.load(std::memory_order_relaxed), found};
  return found;
}
}  // namespace

const Memory* Memory::FromVirtualMembase(const uint8_t* virtual_membase) {
  if (!virtual_membase) return nullptr;
  LastLookup& last = t_last_lookup;
  if (last.virtual_membase == virtual_membase &&
      last.generation == g_memories_generation.load(std::memory_order_acquire)) {
    return last.memory;
  }
  return LookUpMembase(virtual_membase);
}

// The order matters. Leaving the list and advancing the generation makes the threads' remembered
// lookups stale. The watch goes while the views are still mapped, since its destructor changes
// their protection. The global handler is replaced only if it is still this object's own, so
// another memory's handler stays installed.
Memory::~Memory() {
  if (virtual_membase_) {
    std::lock_guard lock(g_memories_mutex);
    auto& memories = Memories();
    memories.erase(std::remove(memories.begin(), memories.end(), this), memories.end());
    g_memories_generation.fetch_add(1, std::memory_order_release);
  }
  watch_.reset();
  if (mmio_ && MMIOHandler::global_handler() == mmio_.get()) MMIOHandler::InstallGlobalHandler(nullptr);
  // This also removes the three physical windows, which lie inside the reservation.
  if (virtual_membase_) munmap(virtual_membase_, kReservationSize);
  if (physical_membase_) munmap(physical_membase_, kPhysicalSize + kShiftedWindowOffset);
  if (physical_fd_ >= 0) close(physical_fd_);
}

bool Memory::Initialize() {
  if (initialized()) return true;
  physical_fd_ = memfd_create("ziv-physical", MFD_CLOEXEC);
  if (physical_fd_ < 0) return false;
  // One page more than physical memory: the 0xE0000000 window's last page, which no other view shows.
  if (ftruncate(physical_fd_, off_t(kPhysicalSize) + kShiftedWindowOffset) != 0) return false;

  // Guest virtual memory below the windows is plain anonymous memory, committed by the host as it is touched.
  void* reservation = mmap(nullptr, kReservationSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) return false;
  auto* base = static_cast<uint8_t*>(reservation);

  // The view at physical_membase_ covers the whole file, 0x20001000 bytes, including the extra
  // page.
  void* physical = mmap(nullptr, kPhysicalSize + kShiftedWindowOffset, PROT_READ | PROT_WRITE, MAP_SHARED,
                        physical_fd_, 0);
  if (physical == MAP_FAILED) {
    munmap(base, kReservationSize);
    return false;
  }
  // The last window starts at file offset 0x1000, so guest 0xE0000000 and guest 0xA0001000 share
  // the same bytes. Its final page ends at 0x20001000, which is why the file needs the extra page.
  if (!MapPhysicalAt(base + kPhysicalWindowBase, physical_fd_, kPhysicalSize) ||
      !MapPhysicalAt(base + kPhysicalWindow16MBase, physical_fd_, kPhysicalSize) ||
      !MapPhysicalAt(base + kPhysicalWindow4KBase, physical_fd_, kPhysicalSize, kShiftedWindowOffset)) {
    // munmap may overwrite errno, and the caller is promised the error of the failed mapping.
    int saved = errno;
    munmap(base, kReservationSize);
    munmap(physical, kPhysicalSize + kShiftedWindowOffset);
    errno = saved;
    return false;
  }
  // Set only once every mapping exists: initialized() tests this pointer, and the destructor uses
  // it to decide whether to unmap and leave the list.
  virtual_membase_ = base;
  physical_membase_ = static_cast<uint8_t*>(physical);
  heaps_ = std::make_unique<GuestHeaps>(virtual_membase_, physical_membase_);
  watch_ = std::make_unique<PhysicalWriteWatch>(virtual_membase_, physical_membase_);
  std::lock_guard lock(g_memories_mutex);
  // Joins the list last, so a memory found by its base already has its heaps and watch.
  Memories().push_back(this);
  g_memories_generation.fetch_add(1, std::memory_order_release);
  return true;
}

BaseHeap* Memory::LookupHeap(uint32_t address) { return heaps_ ? heaps_->Lookup(address) : nullptr; }

BaseHeap* Memory::LookupHeapByType(bool physical, uint32_t page_size) {
  return heaps_ ? heaps_->LookupByType(physical, page_size) : nullptr;
}

void* Memory::RegisterPhysicalMemoryInvalidationCallback(PhysicalMemoryInvalidationCallback callback,
                                                         void* context) {
  return watch_ ? watch_->RegisterCallback(callback, context) : nullptr;
}

void Memory::UnregisterPhysicalMemoryInvalidationCallback(void* handle) {
  if (watch_) watch_->UnregisterCallback(handle);
}

void Memory::EnablePhysicalMemoryAccessCallbacks(uint32_t physical_address, uint32_t length,
                                                 bool enable_invalidation_notifications, bool enable_data_providers) {
  if (watch_ && enable_invalidation_notifications) watch_->Arm(physical_address, length);
}

void Memory::TriggerPhysicalMemoryCallbacks(uint32_t physical_address, uint32_t length) {
  if (watch_) watch_->Trigger(physical_address, length);
}

bool Memory::AddVirtualMappedRange(uint32_t address, uint32_t mask, uint32_t size, void* context,
                                   MappedReadCallback read, MappedWriteCallback write) {
  if (!read || !write) return false;
  std::lock_guard lock(mapped_mutex_);
  if (!mmio_) mmio_ = std::make_unique<MMIOHandler>();
  // The handler needs the entry's final address, so the entry is added first and taken back if the
  // range is refused. A deque's push_back does not move existing elements, so pointers registered
  // earlier stay valid.
  mapped_ranges_.push_back({context, read, write});
  // The range's base is the masked address: 0x7F010020 with mask 0xFFFF0000 registers at
  // 0x7F010000.
  if (!mmio_->RegisterRange(address & mask, size, &mapped_ranges_.back(), &MappedRead, &MappedWrite)) {
    mapped_ranges_.pop_back();
    return false;
  }
  MMIOHandler::InstallGlobalHandler(mmio_.get());
  return true;
}

bool Memory::RemoveVirtualMappedRange(uint32_t address, uint32_t mask) {
  std::lock_guard lock(mapped_mutex_);
  // The entry stays in mapped_ranges_, because an access already under way may still call through
  // it.
  return mmio_ && mmio_->UnregisterRange(address & mask);
}

// Device words arrive as they lie in guest memory (big-endian); the callbacks see host-order values.
uint32_t Memory::MappedRead(void* range, uint32_t address) {
  auto* r = static_cast<MappedRange*>(range);
  // If the callback returns 0x11223344, the swapped word is 0x44332211, which a little-endian host
  // stores as the bytes 11 22 33 44, the guest's order.
  return __builtin_bswap32(r->read(r->context, address));
}

void Memory::MappedWrite(void* range, uint32_t address, uint32_t value) {
  auto* r = static_cast<MappedRange*>(range);
  r->write(r->context, address, __builtin_bswap32(value));
}

uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t flags) {
  BaseHeap* heap = LookupHeapByType((flags & kSystemHeapPhysical) != 0, 0x1000);
  if (!heap || size == 0) return 0;
  uint32_t address = 0;
  // The default alignment of 0x20 is raised to 0x1000 here. Address 0 serves as the failure
  // result, for a zero size as well.
  if (!heap->Alloc(size, alignment < 0x1000 ? 0x1000 : alignment, kMemoryAllocationReserve | kMemoryAllocationCommit,
                   kMemoryProtectRead | kMemoryProtectWrite, true, &address)) {
    return 0;
  }
  return address;
}

BaseHeap* Memory::GetPhysicalHeap() { return heaps_ ? &heaps_->physical : nullptr; }

}  // namespace ziv::memory
