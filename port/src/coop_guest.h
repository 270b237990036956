// How the co-op code reaches guest memory: copies through the process's own memory that cannot fault, at the host
// address the runtime's address rule gives, with big-endian data. A block at guest address 0, or one that would pass
// 2^32, is never touched and counts as failed; an access succeeds only when every byte moved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fault_free_read.h"
#include "base/memory.h"
#include "cpu/ppc/guest_abi.h"

namespace aerolith::coop {

namespace guest_detail {
using ziv::memory::Memory;

// Not at address 0 and not past 2^32: for a size known at compile time one compare (address 0 wraps to the
// largest value).
inline bool Addressable(uint32_t address, size_t size) {
  return size <= 0x1'0000'0000ull && uint64_t(address) - 1 < 0x1'0000'0000ull - size;
}
// The guest memory whose base this is, when it is one: its mapping proves which spans a plain copy may touch. The
// hooks read hundreds of words a frame, and a guarded copy is a system call each; any other base (a memory already
// gone, a test's buffer) takes the guarded copy.
inline bool MappedMemory(const uint8_t* base) { return Memory::FromVirtualMembase(base) != nullptr; }
// What that mapping proves: one readable reservation holds every guest address, the physical windows mapped inside
// it; only physical memory's pages are ever write-protected (by write watching), so below the windows a span is
// writable as well.
inline bool SpanReadable(uint32_t address, size_t size) { return uint64_t(address) + size <= Memory::kReservationSize; }
inline bool SpanWritable(uint32_t address, size_t size) {
  return uint64_t(address) + size <= Memory::kPhysicalWindowBase;
}

// Inline at every caller, so the word and byte accessors copy a size known at compile time and make no call but the
// mapping's lookup: the hooks read hundreds of words a frame.
// `mapped`: whether the base is a guest memory's, asked of the mapping only when a span could use it.
template <typename Mapped>
[[gnu::always_inline]] inline bool ReadSpanIf(const uint8_t* base, Mapped mapped, uint32_t address, void* out,
                                              size_t size) {
  if (!base || !Addressable(address, size)) return false;
  const uint8_t* host = base + Memory::HostOffset(address);
  if (SpanReadable(address, size) && mapped()) {
    std::memcpy(out, host, size);
    return true;
  }
  return ziv::ReadWithoutFault(out, host, size);
}

template <typename Mapped>
[[gnu::always_inline]] inline bool WriteSpanIf(uint8_t* base, Mapped mapped, uint32_t address, const void* in,
                                               size_t size) {
  if (!base || !Addressable(address, size)) return false;
  uint8_t* host = base + Memory::HostOffset(address);
  if (SpanWritable(address, size) && mapped()) {
    std::memcpy(host, in, size);
    return true;
  }
  return ziv::WriteWithoutFault(host, in, size);
}

// Whether the bytes at the address equal `bytes`, compared in place; a span the mapping does not prove readable is
// compared a chunk at a time through the guarded copy, and one that cannot be read is unequal.
template <typename Mapped>
inline bool EqualsSpanIf(const uint8_t* base, Mapped mapped, uint32_t address, const void* bytes, size_t size) {
  if (!base || !Addressable(address, size)) return false;
  if (SpanReadable(address, size) && mapped()) {
    return std::memcmp(base + Memory::HostOffset(address), bytes, size) == 0;
  }
  const auto* expected = static_cast<const uint8_t*>(bytes);
  uint8_t chunk[256];
  for (size_t done = 0; done < size; done += sizeof(chunk)) {
    const size_t n = size - done < sizeof(chunk) ? size - done : sizeof(chunk);
    if (!ziv::ReadWithoutFault(chunk, base + Memory::HostOffset(uint32_t(address + done)), n) ||
        std::memcmp(chunk, expected + done, n) != 0) {
      return false;
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool ReadSpan(const uint8_t* base, uint32_t address, void* out, size_t size) {
  return ReadSpanIf(base, [base] { return MappedMemory(base); }, address, out, size);
}
[[gnu::always_inline]] inline bool WriteSpan(uint8_t* base, uint32_t address, const void* in, size_t size) {
  return WriteSpanIf(base, [base] { return MappedMemory(base); }, address, in, size);
}
}  // namespace guest_detail

// The big-endian word and float at an offset of guest bytes already copied out.
inline uint32_t Word(const uint8_t* bytes, size_t offset) {
  uint32_t raw;
  std::memcpy(&raw, bytes + offset, 4);
  return __builtin_bswap32(raw);
}
inline float Float(const uint8_t* bytes, size_t offset) { return std::bit_cast<float>(Word(bytes, offset)); }

bool ReadGuest(const uint8_t* base, uint32_t address, void* out, size_t size);
bool WriteGuest(uint8_t* base, uint32_t address, const void* in, size_t size);

// True when the guest bytes [address, address + size) are readable and equal `bytes`: a read-back check that compares
// in place rather than copying out first.
bool GuestEquals(const uint8_t* base, uint32_t address, const void* bytes, size_t size);

inline bool ReadGuestU8(const uint8_t* base, uint32_t address, uint8_t* value) {
  return guest_detail::ReadSpan(base, address, value, 1);
}

inline bool ReadGuestU32(const uint8_t* base, uint32_t address, uint32_t* value) {
  uint32_t raw;
  if (!guest_detail::ReadSpan(base, address, &raw, 4)) return false;
  *value = __builtin_bswap32(raw);
  return true;
}

// 0 when the word cannot be read.
inline uint32_t ReadGuestU32(const uint8_t* base, uint32_t address) {
  uint32_t value = 0;
  return ReadGuestU32(base, address, &value) ? value : 0;
}

inline bool WriteGuestU32(uint8_t* base, uint32_t address, uint32_t value) {
  const uint32_t raw = __builtin_bswap32(value);
  return guest_detail::WriteSpan(base, address, &raw, 4);
}

// The accessors for a chain of reads (and writes) one function makes at one base: the mapping is looked up once,
// when the accessors are made, not once a word. For the length of one call only: the memory a running hook's base
// belongs to stays while the hook runs. Same results as the free accessors. A word of a mapped base takes a plain
// load inline (the hooks read hundreds of words a frame); anything else takes the checked path.
class GuestWords {
 public:
  explicit GuestWords(const uint8_t* base) : base_(base), mapped_(base && guest_detail::MappedMemory(base)) {}
  explicit GuestWords(uint8_t* base) : GuestWords(static_cast<const uint8_t*>(base)) { writable_ = base; }
  GuestWords(const GuestWords&) = delete;
  GuestWords& operator=(const GuestWords&) = delete;

  bool Read(uint32_t address, uint32_t* value) {
    uint32_t raw;
    if (PlainRead(address, 4)) {
      std::memcpy(&raw, base_ + ziv::memory::Memory::HostOffset(address), 4);
    } else if (!guest_detail::ReadSpanIf(base_, [this] { return mapped_; }, address, &raw, 4)) {
      return false;
    }
    *value = __builtin_bswap32(raw);
    return true;
  }
  // 0 when the word cannot be read.
  uint32_t Read(uint32_t address) {
    uint32_t value = 0;
    return Read(address, &value) ? value : 0;
  }
  bool ReadU8(uint32_t address, uint8_t* value) {
    if (PlainRead(address, 1)) {
      *value = base_[ziv::memory::Memory::HostOffset(address)];
      return true;
    }
    return guest_detail::ReadSpanIf(base_, [this] { return mapped_; }, address, value, 1);
  }
  // False also for words opened on a read-only base.
  bool Write(uint32_t address, uint32_t value) {
    const uint32_t raw = __builtin_bswap32(value);
    if (PlainWrite(address, 4)) {
      std::memcpy(writable_ + ziv::memory::Memory::HostOffset(address), &raw, 4);
      return true;
    }
    return writable_ && guest_detail::WriteSpanIf(writable_, [this] { return mapped_; }, address, &raw, 4);
  }
  // Blocks, as ReadGuest, WriteGuest and GuestEquals move and compare them.
  bool ReadBlock(uint32_t address, void* out, size_t size) {
    return guest_detail::ReadSpanIf(base_, [this] { return mapped_; }, address, out, size);
  }
  bool WriteBlock(uint32_t address, const void* in, size_t size) {
    return writable_ && guest_detail::WriteSpanIf(writable_, [this] { return mapped_; }, address, in, size);
  }
  bool Equals(uint32_t address, const void* bytes, size_t size) {
    return guest_detail::EqualsSpanIf(base_, [this] { return mapped_; }, address, bytes, size);
  }

 private:
  // Spans of a mapped base that the mapping proves the plain copy may touch, by the checked path's own rules.
  bool PlainRead(uint32_t address, size_t size) const {
    return mapped_ && guest_detail::Addressable(address, size) && guest_detail::SpanReadable(address, size);
  }
  bool PlainWrite(uint32_t address, size_t size) const {
    return writable_ && mapped_ && guest_detail::Addressable(address, size) &&
           guest_detail::SpanWritable(address, size);
  }
  const uint8_t* base_;
  uint8_t* writable_ = nullptr;
  bool mapped_;
};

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
