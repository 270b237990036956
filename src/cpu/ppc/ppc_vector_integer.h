// Vector integer, logical and permute rules of translated guest code. They move or combine bits only, so they take no
// flush-mode step and do not depend on the rounding mode. Guest element k of an n-element view is host lane
// n - 1 - k, which turns every guest "high" half into a host low half and mirrors every element index and
// immediate. Rules whose host instruction needs an immediate take it as a template argument.
#pragma once

#include <immintrin.h>

#include <bit>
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

// --- The other VMX integer instructions: their architectural meaning on the reversed lanes ---------------------
// Element-wise rules need no care for the lane order; the even/odd, sum-across and whole-vector rules state which
// host lanes the guest elements are.

namespace ziv::ppc {
inline __m128i VSignBit32() { return _mm_set1_epi32(INT32_MIN); }
// a > b as unsigned words.
inline __m128i VGreaterUnsigned32(__m128i a, __m128i b) {
  return _mm_cmpgt_epi32(_mm_xor_si128(a, VSignBit32()), _mm_xor_si128(b, VSignBit32()));
}
inline int32_t SaturateToInt32(int64_t x) { return int32_t(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x); }
inline uint32_t SaturateToUint32(int64_t x) { return uint32_t(x < 0 ? 0 : x > int64_t(UINT32_MAX) ? UINT32_MAX : x); }
inline int16_t SaturateToInt16(int32_t x) { return int16_t(x < INT16_MIN ? INT16_MIN : x > INT16_MAX ? INT16_MAX : x); }
}  // namespace ziv::ppc

// Carries and borrows of word sums and differences: 1 or 0 per word.
PPC_VECTOR_BINARY(ppc_vaddcuw, _mm_srli_epi32(ziv::ppc::VGreaterUnsigned32(x, _mm_add_epi32(x, y)), 31))
PPC_VECTOR_BINARY(ppc_vsubcuw, _mm_srli_epi32(_mm_cmpeq_epi32(_mm_max_epu32(x, y), x), 31))
// Saturating sums and differences the host has for bytes and halfwords.
PPC_VECTOR_BINARY(ppc_vadduhs, _mm_adds_epu16(x, y))
PPC_VECTOR_BINARY(ppc_vsububs, _mm_subs_epu8(x, y))
PPC_VECTOR_BINARY(ppc_vsubuhs, _mm_subs_epu16(x, y))
PPC_VECTOR_BINARY(ppc_vsubsbs, _mm_subs_epi8(x, y))
// Word saturation, built from the wrapping result.
PPC_VECTOR_BINARY(ppc_vadduws, _mm_or_si128(_mm_add_epi32(x, y), ziv::ppc::VGreaterUnsigned32(x, _mm_add_epi32(x, y))))
PPC_VECTOR_BINARY(ppc_vsubuws, _mm_andnot_si128(ziv::ppc::VGreaterUnsigned32(y, x), _mm_sub_epi32(x, y)))
inline void ppc_vaddsws(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128i x = VLoadI(a), y = VLoadI(b), r = _mm_add_epi32(x, y);
  // Overflow where both operands have the sign that the sum lacks.
  const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(x, r), _mm_xor_si128(y, r)), 31);
  const __m128i bound = _mm_xor_si128(_mm_srai_epi32(x, 31), _mm_set1_epi32(INT32_MAX));
  VStore(d, _mm_blendv_epi8(r, bound, overflow));
}
// Averages rounded up: the unsigned host average, with the sign bits flipped around it for the signed forms.
PPC_VECTOR_BINARY(ppc_vavgsb, _mm_xor_si128(_mm_avg_epu8(_mm_xor_si128(x, _mm_set1_epi8(char(0x80))),
                                                         _mm_xor_si128(y, _mm_set1_epi8(char(0x80)))),
                                            _mm_set1_epi8(char(0x80))))
