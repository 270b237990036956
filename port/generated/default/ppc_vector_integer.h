// Vector integer, logical and permute rules of translated guest code. They move or combine bits only, so they take no
// flush-mode step and do not depend on the rounding mode. Guest element k of an n-element view is host lane
// n - 1 - k, which turns every guest "high" half into a host low half and mirrors every element index and
// immediate. Rules whose host instruction needs an immediate take it as a template argument.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "ppc_context.h"
#include "ppc_vector.h"

using ziv::ppc::VRegister;

namespace ziv::ppc {

template <typename Op>
inline void VBinary(VRegister& d, const VRegister& a, const VRegister& b, Op op) {
  VStore(d, op(VLoadI(a), VLoadI(b)));
}

// CR6 of a record-form integer compare, from the byte mask of the result (0xFFFF all true, 0 none).
inline void VIntegerCompareSummary(CRField& cr6, const VRegister& result) {
  const int mask = _mm_movemask_epi8(VLoadI(result));
  cr6.lt = mask == 0xFFFF;
  cr6.gt = 0;
  cr6.eq = mask == 0;
  cr6.so = 0;
}

}  // namespace ziv::ppc

#define PPC_VECTOR_BINARY(name, expr)                                                 \
  inline void name(VRegister& d, const VRegister& a, const VRegister& b) {            \
    ziv::ppc::VBinary(d, a, b, [](__m128i x, __m128i y) { return expr; });            \
  }

// --- Logic -----------------------------------------------------------------------------------------------------
PPC_VECTOR_BINARY(ppc_vand, _mm_and_si128(x, y))
PPC_VECTOR_BINARY(ppc_vandc, _mm_andnot_si128(y, x))
PPC_VECTOR_BINARY(ppc_vor, _mm_or_si128(x, y))
PPC_VECTOR_BINARY(ppc_vxor, _mm_xor_si128(x, y))
PPC_VECTOR_BINARY(ppc_vnor, _mm_xor_si128(_mm_or_si128(x, y), _mm_set1_epi32(-1)))
// vsel, vsel128: bits of b where c is set, of a elsewhere.
inline void ppc_vsel(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  using namespace ziv::ppc;
  const __m128i mask = VLoadI(c);
  VStore(d, _mm_or_si128(_mm_andnot_si128(mask, VLoadI(a)), _mm_and_si128(VLoadI(b), mask)));
}

// --- Arithmetic --------------------------------------------------------------------------------------------------
PPC_VECTOR_BINARY(ppc_vaddubm, _mm_add_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vadduhm, _mm_add_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vadduwm, _mm_add_epi32(x, y))
PPC_VECTOR_BINARY(ppc_vsububm, _mm_sub_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vsubuhm, _mm_sub_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vsubuwm, _mm_sub_epi32(x, y))
PPC_VECTOR_BINARY(ppc_vaddubs, _mm_adds_epu8(x, y))
PPC_VECTOR_BINARY(ppc_vaddsbs, _mm_adds_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vaddshs, _mm_adds_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vsubshs, _mm_subs_epi16(x, y))
// vsubsws: wrapping difference, replaced where it overflowed (its sign disagrees with a > b) by the bound on a's side.
inline void ppc_vsubsws(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128i x = VLoadI(a), y = VLoadI(b);
  const __m128i r = _mm_sub_epi32(x, y);
  // Overflow where a and b have different signs and r's sign differs from a's.
  const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(x, y), _mm_xor_si128(x, r)), 31);
  const __m128i bound = _mm_xor_si128(_mm_srai_epi32(x, 31), _mm_set1_epi32(INT32_MAX));  // a < 0: MIN, else MAX
  VStore(d, _mm_blendv_epi8(r, bound, overflow));
}
PPC_VECTOR_BINARY(ppc_vavgub, _mm_avg_epu8(x, y))
PPC_VECTOR_BINARY(ppc_vavguh, _mm_avg_epu16(x, y))
PPC_VECTOR_BINARY(ppc_vmaxsb, _mm_max_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vmaxub, _mm_max_epu8(x, y))
PPC_VECTOR_BINARY(ppc_vmaxsh, _mm_max_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vmaxuh, _mm_max_epu16(x, y))
PPC_VECTOR_BINARY(ppc_vmaxsw, _mm_max_epi32(x, y))
PPC_VECTOR_BINARY(ppc_vmaxuw, _mm_max_epu32(x, y))
PPC_VECTOR_BINARY(ppc_vminsb, _mm_min_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vminub, _mm_min_epu8(x, y))
PPC_VECTOR_BINARY(ppc_vminsh, _mm_min_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vminuh, _mm_min_epu16(x, y))
PPC_VECTOR_BINARY(ppc_vminsw, _mm_min_epi32(x, y))
PPC_VECTOR_BINARY(ppc_vminuw, _mm_min_epu32(x, y))

