// The forms only the console's vector unit has: dot products, the graphics packs, vpermwi128, vrlimi128, and the
// left/right partial stores. No outside processor runs them, so these are the documented values plus equivalence
// with the standard rules that express the same operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "vector_test_util.h"

namespace {

using namespace vector_test;

TEST(Vmx128, DotProducts) {
  VectorMode mode;
  VRegister d;
  ppc_vmsum3fp128(d, Floats(1.0f, 2.0f, 3.0f, 1e30f), Floats(4.0f, 5.0f, 6.0f, 1e30f));
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{32.0f, 32.0f, 32.0f, 32.0f})) << "element 3 ignored";
  // The host sums the products as (lane 0 + lane 1) + (lane 2 + lane 3); in guest order that is (e3 + e2) + (e1 +
  // e0), which gives 1 here where a left-to-right sum would give 2.
  ppc_vmsum4fp128(d, Floats(1.0f, -16777216.0f, 1.0f, 16777216.0f), Splat(1.0f));
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(Vmx128, MultiplyAddNamesVdAsAnOperand) {
  VectorMode mode;
  VRegister d = Splat(10.0f);
  ppc_vmaddfp(d, Splat(2.0f), Splat(3.0f), d);  // vmaddfp128: vD = vA × vB + vD
  EXPECT_EQ(GuestFloats(d)[0], 16.0f);
  ppc_vmaddfp(d, Splat(2.0f), d, Splat(1.0f));  // vmaddcfp128: vD = vA × vD + vB
  EXPECT_EQ(GuestFloats(d)[0], 33.0f);
  ppc_vnmsubfp(d, Splat(2.0f), Splat(3.0f), d);  // vnmsubfp128: vD = vD − vA × vB
  EXPECT_EQ(GuestFloats(d)[0], 27.0f);
}

TEST(Vmx128, GraphicsUnpack) {
  VectorMode mode;
  VRegister d;
  ppc_vupkd3d128_short2(d, Words(0xDEAD, 0xBEEF, 0xF00D, 0xFFFF0001));  // hi = -1, lo = 1 in guest element 3
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{3.0f - 0x1p-22f, 3.0f + 0x1p-22f, 0.0f, 1.0f}));
  ppc_vupkd3d128_short2(d, Words(0, 0, 0, 0x7FFF8000));
  EXPECT_EQ(GuestFloats(d)[0], 3.0f + 32767 * 0x1p-22f);
  EXPECT_EQ(GuestFloats(d)[1], 3.0f - 32768 * 0x1p-22f);
  ppc_vupkd3d128_d3dcolor(d, Words(0, 0, 0, 0x80FF1000));  // A = 0x80, R = 0xFF, G = 0x10, B = 0
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0x3F8000FF, 0x3F800010, 0x3F800000, 0x3F800080}));
  EXPECT_EQ(GuestFloats(d)[0], 1.0f + 255 * 0x1p-23f);
}

TEST(Vmx128, GraphicsPack) {
  VectorMode mode;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VRegister d = Words(1, 2, 3, 4);
  ppc_vpkd3d128_d3dcolor(d, Floats(3.0f + 255 * 0x1p-22f, 2.0f, nan, 4.0f), 3);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{1, 2, 3, 0xFFFF0000}));  // x = 255, y = 0, z = 0, w = 255
  ppc_vpkd3d128_d3dcolor(d, Floats(3.0f + 0x12 * 0x1p-22f, 3.0f + 0x34 * 0x1p-22f, 3.0f, 3.0f + 0x56 * 0x1p-22f), 0);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0x56123400, 2, 3, 0xFFFF0000}));
}

// vpermwi128 against the general permute with the equivalent control, for every immediate.
template <unsigned IMM>
void CheckPermwi(const VRegister& b) {
  VRegister d, p;
  ppc_vpermwi128<IMM>(d, b);
  std::array<uint8_t, 16> control;
  for (int i = 0; i < 4; ++i) {
    const int w = (IMM >> (6 - 2 * i)) & 3;
    for (int k = 0; k < 4; ++k) control[4 * i + k] = uint8_t(16 + 4 * w + k);  // bytes of vB
  }
  ppc_vperm(p, VRegister{}, b, Bytes(control));
  EXPECT_EQ(GuestWords(d), GuestWords(p)) << IMM;
}
template <unsigned... I>
void CheckAllPermwi(const VRegister& b, std::integer_sequence<unsigned, I...>) {
  (CheckPermwi<I>(b), ...);
}

TEST(Vmx128, PermwiEqualsThePermuteForEveryImmediate) {
  const VRegister b = Words(0x10111213, 0x20212223, 0x30313233, 0x40414243);
  VRegister d;
  ppc_vpermwi128<0x1B>(d, b);
  EXPECT_EQ(GuestWords(d), GuestWords(b));
  ppc_vpermwi128<0xE4>(d, b);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0x40414243, 0x30313233, 0x20212223, 0x10111213}));
  ppc_vpermwi128<0x18>(d, b);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0x10111213, 0x20212223, 0x30313233, 0x10111213}));
  CheckAllPermwi(b, std::make_integer_sequence<unsigned, 256>{});
}

// vrlimi128 against vsldoi (a rotation by 4 × ROT bytes) and vsel with the word mask.
template <unsigned MASK, unsigned ROT>
void CheckRlimi(const VRegister& old, const VRegister& b) {
  VRegister d = old, rotated, select, expected;
  ppc_vrlimi128<MASK, ROT>(d, b);
  ppc_vsldoi<4 * ROT>(rotated, b, b);
  select = Words(MASK & 8 ? ~0u : 0, MASK & 4 ? ~0u : 0, MASK & 2 ? ~0u : 0, MASK & 1 ? ~0u : 0);
  ppc_vsel(expected, old, rotated, select);
  EXPECT_EQ(GuestWords(d), GuestWords(expected)) << MASK << " " << ROT;
}
template <unsigned... M>
void CheckAllRlimi(const VRegister& old, const VRegister& b, std::integer_sequence<unsigned, M...>) {
  (CheckRlimi<M, 0>(old, b), ...);
  (CheckRlimi<M, 1>(old, b), ...);
  (CheckRlimi<M, 2>(old, b), ...);
  (CheckRlimi<M, 3>(old, b), ...);
}

TEST(Vmx128, RlimiEqualsRotateAndSelect) {
  const VRegister old = Words(0xA, 0xB, 0xC, 0xD), b = Words(1, 2, 3, 4);
  VRegister d = old;
  ppc_vrlimi128<0x8, 1>(d, b);  // word 0 takes rotated word 0 = b1
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{2, 0xB, 0xC, 0xD}));
  CheckAllRlimi(old, b, std::make_integer_sequence<unsigned, 16>{});
}

// stvlx at EA with stvrx at EA + 16 store the 16 bytes at EA, for every shift, and nothing else.
TEST(Vmx128, PartialStoresComposeTheUnalignedStore) {
  const VRegister v = Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF});
  for (uint32_t ea = 0x10; ea < 0x20; ++ea) {
    alignas(16) uint8_t mem[64] = {};
    ppc_stvlx(mem, ea, v);
    ppc_stvrx(mem, ea + 16, v);
    alignas(16) uint8_t want[64] = {};
    for (int k = 0; k < 16; ++k) want[ea + k] = uint8_t(0xA0 + k);
    EXPECT_EQ(std::memcmp(mem, want, 64), 0) << ea;
  }
}

}  // namespace
