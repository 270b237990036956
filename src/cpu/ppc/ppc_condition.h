// The condition register of translated code: one byte (0 or 1) per CR bit in guest bit order, field n at bytes
// 4n..4n+3 (lt, gt, eq, so). A branch tests one byte, a CR logical instruction is one byte operation, and only
// mfcr and mfocrf assemble a word. Integer compares and record forms copy XER.SO into the fourth byte.
//   cmpwi cr6, r6, 0    ppc_compare<int32_t>(ctx.cr6, ctx.r6.s32, 0, ctx.xer)
//   cmpld r3, r4        ppc_compare<uint64_t>(ctx.cr0, ctx.r3.u64, ctx.r4.u64, ctx.xer)
//   add. r3, r4, r5     ctx.r3.u64 = ctx.r4.u64 + ctx.r5.u64; ppc_record(ctx.cr0, ctx.r3.u64, ctx.xer)
//   cror 4*cr1+eq, 4*cr6+eq, 4*cr0+gt    ctx.cr1.eq = ppc_cror(ctx.cr6.eq, ctx.cr0.gt)
//   bdnz loc            if (ppc_bdnz(ctx.ctr)) goto loc
#pragma once

#include <cstdint>
#include <cstring>

#include "ppc_context.h"

template <typename T>
inline void ppc_compare(ziv::ppc::CRField& field, T a, T b, const ziv::ppc::XERRegister& xer) {
  // The field as one word: exactly one of lt, gt, eq is 1, so a choice of three constants (two conditional moves)
  // replaces three flag reads and the shifts that merge them.
  const uint32_t order = a < b ? 0x00000001u : a > b ? 0x00000100u : 0x00010000u;
  const uint32_t word = order | uint32_t(xer.so) << 24;
  std::memcpy(&field, &word, sizeof(word));
}

// Record forms compare the low word of the result with 0 as a signed word; the upper word plays no part.
inline void ppc_record(ziv::ppc::CRField& cr0, uint64_t result, const ziv::ppc::XERRegister& xer) {
  ppc_compare<int32_t>(cr0, static_cast<int32_t>(result), 0, xer);
}
// Record forms of the doubleword instructions compare the whole result.
inline void ppc_record64(ziv::ppc::CRField& cr0, uint64_t result, const ziv::ppc::XERRegister& xer) {
  ppc_compare<int64_t>(cr0, static_cast<int64_t>(result), 0, xer);
}

// CR bit k (BI = k in a branch) of the record.
inline uint8_t& ppc_cr_bit(PPCContext& ctx, unsigned k) { return reinterpret_cast<uint8_t*>(&ctx.cr0)[k & 31]; }
inline uint8_t ppc_cr_bit(const PPCContext& ctx, unsigned k) {
  return reinterpret_cast<const uint8_t*>(&ctx.cr0)[k & 31];
}

inline uint8_t ppc_crand(uint8_t a, uint8_t b) { return a & b; }
inline uint8_t ppc_cror(uint8_t a, uint8_t b) { return a | b; }
inline uint8_t ppc_crxor(uint8_t a, uint8_t b) { return a ^ b; }
inline uint8_t ppc_crnand(uint8_t a, uint8_t b) { return !(a & b); }
inline uint8_t ppc_crnor(uint8_t a, uint8_t b) { return !(a | b); }
inline uint8_t ppc_creqv(uint8_t a, uint8_t b) { return a == b; }
inline uint8_t ppc_crandc(uint8_t a, uint8_t b) { return a & !b; }
inline uint8_t ppc_crorc(uint8_t a, uint8_t b) { return a | !b; }

// mfcr: CR bit k at host bit 31 - k, zero-extended into rD.
inline uint64_t ppc_mfcr(const PPCContext& ctx) {
  uint32_t word = 0;
  for (unsigned k = 0; k < 32; ++k) word |= uint32_t(ppc_cr_bit(ctx, k) != 0) << (31 - k);
  return word;
}
// mfocrf: only field n's four bits, in their CR-word positions.
inline uint64_t ppc_mfocrf(const PPCContext& ctx, unsigned n) {
  const ziv::ppc::CRField& f = (&ctx.cr0)[n & 7];
  unsigned shift = 28 - 4 * (n & 7);
  return uint32_t((f.lt != 0) << 3 | (f.gt != 0) << 2 | (f.eq != 0) << 1 | (f.so != 0)) << shift;
}
// mtcrf (and mtocrf): the fields selected by FXM (bit 7 is cr0) take their bits from the word.
inline void ppc_mtcrf(PPCContext& ctx, unsigned fxm, uint32_t word) {
  for (unsigned n = 0; n < 8; ++n) {
    if (!(fxm & (0x80u >> n))) continue;
    for (unsigned i = 0; i < 4; ++i) ppc_cr_bit(ctx, 4 * n + i) = (word >> (31 - (4 * n + i))) & 1;
  }
}
// mcrf: a copy of a whole field.
inline void ppc_mcrf(PPCContext& ctx, unsigned dst, unsigned src) { (&ctx.cr0)[dst & 7] = (&ctx.cr0)[src & 7]; }

// Count-register loops: a 64-bit decrement stored back, then a test of the new low word only.
inline bool ppc_bdnz(uint64_t& ctr) { return static_cast<uint32_t>(--ctr) != 0; }
inline bool ppc_bdz(uint64_t& ctr) { return static_cast<uint32_t>(--ctr) == 0; }
