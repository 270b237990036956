// Rotates, masks and shifts of translated code. Guest bit numbering: bit 0 is the most significant bit of the
// 64-bit cell. Word rotates follow the 64-bit definition: the low word is duplicated into both halves before the
// rotate, so a wrapping mask (MB > ME) leaves the rotated word in the upper half while an ordinary mask leaves it 0.
// The rules are emitted in this general form with constant counts and masks; the compiler reduces the ordinary
// cases to a 32-bit rotate or shift and an and:
//   rlwinm rA = ppc_rlwinm(rS.u64, SH, MB, ME)      rlwimi rA = ppc_rlwimi(rA.u64, rS.u64, SH, MB, ME)
//   srawi  rA = ppc_srawi(ctx.xer, rS.u64, SH)      (the algebraic shifts are the only ones that set XER.CA)
// Every count is reduced before it reaches a host shift.
#pragma once

#include <bit>
#include <cstdint>

#include "ppc_context.h"

// Ones in guest bits b through e; wrapping (bits b..63 and 0..e) when b > e.
constexpr uint64_t ppc_mask(unsigned b, unsigned e) {
  uint64_t from_b = ~0ull >> b;
  uint64_t to_e = ~0ull << (63 - e);
  return b <= e ? from_b & to_e : from_b | to_e;
}
constexpr uint64_t ppc_dup(uint64_t s) {
  uint64_t w = static_cast<uint32_t>(s);
  return w | (w << 32);
}

// A mask that does not wrap lies in the low word, where the rotate of the doubled word is the 32-bit rotate. It is
// formed as its two shifts, each only when the mask keeps some of its bits: with constant fields the tests fold, so
// srwi, slwi and clrlwi become one 32-bit shift or and (the compiler neither reduces a 64-bit rotate of the doubled
// word nor a rotate under a mask that clears one of its halves).
constexpr uint32_t ppc_rotlw_masked(uint32_t w, unsigned sh, uint32_t m) {
  if (sh == 0) return w & m;
  const uint32_t left = m & (~0u << sh) ? (w << sh) & m : 0;
  const uint32_t right = m & (~0u >> (32 - sh)) ? (w >> (32 - sh)) & m : 0;
  return left | right;
}

constexpr uint64_t ppc_rlwinm(uint64_t s, unsigned sh, unsigned mb, unsigned me) {
  if (mb <= me) return ppc_rotlw_masked(uint32_t(s), sh & 31, uint32_t(ppc_mask(mb + 32, me + 32)));
  return std::rotl(ppc_dup(s), int(sh & 31)) & ppc_mask(mb + 32, me + 32);
}
// The count is a register here: one 32-bit rotate rather than the two shifts, which would need a test for 0.
constexpr uint64_t ppc_rlwnm(uint64_t s, uint64_t b, unsigned mb, unsigned me) {
  if (mb <= me) return std::rotl(uint32_t(s), int(b & 31)) & uint32_t(ppc_mask(mb + 32, me + 32));
  return std::rotl(ppc_dup(s), int(b & 31)) & ppc_mask(mb + 32, me + 32);
}
constexpr uint64_t ppc_rlwimi(uint64_t a, uint64_t s, unsigned sh, unsigned mb, unsigned me) {
  uint64_t m = ppc_mask(mb + 32, me + 32);
  if (mb <= me) return ppc_rotlw_masked(uint32_t(s), sh & 31, uint32_t(m)) | (a & ~m);
  return (std::rotl(ppc_dup(s), int(sh & 31)) & m) | (a & ~m);
}

constexpr uint64_t ppc_rldicl(uint64_t s, unsigned sh, unsigned mb) { return std::rotl(s, int(sh & 63)) & ppc_mask(mb, 63); }
constexpr uint64_t ppc_rldicr(uint64_t s, unsigned sh, unsigned me) { return std::rotl(s, int(sh & 63)) & ppc_mask(0, me); }
constexpr uint64_t ppc_rldic(uint64_t s, unsigned sh, unsigned mb) {
  return std::rotl(s, int(sh & 63)) & ppc_mask(mb, 63 - (sh & 63));
}
constexpr uint64_t ppc_rldimi(uint64_t a, uint64_t s, unsigned sh, unsigned mb) {
  uint64_t m = ppc_mask(mb, 63 - (sh & 63));
  return (std::rotl(s, int(sh & 63)) & m) | (a & ~m);
}
constexpr uint64_t ppc_rldcl(uint64_t s, uint64_t b, unsigned mb) { return ppc_rldicl(s, unsigned(b & 63), mb); }
constexpr uint64_t ppc_rldcr(uint64_t s, uint64_t b, unsigned me) { return ppc_rldicr(s, unsigned(b & 63), me); }

// Word shifts read six bits of rB: a count of 32 or more (bit 0x20) gives 0.
constexpr uint64_t ppc_slw(uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x3F);
  return n & 0x20 ? 0 : uint32_t(uint32_t(s) << n);
}
constexpr uint64_t ppc_srw(uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x3F);
  return n & 0x20 ? 0 : uint32_t(s) >> n;
}
// The carry is 1 when the word is negative and a one bit is shifted out; from a count of 32 on every bit is.
inline uint64_t ppc_sraw(ziv::ppc::XERRegister& xer, uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x3F);
  int32_t w = int32_t(s);
  uint32_t out = n & 0x20 ? ~0u : ~(~0u << n);
  xer.ca = w < 0 && (uint32_t(w) & out) != 0;
  return static_cast<uint64_t>(int64_t(w >> (n > 31 ? 31 : n)));
}
inline uint64_t ppc_srawi(ziv::ppc::XERRegister& xer, uint64_t s, unsigned sh) {
  int32_t w = int32_t(s);
  sh &= 31;
  xer.ca = w < 0 && (uint32_t(w) & ~(~0u << sh)) != 0;
  return static_cast<uint64_t>(int64_t(w >> sh));
}

// Doubleword shifts read seven bits of rB: a count of 64 or more (bit 0x40) gives 0.
constexpr uint64_t ppc_sld(uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x7F);
  return n & 0x40 ? 0 : s << n;
}
constexpr uint64_t ppc_srd(uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x7F);
  return n & 0x40 ? 0 : s >> n;
}
inline uint64_t ppc_srad(ziv::ppc::XERRegister& xer, uint64_t s, uint64_t b) {
  unsigned n = unsigned(b & 0x7F);
  int64_t v = int64_t(s);
  uint64_t out = n & 0x40 ? ~0ull : ~(~0ull << n);
  xer.ca = v < 0 && (uint64_t(v) & out) != 0;
  return static_cast<uint64_t>(v >> (n > 63 ? 63 : n));
}
inline uint64_t ppc_sradi(ziv::ppc::XERRegister& xer, uint64_t s, unsigned sh) {
  int64_t v = int64_t(s);
  sh &= 63;
  xer.ca = v < 0 && (uint64_t(v) & ~(~0ull << sh)) != 0;
  return static_cast<uint64_t>(v >> sh);
}