// --- Compares ---------------------------------------------------------------------------------------------------
PPC_VECTOR_BINARY(ppc_vcmpequb, _mm_cmpeq_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vcmpequh, _mm_cmpeq_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vcmpequw, _mm_cmpeq_epi32(x, y))
PPC_VECTOR_BINARY(ppc_vcmpgtsb, _mm_cmpgt_epi8(x, y))
PPC_VECTOR_BINARY(ppc_vcmpgtsh, _mm_cmpgt_epi16(x, y))
PPC_VECTOR_BINARY(ppc_vcmpgtsw, _mm_cmpgt_epi32(x, y))
// Unsigned: not (max(a, b) == b).
PPC_VECTOR_BINARY(ppc_vcmpgtub, _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, y), y), _mm_set1_epi32(-1)))
PPC_VECTOR_BINARY(ppc_vcmpgtuh, _mm_xor_si128(_mm_cmpeq_epi16(_mm_max_epu16(x, y), y), _mm_set1_epi32(-1)))
PPC_VECTOR_BINARY(ppc_vcmpgtuw, _mm_xor_si128(_mm_cmpeq_epi32(_mm_max_epu32(x, y), y), _mm_set1_epi32(-1)))

// Record forms: the compare, then CR6. Usage: PPC_VECTOR_COMPARE_RECORD(ppc_vcmpequw, d, ctx.cr6, a, b).
#define PPC_VECTOR_COMPARE_RECORD(rule, d, cr6, a, b) \
  do {                                                \
    rule(d, a, b);                                    \
    ziv::ppc::VIntegerCompareSummary(cr6, d);         \
  } while (0)

// --- Element shifts by amounts from vB ------------------------------------------------------------------------------
namespace ziv::ppc {
// SSE4.1 has no per-lane word shift: lane k of the result is the whole vector shifted by amount k, blended.
enum class WordShift { kLeft, kRight, kRightArithmetic };
template <WordShift kKind>
inline __m128i VShiftWord(__m128i x, __m128i count) {
  if constexpr (kKind == WordShift::kLeft) return _mm_sll_epi32(x, count);
  if constexpr (kKind == WordShift::kRight) return _mm_srl_epi32(x, count);
  return _mm_sra_epi32(x, count);
}
template <WordShift kKind>
inline void VShiftWords(VRegister& d, const VRegister& a, const VRegister& b) {
  const __m128i x = VLoadI(a), n = _mm_and_si128(VLoadI(b), _mm_set1_epi32(31));
  const __m128i r0 = VShiftWord<kKind>(x, _mm_cvtsi32_si128(_mm_extract_epi32(n, 0)));
  const __m128i r1 = VShiftWord<kKind>(x, _mm_cvtsi32_si128(_mm_extract_epi32(n, 1)));
  const __m128i r2 = VShiftWord<kKind>(x, _mm_cvtsi32_si128(_mm_extract_epi32(n, 2)));
  const __m128i r3 = VShiftWord<kKind>(x, _mm_cvtsi32_si128(_mm_extract_epi32(n, 3)));
  VStore(d, _mm_blend_epi16(_mm_blend_epi16(r0, r1, 0x0C), _mm_blend_epi16(r2, r3, 0xC0), 0xF0));
}
}  // namespace ziv::ppc
inline void ppc_vslw(VRegister& d, const VRegister& a, const VRegister& b) {
  ziv::ppc::VShiftWords<ziv::ppc::WordShift::kLeft>(d, a, b);
}
inline void ppc_vsrw(VRegister& d, const VRegister& a, const VRegister& b) {
  ziv::ppc::VShiftWords<ziv::ppc::WordShift::kRight>(d, a, b);
}
inline void ppc_vsraw(VRegister& d, const VRegister& a, const VRegister& b) {
  ziv::ppc::VShiftWords<ziv::ppc::WordShift::kRightArithmetic>(d, a, b);
}
// Halfwords and bytes: per lane, which is exact and which the compiler may vectorise.
inline void ppc_vslh(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 8; ++i) r.u16[i] = uint16_t(a.u16[i] << (b.u16[i] & 15));
  d = r;
}
inline void ppc_vsrh(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 8; ++i) r.u16[i] = uint16_t(a.u16[i] >> (b.u16[i] & 15));
  d = r;
}
inline void ppc_vsrah(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 8; ++i) r.s16[i] = int16_t(a.s16[i] >> (b.u16[i] & 15));
  d = r;
}
inline void ppc_vslb(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 16; ++i) r.u8[i] = uint8_t(a.u8[i] << (b.u8[i] & 7));
  d = r;
}
inline void ppc_vsrb(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 16; ++i) r.u8[i] = uint8_t(a.u8[i] >> (b.u8[i] & 7));
  d = r;
}
inline void ppc_vsrab(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 16; ++i) r.s8[i] = int8_t(a.s8[i] >> (b.u8[i] & 7));
  d = r;
}

