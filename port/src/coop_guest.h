// How the co-op code reaches guest memory: copies through the process's own memory that cannot fault, at the host
// address the runtime's address rule gives, with big-endian data. A block at guest address 0, or one that would pass
// 2^32, is never touched and counts as failed; an access succeeds only when every byte moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

bool ReadGuest(const uint8_t* base, uint32_t address, void* out, size_t size);
bool WriteGuest(uint8_t* base, uint32_t address, const void* in, size_t size);

// True when the guest bytes [address, address + size) are readable and equal `bytes`: a read-back check that compares
// in place rather than copying out first.
bool GuestEquals(const uint8_t* base, uint32_t address, const void* bytes, size_t size);

bool ReadGuestU8(const uint8_t* base, uint32_t address, uint8_t* value);
bool ReadGuestU32(const uint8_t* base, uint32_t address, uint32_t* value);
// 0 when the word cannot be read.
uint32_t ReadGuestU32(const uint8_t* base, uint32_t address);
bool WriteGuestU32(uint8_t* base, uint32_t address, uint32_t value);

// A NUL-terminated guest string: stops at the first NUL, at a failed read, after 1,024 bytes or at the end of the
// address space; empty for address 0.
std::string ReadGuestString(const uint8_t* base, uint32_t address);

// Saves the whole register record and restores it when the scope ends, also when an exception passes: co-op code
// that runs game functions of its own puts the game's registers back.
class SavedContext {
 public:
  explicit SavedContext(PPCContext& ctx) : ctx_(ctx), saved_(ctx) {}
  ~SavedContext() { ctx_ = saved_; }
  SavedContext(const SavedContext&) = delete;
  SavedContext& operator=(const SavedContext&) = delete;

 private:
  PPCContext& ctx_;
  PPCContext saved_;
};

}  // namespace aerolith::coop
