// Vector floating point of translated guest code (the 32-register forms and the 128-register extension share each
// rule). Every rule here follows the vector-mode step of the flush-mode protocol, so the host flushes denormal
// inputs and results as the guest's vector unit does; the rounding control is the one scalar code sets (mtfsf).
// Each rule reads its sources before writing vD, so vD may be any source.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "ppc_context.h"
#include "ppc_vector.h"

namespace ziv::ppc {

// 2^n as a float, for the scale fields of the conversions (n in -126..127).
inline __m128 VPow2(int n) { return _mm_castsi128_ps(_mm_set1_epi32((127 + n) << 23)); }

// CR6 of a record-form compare: lt = every element true, eq = none, from the four sign bits of the result.
inline void VCompareSummary(CRField& cr6, __m128 result) {
  const int mask = _mm_movemask_ps(result);
  cr6.lt = mask == 0xF;
  cr6.gt = 0;
  cr6.eq = mask == 0;
  cr6.so = 0;
}

}  // namespace ziv::ppc

using ziv::ppc::VRegister;

// vaddfp, vaddfp128
inline void ppc_vaddfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_add_ps(VLoadF(a), VLoadF(b)));
}
// vsubfp, vsubfp128
inline void ppc_vsubfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_sub_ps(VLoadF(a), VLoadF(b)));
}
// vmulfp128
inline void ppc_vmulfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_mul_ps(VLoadF(a), VLoadF(b)));
}
// vmaddfp (a × c + b), vmaddfp128 and vmaddcfp128 with their named operands: two roundings, the product first.
inline void ppc_vmaddfp(VRegister& d, const VRegister& a, const VRegister& c, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_add_ps(_mm_mul_ps(VLoadF(a), VLoadF(c)), VLoadF(b)));
}
// vnmsubfp (b − a × c), vnmsubfp128: the product rounded first.
inline void ppc_vnmsubfp(VRegister& d, const VRegister& a, const VRegister& c, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_sub_ps(VLoadF(b), _mm_mul_ps(VLoadF(a), VLoadF(c))));
}
// vmsum3fp128: guest elements 0-2 (host lanes 3..1), the sum in every element.
inline void ppc_vmsum3fp128(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_dp_ps(VLoadF(a), VLoadF(b), 0xEF));
}
// vmsum4fp128
inline void ppc_vmsum4fp128(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_dp_ps(VLoadF(a), VLoadF(b), 0xFF));
}
// vrefp, vrefp128: a correctly rounded division in place of the guest's estimate.
inline void ppc_vrefp(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_div_ps(_mm_set1_ps(1.0f), VLoadF(b)));
}
// vrsqrtefp, vrsqrtefp128: correctly rounded square root, then division.
inline void ppc_vrsqrtefp(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(VLoadF(b))));
}
// vlogefp, vlogefp128: the math library's log2f once per element, in host lane order.
inline void ppc_vlogefp(VRegister& d, const VRegister& b) {
  VRegister r;
  for (int lane = 0; lane < 4; ++lane) r.f32[lane] = log2f(b.f32[lane]);
  d = r;
}
// vrfin, vrfiz, vrfim (and their 128 forms): explicit rounding modes, independent of the control word.
inline void ppc_vrfin(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_round_ps(VLoadF(b), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline void ppc_vrfiz(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_round_ps(VLoadF(b), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
inline void ppc_vrfim(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_round_ps(VLoadF(b), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
inline void ppc_vrfip(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_round_ps(VLoadF(b), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}
// vmaxfp, vminfp (and 128): the host operations with a first, so a NaN in either operand or two zeros give b.
inline void ppc_vmaxfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_max_ps(VLoadF(a), VLoadF(b)));
}
inline void ppc_vminfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_min_ps(VLoadF(a), VLoadF(b)));
}

// Compares: all ones where true. The record forms pass CR6.
inline void ppc_vcmpeqfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_cmpeq_ps(VLoadF(a), VLoadF(b)));
}
inline void ppc_vcmpgefp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_cmple_ps(VLoadF(b), VLoadF(a)));
}
inline void ppc_vcmpgtfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  VStore(d, _mm_cmplt_ps(VLoadF(b), VLoadF(a)));
}
inline void ppc_vcmpeqfp_(VRegister& d, ziv::ppc::CRField& cr6, const VRegister& a, const VRegister& b) {
  ppc_vcmpeqfp(d, a, b);
  ziv::ppc::VCompareSummary(cr6, ziv::ppc::VLoadF(d));
}
inline void ppc_vcmpgefp_(VRegister& d, ziv::ppc::CRField& cr6, const VRegister& a, const VRegister& b) {
  ppc_vcmpgefp(d, a, b);
  ziv::ppc::VCompareSummary(cr6, ziv::ppc::VLoadF(d));
}
inline void ppc_vcmpgtfp_(VRegister& d, ziv::ppc::CRField& cr6, const VRegister& a, const VRegister& b) {
  ppc_vcmpgtfp(d, a, b);
  ziv::ppc::VCompareSummary(cr6, ziv::ppc::VLoadF(d));
}