// --- Permutes ---------------------------------------------------------------------------------------------------
// vsldoi, vsldoi128: bytes SH..SH+15 of vA ‖ vB, in cell order an alignment of vA over vB by 16 - SH bytes.
template <unsigned SH>
inline void ppc_vsldoi(VRegister& d, const VRegister& a, const VRegister& b) {
  static_assert(SH < 16);
  using namespace ziv::ppc;
  if constexpr (SH == 0) {
    d = a;
  } else {
    VStore(d, _mm_alignr_epi8(VLoadI(a), VLoadI(b), 16 - SH));
  }
}
// vperm, vperm128: byte i = byte (c_i & 0x1F) of vA ‖ vB.
inline void ppc_vperm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  using namespace ziv::ppc;
  const __m128i control = VLoadI(c);
  const __m128i index = _mm_andnot_si128(control, _mm_set1_epi8(0x0F));  // (~c) & 15
  const __m128i from_a = _mm_shuffle_epi8(VLoadI(a), index);
  if (&a == &b) {
    VStore(d, from_a);
    return;
  }
  const __m128i from_b = _mm_shuffle_epi8(VLoadI(b), index);
  // Bit 4 of every control byte moved to its top bit selects vB.
  VStore(d, _mm_blendv_epi8(from_a, from_b, _mm_slli_epi16(control, 3)));
}
// vpermwi128: word i = word ((IMM >> (6 - 2i)) & 3) of vB; in cell order a word shuffle by ~IMM.
template <unsigned IMM>
inline void ppc_vpermwi128(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_shuffle_epi32(VLoadI(b), (~IMM) & 0xFF));
}
// vrlimi128: vB rotated left by ROT words, blended into vD where bit (3 - i) of MASK is set for guest word i
// (in cell order the mask is the host blend mask unchanged).
template <unsigned MASK, unsigned ROT>
inline void ppc_vrlimi128(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  // Host lane L takes host lane (L - ROT) & 3.
  constexpr int kShuffle = ((0 - ROT) & 3) | (((1 - ROT) & 3) << 2) | (((2 - ROT) & 3) << 4) | (((3 - ROT) & 3) << 6);
  const __m128 rotated = _mm_castsi128_ps(_mm_shuffle_epi32(VLoadI(b), kShuffle));
  VStore(d, _mm_blend_ps(VLoadF(d), rotated, MASK & 15));
}