PPC_VECTOR_BINARY(ppc_vavgsh, _mm_xor_si128(_mm_avg_epu16(_mm_xor_si128(x, _mm_set1_epi16(INT16_MIN)),
                                                          _mm_xor_si128(y, _mm_set1_epi16(INT16_MIN))),
                                            _mm_set1_epi16(INT16_MIN)))
// (a | b) - ((a ^ b) >> 1) is (a + b + 1) >> 1 without the carry out.
PPC_VECTOR_BINARY(ppc_vavguw, _mm_sub_epi32(_mm_or_si128(x, y), _mm_srli_epi32(_mm_xor_si128(x, y), 1)))
PPC_VECTOR_BINARY(ppc_vavgsw, _mm_xor_si128(_mm_sub_epi32(_mm_or_si128(_mm_xor_si128(x, ziv::ppc::VSignBit32()),
                                                                       _mm_xor_si128(y, ziv::ppc::VSignBit32())),
                                                          _mm_srli_epi32(_mm_xor_si128(x, y), 1)),
                                            ziv::ppc::VSignBit32()))

// Rotates by the low bits of each element of vB.
inline void ppc_vrlb(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 16; ++i) r.u8[i] = uint8_t((a.u8[i] << (b.u8[i] & 7)) | (a.u8[i] >> ((8 - (b.u8[i] & 7)) & 7)));
  d = r;
}
inline void ppc_vrlh(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 8; ++i) {
    r.u16[i] = uint16_t((a.u16[i] << (b.u16[i] & 15)) | (a.u16[i] >> ((16 - (b.u16[i] & 15)) & 15)));
  }
  d = r;
}
inline void ppc_vrlw(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 4; ++i) r.u32[i] = std::rotl(a.u32[i], int(b.u32[i] & 31));
  d = r;
}

// Even and odd multiplies. Guest even elements (0, 2, ...) are the host's odd lanes: the upper half of each host
// element of twice the width, which is where the product goes.
inline void ppc_vmuleub(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mullo_epi16(_mm_srli_epi16(VLoadI(a), 8), _mm_srli_epi16(VLoadI(b), 8)));
}
inline void ppc_vmuloub(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128i low = _mm_set1_epi16(0xFF);
  VStore(d, _mm_mullo_epi16(_mm_and_si128(VLoadI(a), low), _mm_and_si128(VLoadI(b), low)));
}
inline void ppc_vmulesb(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mullo_epi16(_mm_srai_epi16(VLoadI(a), 8), _mm_srai_epi16(VLoadI(b), 8)));
}
inline void ppc_vmulosb(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mullo_epi16(_mm_srai_epi16(_mm_slli_epi16(VLoadI(a), 8), 8), _mm_srai_epi16(_mm_slli_epi16(VLoadI(b), 8), 8)));
}
inline void ppc_vmuleuh(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mullo_epi32(_mm_srli_epi32(VLoadI(a), 16), _mm_srli_epi32(VLoadI(b), 16)));
}
inline void ppc_vmulouh(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128i low = _mm_set1_epi32(0xFFFF);
  VStore(d, _mm_mullo_epi32(_mm_and_si128(VLoadI(a), low), _mm_and_si128(VLoadI(b), low)));
}
inline void ppc_vmulesh(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mullo_epi32(_mm_srai_epi32(VLoadI(a), 16), _mm_srai_epi32(VLoadI(b), 16)));
}
inline void ppc_vmulosh(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_madd_epi16(_mm_and_si128(VLoadI(a), _mm_set1_epi32(0xFFFF)), _mm_and_si128(VLoadI(b), _mm_set1_epi32(0xFFFF))));
}

// Halfword multiply-adds, element by element.
inline void ppc_vmhaddshs(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int i = 0; i < 8; ++i) r.s16[i] = ziv::ppc::SaturateToInt16(((int32_t(a.s16[i]) * b.s16[i]) >> 15) + c.s16[i]);
  d = r;
}
inline void ppc_vmhraddshs(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int i = 0; i < 8; ++i) {
    r.s16[i] = ziv::ppc::SaturateToInt16(((int32_t(a.s16[i]) * b.s16[i] + 0x4000) >> 15) + c.s16[i]);
  }
  d = r;
}
inline void ppc_vmladduhm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  using namespace ziv::ppc;
  VStore(d, _mm_add_epi16(_mm_mullo_epi16(VLoadI(a), VLoadI(b)), VLoadI(c)));
}