// vcmpbfp, vcmpbfp128: bounds. Bit 31 is set where a <= b fails, bit 30 where a >= -b fails (both for NaN). The record
// form sets only CR6 eq, when every element is within its bounds.
inline void ppc_vcmpbfp(VRegister& d, const VRegister& a, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128 x = VLoadF(a), y = VLoadF(b);
  const __m128i above = _mm_castps_si128(_mm_cmpnle_ps(x, y));
  const __m128i below = _mm_castps_si128(_mm_cmpnge_ps(x, _mm_xor_ps(y, _mm_set1_ps(-0.0f))));
  VStore(d, _mm_or_si128(_mm_and_si128(above, _mm_set1_epi32(INT32_MIN)), _mm_and_si128(below, _mm_set1_epi32(0x40000000))));
}
inline void ppc_vcmpbfp_(VRegister& d, ziv::ppc::CRField& cr6, const VRegister& a, const VRegister& b) {
  ppc_vcmpbfp(d, a, b);
  cr6.lt = 0;
  cr6.gt = 0;
  cr6.eq = _mm_testz_si128(ziv::ppc::VLoadI(d), ziv::ppc::VLoadI(d));
  cr6.so = 0;
}

// --- Conversions between float and 32-bit integer elements -------------------------------------------------------

// vcfsx, vcsxwfp128: signed conversion under the current rounding mode, then the exact scale 2^-uimm.
inline void ppc_vcfsx(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  __m128 r = _mm_cvtepi32_ps(VLoadI(b));
  if (uimm) r = _mm_mul_ps(r, VPow2(-int(uimm)));
  VStore(d, r);
}
// vcfux, vcuxwfp128: values below 2^31 through the signed conversion; above it, the float is built in integer
// arithmetic with round-to-nearest-even whatever the rounding mode.
inline void ppc_vcfux(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  const __m128i x = VLoadI(b);
  const __m128 low = _mm_cvtepi32_ps(x);
  __m128i t = _mm_add_epi32(_mm_add_epi32(x, _mm_set1_epi32(0x7F)), _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(1)));
  t = _mm_add_epi32(_mm_srai_epi32(t, 8), _mm_set1_epi32(0x4F800000));
  __m128 r = _mm_blendv_ps(low, _mm_castsi128_ps(t), _mm_castsi128_ps(x));
  if (uimm) r = _mm_mul_ps(r, VPow2(-int(uimm)));
  VStore(d, r);
}
// vctsxs, vcfpsxws128: scale by 2^uimm, truncate, saturate; NaN gives 0.
inline void ppc_vctsxs(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  __m128 x = VLoadF(b);
  if (uimm) x = _mm_mul_ps(x, VPow2(int(uimm)));
  __m128i t = _mm_cvttps_epi32(x);
  const __m128i sign = _mm_srai_epi32(_mm_castps_si128(x), 31);
  const __m128i positive_overflow = _mm_andnot_si128(sign, _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN)));
  t = _mm_xor_si128(t, positive_overflow);  // 0x80000000 -> 0x7FFFFFFF
  VStore(d, _mm_and_si128(t, _mm_castps_si128(_mm_cmpord_ps(x, x))));
}
// vctuxs, vcfpuxws128: scale by 2^uimm, truncate to unsigned, saturate; NaN and negative values give 0.
inline void ppc_vctuxs(VRegister& d, const VRegister& b, unsigned uimm) {
  using namespace ziv::ppc;
  __m128 x = VLoadF(b);
  if (uimm) x = _mm_mul_ps(x, VPow2(int(uimm)));
  const __m128 two32 = _mm_set1_ps(4294967296.0f);
  const __m128 two31 = _mm_set1_ps(2147483648.0f);
  const __m128i over = _mm_castps_si128(_mm_cmpge_ps(x, two32));
  const __m128i nonneg = _mm_castps_si128(_mm_cmpge_ps(x, _mm_setzero_ps()));
  __m128 y = _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), two32);  // the maximum turns NaN into 0
  const __m128 big = _mm_cmpge_ps(y, two31);
  y = _mm_sub_ps(y, _mm_and_ps(big, two31));
  __m128i r = _mm_or_si128(_mm_cvttps_epi32(y), _mm_and_si128(_mm_castps_si128(big), _mm_set1_epi32(INT32_MIN)));
  r = _mm_and_si128(r, nonneg);
  VStore(d, _mm_or_si128(r, over));
}

