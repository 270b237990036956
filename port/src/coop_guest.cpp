#include "coop_guest.h"

#include "base/fault_free_read.h"
#include "base/memory.h"

namespace aerolith::coop {

namespace {
bool Addressable(uint32_t address, size_t size) {
  return address != 0 && uint64_t(address) + size <= 0x1'0000'0000ull;
}
}  // namespace

bool ReadGuest(const uint8_t* base, uint32_t address, void* out, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  return ziv::ReadWithoutFault(out, base + ziv::memory::Memory::HostOffset(address), size);
}

bool WriteGuest(uint8_t* base, uint32_t address, const void* in, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  return ziv::WriteWithoutFault(base + ziv::memory::Memory::HostOffset(address), in, size);
}

bool ReadGuestU8(const uint8_t* base, uint32_t address, uint8_t* value) { return ReadGuest(base, address, value, 1); }

bool ReadGuestU32(const uint8_t* base, uint32_t address, uint32_t* value) {
  uint32_t raw;
  if (!ReadGuest(base, address, &raw, 4)) return false;
  *value = __builtin_bswap32(raw);
  return true;
}

uint32_t ReadGuestU32(const uint8_t* base, uint32_t address) {
  uint32_t value = 0;
  return ReadGuestU32(base, address, &value) ? value : 0;
}

bool WriteGuestU32(uint8_t* base, uint32_t address, uint32_t value) {
  const uint32_t raw = __builtin_bswap32(value);
  return WriteGuest(base, address, &raw, 4);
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