// Multiply-sums: each word of vC plus the products of the elements of vA and vB inside that word (a host word holds
// the same elements as its guest word, in the other order, which a sum does not see).
inline void ppc_vmsumubm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    uint32_t sum = c.u32[w];
    for (int k = 0; k < 4; ++k) sum += uint32_t(a.u8[4 * w + k]) * b.u8[4 * w + k];
    r.u32[w] = sum;
  }
  d = r;
}
inline void ppc_vmsummbm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    uint32_t sum = c.u32[w];
    for (int k = 0; k < 4; ++k) sum += uint32_t(int32_t(a.s8[4 * w + k]) * int32_t(b.u8[4 * w + k]));
    r.u32[w] = sum;
  }
  d = r;
}
inline void ppc_vmsumuhm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    r.u32[w] = c.u32[w] + uint32_t(a.u16[2 * w]) * b.u16[2 * w] + uint32_t(a.u16[2 * w + 1]) * b.u16[2 * w + 1];
  }
  d = r;
}
inline void ppc_vmsumuhs(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    const int64_t sum = int64_t(c.u32[w]) + int64_t(a.u16[2 * w]) * b.u16[2 * w] + int64_t(a.u16[2 * w + 1]) * b.u16[2 * w + 1];
    r.u32[w] = ziv::ppc::SaturateToUint32(sum);
  }
  d = r;
}
inline void ppc_vmsumshm(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  using namespace ziv::ppc;
  VStore(d, _mm_add_epi32(_mm_madd_epi16(VLoadI(a), VLoadI(b)), VLoadI(c)));
}
inline void ppc_vmsumshs(VRegister& d, const VRegister& a, const VRegister& b, const VRegister& c) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    const int64_t sum = int64_t(c.s32[w]) + int64_t(a.s16[2 * w]) * b.s16[2 * w] + int64_t(a.s16[2 * w + 1]) * b.s16[2 * w + 1];
    r.s32[w] = ziv::ppc::SaturateToInt32(sum);
  }
  d = r;
}

// Sums across: guest word 3 is host lane 0, guest word 1 host lane 2.
inline void ppc_vsumsws(VRegister& d, const VRegister& a, const VRegister& b) {
  const int64_t sum = int64_t(a.s32[0]) + a.s32[1] + a.s32[2] + a.s32[3] + b.s32[0];
  VRegister r{};
  r.s32[0] = ziv::ppc::SaturateToInt32(sum);
  d = r;
}
inline void ppc_vsum2sws(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r{};
  r.s32[2] = ziv::ppc::SaturateToInt32(int64_t(a.s32[3]) + a.s32[2] + b.s32[2]);  // guest word 1
  r.s32[0] = ziv::ppc::SaturateToInt32(int64_t(a.s32[1]) + a.s32[0] + b.s32[0]);  // guest word 3
  d = r;
}
inline void ppc_vsum4ubs(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    int64_t sum = b.u32[w];
    for (int k = 0; k < 4; ++k) sum += a.u8[4 * w + k];
    r.u32[w] = ziv::ppc::SaturateToUint32(sum);
  }
  d = r;
}
inline void ppc_vsum4sbs(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int w = 0; w < 4; ++w) {
    int64_t sum = b.s32[w];
    for (int k = 0; k < 4; ++k) sum += a.s8[4 * w + k];
    r.s32[w] = ziv::ppc::SaturateToInt32(sum);
  }
  d = r;
}
inline void ppc_vsum4shs(VRegister& d, const VRegister& a, const VRegister& b) {
  VRegister r;
  for (int w = 0; w < 4; ++w) r.s32[w] = ziv::ppc::SaturateToInt32(int64_t(b.s32[w]) + a.s16[2 * w] + a.s16[2 * w + 1]);
  d = r;
}

