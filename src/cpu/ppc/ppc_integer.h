// Fixed-point arithmetic of translated code. Every rule writes the whole 64-bit destination cell; word operations
// read the low word of their operands. The carry (XER.CA, 0 or 1) is always formed from the low words, although
// the result written is the 64-bit value; no rule computes overflow. Operands are passed by value, so the
// destination may be one of them:
//   addc   rD = ppc_addc(ctx.xer, rA.u64, rB.u64)           addic  rD = ppc_addc(ctx.xer, rA.u64, SIMM)
//   divw   rD = ppc_divw(rA.u64, rB.u64)                    cntlzw rD = ppc_cntlzw(rS.u64)
// The plain forms need no helper: add rD = rA + rB, subf rD = rB - rA, neg rD = 0 - rA, addi/addis and li/lis with
// the sign-extended (shifted) immediate, extsb/extsh/extsw as casts, and/or/xor/andc/orc/nand/nor/eqv as 64-bit
// bit operations, andi./andis. with the zero-extended (shifted) immediate, ori/oris/xori/xoris likewise.
#pragma once

#include <cstdint>

#include "ppc_context.h"

// Carry of a sum of 32-bit terms plus an incoming 0 or 1: bit 32 of the exact sum.
inline uint8_t ppc_word_carry(uint64_t exact_sum) { return static_cast<uint8_t>(exact_sum >> 32); }

// addc, addic, addic.: rA + rB (or SIMM).
inline uint64_t ppc_addc(ziv::ppc::XERRegister& xer, uint64_t a, uint64_t b) {
  uint64_t d = a + b;
  xer.ca = static_cast<uint32_t>(d) < static_cast<uint32_t>(a);
  return d;
}
inline uint64_t ppc_adde(ziv::ppc::XERRegister& xer, uint64_t a, uint64_t b) {
  uint64_t d = a + b + xer.ca;
  xer.ca = ppc_word_carry(uint64_t(uint32_t(a)) + uint32_t(b) + xer.ca);
  return d;
}
inline uint64_t ppc_addze(ziv::ppc::XERRegister& xer, uint64_t a) {
  uint64_t d = a + xer.ca;
  xer.ca = static_cast<uint32_t>(d) < static_cast<uint32_t>(a);
  return d;
}
inline uint64_t ppc_addme(ziv::ppc::XERRegister& xer, uint64_t a) {
  uint64_t d = a + xer.ca - 1;
  xer.ca = ppc_word_carry(uint64_t(uint32_t(a)) + xer.ca + 0xFFFFFFFFu);
  return d;
}
// subfc, subfic: rB (or SIMM) - rA.
inline uint64_t ppc_subfc(ziv::ppc::XERRegister& xer, uint64_t a, uint64_t b) {
  uint64_t d = b - a;
  xer.ca = static_cast<uint32_t>(b) >= static_cast<uint32_t>(a);
  return d;
}
inline uint64_t ppc_subfe(ziv::ppc::XERRegister& xer, uint64_t a, uint64_t b) {
  uint64_t d = ~a + b + xer.ca;
  xer.ca = ppc_word_carry(uint64_t(~uint32_t(a)) + uint32_t(b) + xer.ca);
  return d;
}
inline uint64_t ppc_subfze(ziv::ppc::XERRegister& xer, uint64_t a) {
  uint64_t d = ~a + xer.ca;
  xer.ca = ppc_word_carry(uint64_t(~uint32_t(a)) + xer.ca);
  return d;
}
inline uint64_t ppc_subfme(ziv::ppc::XERRegister& xer, uint64_t a) {
  uint64_t d = ~a + xer.ca - 1;
  xer.ca = ppc_word_carry(uint64_t(~uint32_t(a)) + xer.ca + 0xFFFFFFFFu);
  return d;
}

// mulli and mulld: the low 64 bits of the product.
inline uint64_t ppc_mulld(uint64_t a, uint64_t b) { return a * b; }
// The full 64-bit product of the signed low words: it never overflows.
inline uint64_t ppc_mullw(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(int64_t(int32_t(a)) * int64_t(int32_t(b)));
}
// The high word of the signed word product, sign-extended.
inline uint64_t ppc_mulhw(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((int64_t(int32_t(a)) * int64_t(int32_t(b))) >> 32);
}
// The high word of the unsigned word product, zero-extended.
inline uint64_t ppc_mulhwu(uint64_t a, uint64_t b) { return (uint64_t(uint32_t(a)) * uint32_t(b)) >> 32; }
inline uint64_t ppc_mulhd(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((__int128(int64_t(a)) * int64_t(b)) >> 64);
}
inline uint64_t ppc_mulhdu(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// Divisions never fault: a zero divisor and the one overflowing signed pair give 0. The word forms leave the
// quotient's word zero-extended, even when it is negative.
inline uint64_t ppc_divw(uint64_t a, uint64_t b) {
  int32_t x = int32_t(a), y = int32_t(b);
  if (y == 0 || (x == INT32_MIN && y == -1)) return 0;
  return static_cast<uint32_t>(x / y);
}
inline uint64_t ppc_divwu(uint64_t a, uint64_t b) {
  uint32_t x = uint32_t(a), y = uint32_t(b);
  return y == 0 ? 0 : x / y;
}
inline uint64_t ppc_divd(uint64_t a, uint64_t b) {
  int64_t x = int64_t(a), y = int64_t(b);
  if (y == 0 || (x == INT64_MIN && y == -1)) return 0;
  return static_cast<uint64_t>(x / y);
}
inline uint64_t ppc_divdu(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b; }

// Leading zeros of the low word (32 for 0) and of the whole cell (64 for 0).
inline uint64_t ppc_cntlzw(uint64_t s) {
  uint32_t w = uint32_t(s);
  return w ? __builtin_clz(w) : 32;
}
inline uint64_t ppc_cntlzd(uint64_t s) { return s ? __builtin_clzll(s) : 64; }
