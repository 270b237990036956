/*
 * Keeps a fixed table of device ranges and routes guest loads and stores to the callbacks of the
 * range that holds the address. Registration and removal take a mutex, while lookups rely only on
 * the atomic count and sizes. One installed handler is shared by the process, with an empty one
 * standing in when none is installed.
 */
#include "base/mmio_handler.h"

namespace ziv {
namespace {

MMIOHandler& EmptyHandler() {
  static MMIOHandler* handler = new MMIOHandler();  // guest threads may use it until the process ends
  return *handler;
}

std::atomic<MMIOHandler*> g_installed{nullptr};

}  // namespace

MMIOHandler* MMIOHandler::global_handler() {
  MMIOHandler* handler = g_installed.load(std::memory_order_acquire);
  return handler ? handler : &EmptyHandler();
}

MMIOHandler* MMIOHandler::InstallGlobalHandler(MMIOHandler* handler) {
  MMIOHandler* previous = g_installed.exchange(handler, std::memory_order_acq_rel);
  return previous ? previous : &EmptyHandler();
}

bool MMIOHandler::RegisterRange(uint32_t base, uint32_t size, void* context, MMIOReadCallback read,
                                MMIOWriteCallback write) {
  if (size == 0 || !read || !write) return false;
  // The sum is 64-bit so it cannot wrap: base 0x7FFFFF00 with size 0x100 ends exactly at
  // kDeviceEnd and is accepted.
  if (base < kDeviceBase || uint64_t(base) + size > kDeviceEnd) return false;
  std::lock_guard lock(register_mutex_);
  size_t count = count_.load(std::memory_order_relaxed);
  if (count == kMaxRanges) return false;
  for (size_t i = 0; i < count; ++i) {
    const Range& r = ranges_[i];
    const uint32_t live = r.size.load(std::memory_order_relaxed);
    // Both spans exclude their end, so ranges that merely touch do not overlap.
    if (uint64_t(base) < uint64_t(r.base) + live && uint64_t(r.base) < uint64_t(base) + size) return false;
  }
  Range& r = ranges_[count];
  r.base = base;
  r.context = context;
  r.read = read;
  r.write = write;
  r.size.store(size, std::memory_order_relaxed);
  count_.store(count + 1, std::memory_order_release);
  return true;
}

bool MMIOHandler::UnregisterRange(uint32_t base) {
  std::lock_guard lock(register_mutex_);
  const size_t count = count_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    Range& r = ranges_[i];
    // A base that was removed and added again occupies two slots; the size test picks the live
    // one.
    if (r.base == base && r.size.load(std::memory_order_relaxed) != 0) {
      r.size.store(0, std::memory_order_release);
      return true;
    }
  }
  return false;
}

const MMIOHandler::Range* MMIOHandler::Find(uint32_t address) const {
  size_t count = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    // The subtraction is unsigned, so one comparison checks both ends. For base 0x7F010000 and
    // size 0x100, address 0x7F0100FF gives 0xFF and matches, while 0x7F00FFFF wraps to 0xFFFFFFFF
    // and does not. A size of 0 matches nothing.
    if (address - ranges_[i].base < ranges_[i].size.load(std::memory_order_acquire)) return &ranges_[i];
  }
  return nullptr;
}

bool MMIOHandler::CheckLoad(uint32_t address, uint32_t* value) {
  const Range* range = Find(address);
  *value = range ? range->read(range->context, address) : 0;
  return range != nullptr;
}

bool MMIOHandler::CheckStore(uint32_t address, uint32_t value) {
  const Range* range = Find(address);
  if (range) range->write(range->context, address, value);
  return range != nullptr;
}

}  // namespace ziv