// --- Splats -------------------------------------------------------------------------------------------------------
template <unsigned UIMM>
inline void ppc_vspltw(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_shuffle_epi32(VLoadI(b), (3 - (UIMM & 3)) * 0x55));
}
inline void ppc_vsplth(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  const int lo = 14 - 2 * int(uimm & 7);  // host byte offset of guest halfword uimm
  VStore(d, _mm_shuffle_epi8(VLoadI(b), _mm_set1_epi16(int16_t(lo | ((lo + 1) << 8)))));
}
inline void ppc_vspltb(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  VStore(d, _mm_shuffle_epi8(VLoadI(b), _mm_set1_epi8(char(15 - (uimm & 15)))));
}
// vspltisw, vspltisw128, vspltish, vspltisb: the sign-extended 5-bit immediate.
namespace ziv::ppc {
inline int32_t VSignExtend5(unsigned simm) { return int32_t(simm << 27) >> 27; }
}  // namespace ziv::ppc
inline void ppc_vspltisw(VRegister& d, unsigned simm) { ziv::ppc::VStore(d, _mm_set1_epi32(ziv::ppc::VSignExtend5(simm))); }
inline void ppc_vspltish(VRegister& d, unsigned simm) {
  ziv::ppc::VStore(d, _mm_set1_epi16(int16_t(ziv::ppc::VSignExtend5(simm))));
}
inline void ppc_vspltisb(VRegister& d, unsigned simm) { ziv::ppc::VStore(d, _mm_set1_epi8(char(ziv::ppc::VSignExtend5(simm)))); }

// --- Merges, unpacks, packs --------------------------------------------------------------------------------------
// The guest high half is the host's upper half; interleaving b under a puts a's elements first in guest order.
PPC_VECTOR_BINARY(ppc_vmrghw, _mm_unpackhi_epi32(y, x))
PPC_VECTOR_BINARY(ppc_vmrglw, _mm_unpacklo_epi32(y, x))
PPC_VECTOR_BINARY(ppc_vmrghh, _mm_unpackhi_epi16(y, x))
PPC_VECTOR_BINARY(ppc_vmrglh, _mm_unpacklo_epi16(y, x))
PPC_VECTOR_BINARY(ppc_vmrghb, _mm_unpackhi_epi8(y, x))
PPC_VECTOR_BINARY(ppc_vmrglb, _mm_unpacklo_epi8(y, x))

inline void ppc_vupkhsb(VRegister& d, const VRegister& b) {
  ziv::ppc::VStore(d, _mm_cvtepi8_epi16(_mm_srli_si128(ziv::ppc::VLoadI(b), 8)));
}
inline void ppc_vupklsb(VRegister& d, const VRegister& b) { ziv::ppc::VStore(d, _mm_cvtepi8_epi16(ziv::ppc::VLoadI(b))); }
inline void ppc_vupkhsh(VRegister& d, const VRegister& b) {
  ziv::ppc::VStore(d, _mm_cvtepi16_epi32(_mm_srli_si128(ziv::ppc::VLoadI(b), 8)));
}
inline void ppc_vupklsh(VRegister& d, const VRegister& b) {
  ziv::ppc::VStore(d, _mm_cvtepi16_epi32(ziv::ppc::VLoadI(b)));
}

// vA's elements fill the guest-first half, which is the host upper half: the host pack takes b, then a.
PPC_VECTOR_BINARY(ppc_vpkshss, _mm_packs_epi16(y, x))
PPC_VECTOR_BINARY(ppc_vpkswss, _mm_packs_epi32(y, x))
PPC_VECTOR_BINARY(ppc_vpkshus, _mm_packus_epi16(y, x))
PPC_VECTOR_BINARY(ppc_vpkswus, _mm_packus_epi32(y, x))
// Unsigned inputs: clamp with an unsigned minimum first, so values the signed pack would read as negative saturate.
PPC_VECTOR_BINARY(ppc_vpkuhus, _mm_packus_epi16(_mm_min_epu16(y, _mm_set1_epi16(0xFF)), _mm_min_epu16(x, _mm_set1_epi16(0xFF))))
PPC_VECTOR_BINARY(ppc_vpkuwus,
                  _mm_packus_epi32(_mm_min_epu32(y, _mm_set1_epi32(0xFFFF)), _mm_min_epu32(x, _mm_set1_epi32(0xFFFF))))
// Modulo packs: clear the upper half of every element, then the unsigned pack cannot saturate.
PPC_VECTOR_BINARY(ppc_vpkuhum, _mm_packus_epi16(_mm_and_si128(y, _mm_set1_epi16(0xFF)), _mm_and_si128(x, _mm_set1_epi16(0xFF))))
PPC_VECTOR_BINARY(ppc_vpkuwum,
                  _mm_packus_epi32(_mm_and_si128(y, _mm_set1_epi32(0xFFFF)), _mm_and_si128(x, _mm_set1_epi32(0xFFFF))))

#undef PPC_VECTOR_BINARY
