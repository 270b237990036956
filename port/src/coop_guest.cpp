#include "coop_guest.h"

#include <algorithm>
#include <cstring>

#include "base/fault_free_read.h"
#include "base/memory.h"

namespace aerolith::coop {

namespace {
using ziv::memory::Memory;

bool Addressable(uint32_t address, size_t size) {
  return address != 0 && uint64_t(address) + size <= 0x1'0000'0000ull;
}

// The guest memory whose base this is, when it is one: its mapping proves which spans a plain copy may touch. The
// hooks read dozens of words a frame, and a guarded copy is a system call each; any other base (a memory already
// gone, a test's buffer) takes the guarded copy.
bool MappedMemory(const uint8_t* base) { return Memory::FromVirtualMembase(base) != nullptr; }
// What that mapping proves: one readable reservation holds every guest address, the physical windows mapped inside
// it; only physical memory's pages are ever write-protected (by write watching), so below the windows a span is
// writable as well.
bool SpanReadable(uint32_t address, size_t size) { return uint64_t(address) + size <= Memory::kReservationSize; }
bool SpanWritable(uint32_t address, size_t size) { return uint64_t(address) + size <= Memory::kPhysicalWindowBase; }
}  // namespace

namespace {
// Inlined into every accessor, so the word and byte accessors copy a size known at compile time: one move rather than
// a library call, for the dozens of words the hooks read a frame.
[[gnu::always_inline]] inline bool ReadSpan(const uint8_t* base, uint32_t address, void* out, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  const uint8_t* host = base + Memory::HostOffset(address);
  if (SpanReadable(address, size) && MappedMemory(base)) {
    std::memcpy(out, host, size);
    return true;
  }
  return ziv::ReadWithoutFault(out, host, size);
}

[[gnu::always_inline]] inline bool WriteSpan(uint8_t* base, uint32_t address, const void* in, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  uint8_t* host = base + Memory::HostOffset(address);
  if (SpanWritable(address, size) && MappedMemory(base)) {
    std::memcpy(host, in, size);
    return true;
  }
  return ziv::WriteWithoutFault(host, in, size);
}
}  // namespace

bool ReadGuest(const uint8_t* base, uint32_t address, void* out, size_t size) {
  return ReadSpan(base, address, out, size);
}

bool WriteGuest(uint8_t* base, uint32_t address, const void* in, size_t size) {
  return WriteSpan(base, address, in, size);
}

bool GuestEquals(const uint8_t* base, uint32_t address, const void* bytes, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  if (SpanReadable(address, size) && MappedMemory(base)) {
    return std::memcmp(base + Memory::HostOffset(address), bytes, size) == 0;
  }
  const auto* expected = static_cast<const uint8_t*>(bytes);
  uint8_t chunk[256];
  for (size_t done = 0; done < size; done += sizeof(chunk)) {
    const size_t n = std::min(sizeof(chunk), size - done);
    if (!ziv::ReadWithoutFault(chunk, base + Memory::HostOffset(uint32_t(address + done)), n) ||
        std::memcmp(chunk, expected + done, n) != 0) {
      return false;
    }
  }
  return true;
}

bool ReadGuestU8(const uint8_t* base, uint32_t address, uint8_t* value) { return ReadSpan(base, address, value, 1); }

bool ReadGuestU32(const uint8_t* base, uint32_t address, uint32_t* value) {
  uint32_t raw;
  if (!ReadSpan(base, address, &raw, 4)) return false;
  *value = __builtin_bswap32(raw);
  return true;
}

uint32_t ReadGuestU32(const uint8_t* base, uint32_t address) {
  uint32_t value = 0;
  return ReadGuestU32(base, address, &value) ? value : 0;
}

bool WriteGuestU32(uint8_t* base, uint32_t address, uint32_t value) {
  const uint32_t raw = __builtin_bswap32(value);
  return WriteSpan(base, address, &raw, 4);
}

std::string ReadGuestString(const uint8_t* base, uint32_t address) {
  std::string text;
  if (address == 0) return text;
  for (uint64_t at = address; text.size() < 1024 && at < 0x1'0000'0000ull; ++at) {
    char c;
    if (!ReadGuest(base, uint32_t(at), &c, 1) || c == '\0') break;
    text.push_back(c);
  }
  return text;
}

}  // namespace aerolith::coop
