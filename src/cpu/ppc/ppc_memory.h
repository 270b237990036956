// Guest memory access of translated code. Guest data is big-endian and the host little-endian, so every integer
// access of 2, 4 or 8 bytes reverses its bytes; the byte-reversed forms (lhbrx, lwbrx, sthbrx, stwbrx) are the ones
// without the swap. An effective address is the low word of the guest's 64-bit sum; its host address is
// base + EA for every EA: the 0xE0000000 window's one-page shift onto physical memory is made by the guest memory
// mapping (base/memory.h), so an access is one add and no test. There is no alignment test: any address is an
// unaligned host access.
//
// Forms in translated code (rD, rS, rA are register cells, EA a uint32_t):
//   lwz   rD = ppc_load_u32(base, EA)                       lha  rD.s64 = int16_t(ppc_load_u16(base, EA))
//   lwa   rD.s64 = int32_t(ppc_load_u32(base, EA))          stw  ppc_store_u32(base, EA, rS.u32)
//   lwzu  ea = rA.u32 + d; rD = ppc_load_u32(base, ea); ppc_set_low_word(rA, ea)   (rA's upper word is kept)
//   lwbrx rD = ppc_load_u32_reversed(base, EA)              stwbrx ppc_store_u32_reversed(base, EA, rS.u32)
// Accesses that may reach a device use the _routed forms (run-time test), or the ppc_mmio_ forms where the EA is a
// device address known at translation time (no test).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "base/mmio_handler.h"
#include "ppc_context.h"

// The update forms write only the low word of the base register. The cell is written whole, with its old upper word:
// a 4-byte store followed by the next 8-byte read of the same cell would stall store forwarding on every iteration
// of a loop.
inline void ppc_set_low_word(ziv::ppc::Register& r, uint32_t low) {
  r.u64 = (r.u64 & 0xFFFFFFFF00000000ull) | low;
}

inline uint8_t* ppc_host_address(uint8_t* base, uint32_t ea) {
  return base + ziv::memory::Memory::HostOffset(ea);
}

inline uint8_t ppc_load_u8(uint8_t* base, uint32_t ea) { return *ppc_host_address(base, ea); }
inline uint16_t ppc_load_u16(uint8_t* base, uint32_t ea) {
  uint16_t v;
  std::memcpy(&v, ppc_host_address(base, ea), sizeof(v));
  return __builtin_bswap16(v);
}
inline uint32_t ppc_load_u32(uint8_t* base, uint32_t ea) {
  uint32_t v;
  std::memcpy(&v, ppc_host_address(base, ea), sizeof(v));
  return __builtin_bswap32(v);
}
inline uint64_t ppc_load_u64(uint8_t* base, uint32_t ea) {
  uint64_t v;
  std::memcpy(&v, ppc_host_address(base, ea), sizeof(v));
  return __builtin_bswap64(v);
}
inline uint16_t ppc_load_u16_reversed(uint8_t* base, uint32_t ea) {
  uint16_t v;
  std::memcpy(&v, ppc_host_address(base, ea), sizeof(v));
  return v;
}
inline uint32_t ppc_load_u32_reversed(uint8_t* base, uint32_t ea) {
  uint32_t v;
  std::memcpy(&v, ppc_host_address(base, ea), sizeof(v));
  return v;
}

inline void ppc_store_u8(uint8_t* base, uint32_t ea, uint8_t value) { *ppc_host_address(base, ea) = value; }
inline void ppc_store_u16(uint8_t* base, uint32_t ea, uint16_t value) {
  value = __builtin_bswap16(value);
  std::memcpy(ppc_host_address(base, ea), &value, sizeof(value));
}
inline void ppc_store_u32(uint8_t* base, uint32_t ea, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(ppc_host_address(base, ea), &value, sizeof(value));
}
inline void ppc_store_u64(uint8_t* base, uint32_t ea, uint64_t value) {
  value = __builtin_bswap64(value);
  std::memcpy(ppc_host_address(base, ea), &value, sizeof(value));
}
inline void ppc_store_u16_reversed(uint8_t* base, uint32_t ea, uint16_t value) {
  std::memcpy(ppc_host_address(base, ea), &value, sizeof(value));
}
inline void ppc_store_u32_reversed(uint8_t* base, uint32_t ea, uint32_t value) {
  std::memcpy(ppc_host_address(base, ea), &value, sizeof(value));
}

// dcbz and dcbz128: the whole cache block holding EA. Blocks never straddle 0xE0000000 (it is block-aligned).
// dcbt, dcbtst, dcbf, dcbst and icbi have no host code.
inline void ppc_dcbz(uint8_t* base, uint32_t ea) { std::memset(ppc_host_address(base, ea & ~31u), 0, 32); }
inline void ppc_dcbz128(uint8_t* base, uint32_t ea) { std::memset(ppc_host_address(base, ea & ~127u), 0, 128); }

// Device registers. The handler is fetched anew for every access and its answer is not looked at; the device word
// is what the store would have written to memory, read as a host word.
inline uint32_t ppc_mmio_load_raw(uint32_t ea) {
  uint32_t value = 0;
  ziv::MMIOHandler::global_handler()->CheckLoad(ea, &value);
  return value;
}
inline void ppc_mmio_store_raw(uint32_t ea, uint32_t value) {
  ziv::MMIOHandler::global_handler()->CheckStore(ea, value);
}
inline uint32_t ppc_mmio_load_u32(uint32_t ea) { return __builtin_bswap32(ppc_mmio_load_raw(ea)); }
inline uint32_t ppc_mmio_load_u32_reversed(uint32_t ea) { return ppc_mmio_load_raw(ea); }
// A halfword read of a device is a word read at the halfword's address that keeps the low 16 bits as delivered.
inline uint16_t ppc_mmio_load_u16(uint32_t ea) { return static_cast<uint16_t>(ppc_mmio_load_raw(ea)); }
inline void ppc_mmio_store_u32(uint32_t ea, uint32_t value) { ppc_mmio_store_raw(ea, __builtin_bswap32(value)); }
inline void ppc_mmio_store_u32_reversed(uint32_t ea, uint32_t value) { ppc_mmio_store_raw(ea, value); }

// The run-time device test: an EA that is at least 0x7F000000 as a signed word (so nothing from 0x80000000 on).
inline bool ppc_is_device_address(uint32_t ea) { return static_cast<int32_t>(ea) >= 0x7F000000; }

inline uint32_t ppc_load_u32_routed(uint8_t* base, uint32_t ea) {
  return ppc_is_device_address(ea) ? ppc_mmio_load_u32(ea) : ppc_load_u32(base, ea);
}
inline uint32_t ppc_load_u32_reversed_routed(uint8_t* base, uint32_t ea) {
  return ppc_is_device_address(ea) ? ppc_mmio_load_u32_reversed(ea) : ppc_load_u32_reversed(base, ea);
}
inline uint16_t ppc_load_u16_routed(uint8_t* base, uint32_t ea) {
  return ppc_is_device_address(ea) ? ppc_mmio_load_u16(ea) : ppc_load_u16(base, ea);
}
inline void ppc_store_u32_routed(uint8_t* base, uint32_t ea, uint32_t value) {
  if (ppc_is_device_address(ea)) {
    ppc_mmio_store_u32(ea, value);
  } else {
    ppc_store_u32(base, ea, value);
  }
}
inline void ppc_store_u32_reversed_routed(uint8_t* base, uint32_t ea, uint32_t value) {
  if (ppc_is_device_address(ea)) {
    ppc_mmio_store_u32_reversed(ea, value);
  } else {
    ppc_store_u32_reversed(base, ea, value);
  }
}
