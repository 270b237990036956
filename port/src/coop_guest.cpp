/*
 * Defines the out-of-line guest memory accessors as thin calls into the span helpers, plus a
 * string reader built on them.
 */
#include "coop_guest.h"

namespace aerolith::coop {

using namespace guest_detail;

bool ReadGuest(const uint8_t* base, uint32_t address, void* out, size_t size) {
  return ReadSpan(base, address, out, size);
}

bool WriteGuest(uint8_t* base, uint32_t address, const void* in, size_t size) {
  return WriteSpan(base, address, in, size);
}

bool GuestEquals(const uint8_t* base, uint32_t address, const void* bytes, size_t size) {
  return EqualsSpanIf(base, [base] { return MappedMemory(base); }, address, bytes, size);
}

std::string ReadGuestString(const uint8_t* base, uint32_t address) {
  std::string text;
  if (address == 0) return text;
  // The 64-bit position lets the loop end at 2^32 instead of wrapping to address 0; text read
  // before a failure is kept.
  for (uint64_t at = address; text.size() < 1024 && at < 0x1'0000'0000ull; ++at) {
    char c;
    if (!ReadGuest(base, uint32_t(at), &c, 1) || c == '\0') break;
    text.push_back(c);
  }
  return text;
}

}  // namespace aerolith::coop