// --- The graphics formats of the 128-register extension --------------------------------------------------------

namespace ziv::ppc {
// The element of vB that holds the word to unpack: guest element 3.
inline constexpr int kD3dUnpackSourceElement = 3;
}  // namespace ziv::ppc

// vupkd3d128, D3DCOLOR: the ARGB word of guest element 3 to (R, G, B, A) as 1.0 + byte × 2^-23.
inline void ppc_vupkd3d128_d3dcolor(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  // Host lane 0 (guest element 3) holds the word; host lanes 3..0 receive R, G, B, A.
  const __m128i control = _mm_setr_epi8(3, -1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1);
  VStore(d, _mm_or_si128(_mm_shuffle_epi8(VLoadI(b), control), _mm_set1_epi32(0x3F800000)));
}
// vupkd3d128, SHORT2: the two signed halves of guest element 3 to (3.0 + hi × 2^-22, 3.0 + lo × 2^-22, 0.0, 1.0).
inline void ppc_vupkd3d128_short2(VRegister& d, const VRegister& b) {
  using namespace ziv::ppc;
  const __m128i word = _mm_shuffle_epi32(VLoadI(b), 0x00);
  const __m128i hi = _mm_srai_epi32(word, 16);
  const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(word, 16), 16);
  const __m128i xy = _mm_add_epi32(_mm_blend_epi16(lo, hi, 0xC0), _mm_set1_epi32(0x40400000));  // lane 3 hi, 2 lo
  const __m128i zw = _mm_setr_epi32(0x3F800000, 0, 0, 0);                                      // w = 1.0, z = 0.0
  VStore(d, _mm_blend_epi16(zw, xy, 0xF0));
}
// vpkd3d128, D3DCOLOR: each element of vB in the biased form 3.0 + n × 2^-22 becomes the byte n (0 below 3.0 or
// for NaN, 255 above the bias form of 255); the word (w << 24) | (x << 16) | (y << 8) | z goes to guest element
// `element` of vD, the other elements keep their values.
inline void ppc_vpkd3d128_d3dcolor(VRegister& d, const VRegister& b, unsigned element) {
  using namespace ziv::ppc;
  // The maximum with 3.0 first also sends NaN to 3.0 (the host maximum returns its second operand).
  __m128 v = _mm_max_ps(VLoadF(b), _mm_set1_ps(3.0f));
  v = _mm_min_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x404000FF)));
  // Low bytes of host lanes 1 (z), 2 (y), 3 (x), 0 (w) into bytes 0..3 of the word.
  const __m128i control = _mm_setr_epi8(4, 8, 12, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi8(_mm_castps_si128(v), control)));
  d.u32[3 - (element & 3)] = word;
}
