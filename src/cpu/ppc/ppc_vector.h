// Vector registers of translated guest code and their loads and stores. A cell holds the guest's 16 bytes reversed
// against memory order, so every element sits in a host lane in native byte order (guest word i is host lane
// 3 - i) and the one byte reversal happens on the way to and from guest memory. Loads and stores move bits only and
// take no flush-mode step.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "ppc_context.h"
#include "ppc_memory.h"

namespace ziv::ppc {

// Row s of each table serves s = EA & 15. A control byte of 0xFF (top bit set) makes pshufb produce a zero byte.
struct VectorTables {
  uint8_t left_load[16][16];    // row 0 is the byte-reverse mask
  uint8_t shift_right[16][16];  // lvsr, in cell order
  uint8_t right_load[16][16];   // row 0 is all 0xFF
  uint8_t shift_left[16][16];   // lvsl, in cell order
};

constexpr VectorTables MakeVectorTables() {
  VectorTables t{};
  for (int s = 0; s < 16; ++s) {
    for (int j = 0; j < 16; ++j) {
      t.left_load[s][j] = uint8_t(j < s ? 0xFF : 15 + s - j);
      t.shift_right[s][j] = uint8_t(31 - s - j);
      t.right_load[s][j] = uint8_t(j < s ? s - 1 - j : 0xFF);
      t.shift_left[s][j] = uint8_t(15 + s - j);
    }
  }
  return t;
}

// Read-only data of the translated code: 1,024 bytes, the four tables back to back.
alignas(16) inline constexpr VectorTables kVectorTables = MakeVectorTables();
static_assert(sizeof(VectorTables) == 1024);

alignas(16) inline constexpr uint8_t kByteReverseMask[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

inline __m128i VRow(const uint8_t (&row)[16]) { return _mm_load_si128(reinterpret_cast<const __m128i*>(row)); }
inline __m128i VLoadI(const VRegister& r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&r)); }
inline __m128 VLoadF(const VRegister& r) { return _mm_load_ps(r.f32); }
inline void VStore(VRegister& r, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(&r), v); }
inline void VStore(VRegister& r, __m128 v) { _mm_store_ps(r.f32, v); }

// The host address of the aligned block holding EA. The 0xE0000000 boundary is 16-aligned, so testing the block
// address is the same as testing EA.
inline uint8_t* VectorBlock(uint8_t* base, uint32_t ea) { return ppc_host_address(base, ea & ~15u); }
inline uint8_t* VectorByte(uint8_t* base, uint32_t ea) { return ppc_host_address(base, ea); }

}  // namespace ziv::ppc

// lvx, lvxl, lvx128, lvxl128; also the element loads lvebx, lvehx, lvewx, lvewx128, which load the whole block
// (the architecture leaves the other elements undefined).
inline void ppc_lvx(ziv::ppc::VRegister& d, uint8_t* base, uint32_t ea) {
  using namespace ziv::ppc;
  const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(VectorBlock(base, ea)));
  VStore(d, _mm_shuffle_epi8(block, VRow(kByteReverseMask)));
}
// stvx, stvxl, stvx128, stvxl128.
inline void ppc_stvx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  using namespace ziv::ppc;
  _mm_store_si128(reinterpret_cast<__m128i*>(VectorBlock(base, ea)),
                  _mm_shuffle_epi8(VLoadI(s), VRow(kByteReverseMask)));
}
// lvlx, lvlx128: guest bytes 0..15-s are memory bytes EA..(EA|15), the rest zero.
inline void ppc_lvlx(ziv::ppc::VRegister& d, uint8_t* base, uint32_t ea) {
  using namespace ziv::ppc;
  const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(VectorBlock(base, ea)));
  VStore(d, _mm_shuffle_epi8(block, VRow(kVectorTables.left_load[ea & 15])));
}
// lvrx, lvrx128: guest bytes 16-s..15 are the s memory bytes before EA, the rest zero; s = 0 reads nothing.
inline void ppc_lvrx(ziv::ppc::VRegister& d, uint8_t* base, uint32_t ea) {
  using namespace ziv::ppc;
  const uint32_t s = ea & 15;
  if (s == 0) {
    VStore(d, _mm_setzero_si128());
    return;
  }
  const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(VectorBlock(base, ea)));
  VStore(d, _mm_shuffle_epi8(block, VRow(kVectorTables.right_load[s])));
}
// stvlx, stvlx128: guest bytes 0..15-s to EA..(EA|15), byte by byte; the rest of the block is never touched.
inline void ppc_stvlx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  const uint32_t n = 16 - (ea & 15);
  for (uint32_t i = 0; i < n; ++i) *ziv::ppc::VectorByte(base, ea + i) = s.u8[15 - i];
}
// stvrx, stvrx128: guest bytes 16-s..15 to the s bytes before EA; nothing for s = 0.
inline void ppc_stvrx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  const uint32_t n = ea & 15;
  for (uint32_t i = 0; i < n; ++i) *ziv::ppc::VectorByte(base, ea - 1 - i) = s.u8[i];
}
inline void ppc_lvsl(ziv::ppc::VRegister& d, uint32_t ea) {
  ziv::ppc::VStore(d, ziv::ppc::VRow(ziv::ppc::kVectorTables.shift_left[ea & 15]));
}
inline void ppc_lvsr(ziv::ppc::VRegister& d, uint32_t ea) {
  ziv::ppc::VStore(d, ziv::ppc::VRow(ziv::ppc::kVectorTables.shift_right[ea & 15]));
}
// stvewx, stvewx128: guest word (EA >> 2) & 3, which sits at host byte offset (~EA) & 0xC.
inline void ppc_stvewx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  uint32_t w;
  std::memcpy(&w, s.u8 + ((~ea) & 0xC), 4);
  w = __builtin_bswap32(w);
  std::memcpy(ziv::ppc::VectorByte(base, ea & ~3u), &w, 4);
}
// stvehx: guest halfword (EA >> 1) & 7, at host byte offset (~EA) & 0xE.
inline void ppc_stvehx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  uint16_t h;
  std::memcpy(&h, s.u8 + ((~ea) & 0xE), 2);
  h = __builtin_bswap16(h);
  std::memcpy(ziv::ppc::VectorByte(base, ea & ~1u), &h, 2);
}
// stvebx: the single guest byte EA & 15.
inline void ppc_stvebx(uint8_t* base, uint32_t ea, const ziv::ppc::VRegister& s) {
  *ziv::ppc::VectorByte(base, ea) = s.u8[15 - (ea & 15)];
}