// Whole-vector shifts. The cell read as one little-endian 128-bit number is the guest vector read big-endian, so
// a guest shift toward byte 0 is a host shift toward the high end. The count is in guest byte 15 of vB (host byte
// 0); the architecture requires every byte to carry the same count.
namespace ziv::ppc {
inline void VShiftLeft128(VRegister& d, const VRegister& a, unsigned bits) {
  const unsigned __int128 x = (unsigned __int128)a.u64[1] << 64 | a.u64[0];
  const unsigned __int128 r = bits >= 128 ? 0 : x << bits;
  d.u64[0] = uint64_t(r), d.u64[1] = uint64_t(r >> 64);
}
inline void VShiftRight128(VRegister& d, const VRegister& a, unsigned bits) {
  const unsigned __int128 x = (unsigned __int128)a.u64[1] << 64 | a.u64[0];
  const unsigned __int128 r = bits >= 128 ? 0 : x >> bits;
  d.u64[0] = uint64_t(r), d.u64[1] = uint64_t(r >> 64);
}
}  // namespace ziv::ppc
inline void ppc_vsl(VRegister& d, const VRegister& a, const VRegister& b) { ziv::ppc::VShiftLeft128(d, a, b.u8[0] & 7); }
inline void ppc_vsr(VRegister& d, const VRegister& a, const VRegister& b) { ziv::ppc::VShiftRight128(d, a, b.u8[0] & 7); }
inline void ppc_vslo(VRegister& d, const VRegister& a, const VRegister& b) {
  ziv::ppc::VShiftLeft128(d, a, 8 * ((b.u8[0] >> 3) & 15));
}
inline void ppc_vsro(VRegister& d, const VRegister& a, const VRegister& b) {
  ziv::ppc::VShiftRight128(d, a, 8 * ((b.u8[0] >> 3) & 15));
}

// Pixels: 8:8:8:8 words to 1:5:5:5 halfwords and back. vA's words fill the guest-first half (host upper half).
inline void ppc_vpkpx(VRegister& d, const VRegister& a, const VRegister& b) {
  auto pack = [](uint32_t w) {
    return uint16_t(((w >> 9) & 0x8000) | ((w >> 9) & 0x7C00) | ((w >> 6) & 0x03E0) | ((w >> 3) & 0x001F));
  };
  VRegister r;
  for (int i = 0; i < 4; ++i) {
    r.u16[4 + i] = pack(a.u32[i]);
    r.u16[i] = pack(b.u32[i]);
  }
  d = r;
}
namespace ziv::ppc {
inline uint32_t VUnpackPixel(uint16_t p) {
  return ((p & 0x8000) ? 0xFF000000u : 0u) | uint32_t((p >> 10) & 0x1F) << 16 | uint32_t((p >> 5) & 0x1F) << 8 | (p & 0x1F);
}
}  // namespace ziv::ppc
// The guest high half (halfwords 0-3) is host halfwords 7..4.
inline void ppc_vupkhpx(VRegister& d, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 4; ++i) r.u32[i] = ziv::ppc::VUnpackPixel(b.u16[4 + i]);
  d = r;
}
inline void ppc_vupklpx(VRegister& d, const VRegister& b) {
  VRegister r;
  for (int i = 0; i < 4; ++i) r.u32[i] = ziv::ppc::VUnpackPixel(b.u16[i]);
  d = r;
}

// The vector status register is not kept: mtvscr has no effect, and mfvscr reads NJ set (vector mode always
// flushes denormals) and SAT clear (saturation is not recorded).
inline void ppc_mtvscr(const VRegister&) {}
inline void ppc_mfvscr(VRegister& d) { ziv::ppc::VStore(d, _mm_setr_epi32(0x00010000, 0, 0, 0)); }

#undef PPC_VECTOR_BINARY
