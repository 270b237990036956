// Host value tables for the vector rules: the lane order and the load/store forms, the mask tables, and the edge
// values of the floating-point and integer rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/memory.h"
#include "vector_test_util.h"

namespace {

using namespace vector_test;
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
// NaN results are compared by their bits, since a NaN never equals itself as a float.
constexpr uint32_t kNaNBits = 0x7FC00000;

// 64 bytes of guest memory at guest address 0, byte k holding 0x40 + k.
struct Block {
  alignas(16) uint8_t mem[64];
  Block() { std::iota(std::begin(mem), std::end(mem), uint8_t(0x40)); }
  uint8_t* base() { return mem; }
};

// The tables lie back to back, 256 bytes apart, with a 16-byte row for each shift s, the low four
// bits of the address. The offsets are checked because a layout change would move the rows without
// any compile error.
TEST(VectorTables, RowsAndLayout) {
  const auto& t = ziv::ppc::kVectorTables;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
  EXPECT_EQ(bytes + 0, &t.left_load[0][0]);
  EXPECT_EQ(bytes + 256, &t.shift_right[0][0]);
  EXPECT_EQ(bytes + 512, &t.right_load[0][0]);
  EXPECT_EQ(bytes + 768, &t.shift_left[0][0]);
  EXPECT_EQ(std::memcmp(t.left_load[0], ziv::ppc::kByteReverseMask, 16), 0);
  // A byte-shuffle index with its top bit set yields zero, so the row for s = 0 gives the empty
  // register that lvrx of an aligned address must return.
  for (uint8_t b : t.right_load[0]) EXPECT_EQ(b, 0xFF);
  VRegister v;
  // s = 3, so lvsl gives the indices 3 to 18; lvsr starts at 16 - 3 = 13 and runs to 28.
  ppc_lvsl(v, 0x1003);
  std::array<uint8_t, 16> want;
  std::iota(want.begin(), want.end(), uint8_t(3));
  EXPECT_EQ(GuestBytes(v), want);
  ppc_lvsr(v, 0x1003);
  std::iota(want.begin(), want.end(), uint8_t(13));
  EXPECT_EQ(GuestBytes(v), want);
}

TEST(VectorLoads, AlignedAndPartialForms) {
  Block m;
  VRegister v, w;
  ppc_lvx(v, m.base(), 0x17);  // the aligned block that holds EA
  std::array<uint8_t, 16> want;
  std::iota(want.begin(), want.end(), uint8_t(0x50));
  EXPECT_EQ(GuestBytes(v), want);
  EXPECT_EQ(GuestWords(v)[0], 0x50515253u) << "a guest word is a native host lane";

  ppc_lvlx(w, m.base(), 0x10);
  EXPECT_EQ(GuestBytes(w), GuestBytes(v));
  // s = 15 leaves a single byte before the block ends: 0x5F lands in guest byte 0 and the other
  // fifteen become zero.
  ppc_lvlx(w, m.base(), 0x1F);
  EXPECT_EQ(GuestBytes(w), (std::array<uint8_t, 16>{0x5F}));

  // Filling the register first shows that the rule writes zeros and does not merely leave the old
  // value.
  std::memset(&w, 0xEE, sizeof(w));
  ppc_lvrx(w, nullptr, 0x20);  // s = 0 reads no memory at all
  EXPECT_EQ(GuestBytes(w), (std::array<uint8_t, 16>{}));
  ppc_lvrx(w, m.base(), 0x24);
  EXPECT_EQ(GuestBytes(w), (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x61, 0x62, 0x63}));

  // The guest's unaligned-load idioms, for every shift.
  for (uint32_t ea = 0x10; ea < 0x20; ++ea) {
    // Both idioms must give the 16 bytes from ea. For ea = 0x13, lvlx puts 0x53..0x5F in the first
    // 13 guest bytes and lvrx puts 0x60..0x62 in the last 3; the zeros each leaves elsewhere make
    // the OR a merge. For ea = 0x10, lvrx contributes nothing and the permute takes all its bytes
    // from lo.
    VRegister left, right, idiom, lo, hi, control, permuted;
    ppc_lvlx(left, m.base(), ea);
    ppc_lvrx(right, m.base(), ea + 16);
    ppc_vor(idiom, left, right);
    ppc_lvx(lo, m.base(), ea);
    ppc_lvx(hi, m.base(), ea + 16);
    ppc_lvsl(control, ea);
    ppc_vperm(permuted, lo, hi, control);
    std::iota(want.begin(), want.end(), uint8_t(0x40 + ea));
    EXPECT_EQ(GuestBytes(idiom), want) << ea;
    EXPECT_EQ(GuestBytes(permuted), want) << ea;
  }
}

TEST(VectorStores, TouchOnlyTheirBytes) {
  const VRegister v = Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF});
  // Lists the offsets that differ between two blocks. A store of an unchanged value would go
  // unnoticed, so v holds 0xA0..0xAF, which never occur in the 0x40..0x7F fill.
  auto written = [](const Block& before, const Block& after) {
    std::vector<int> at;
    for (int k = 0; k < 64; ++k)
      if (before.mem[k] != after.mem[k]) at.push_back(k);
    return at;
  };
  const Block clean;
  Block m;
  ppc_stvlx(m.base(), 0x1C, v);  // s = 12: the 4 bytes EA..EA|15
  EXPECT_EQ(written(clean, m), (std::vector<int>{0x1C, 0x1D, 0x1E, 0x1F}));
  EXPECT_EQ(m.mem[0x1C], 0xA0);
  m = Block();
  ppc_stvrx(m.base(), 0x1C, v);  // s = 12: the 12 bytes below EA, ending with guest byte 15
  EXPECT_EQ(written(clean, m).size(), 12u);
  EXPECT_EQ(m.mem[0x10], 0xA4);
  EXPECT_EQ(m.mem[0x1B], 0xAF);
  m = Block();
  ppc_stvrx(nullptr, 0x20, v);  // s = 0 stores nothing
  // m still holds the fresh fill here, so the four offsets found also prove that the stvrx before
  // it wrote nothing.
  ppc_stvewx(m.base(), 0x28, v);  // guest word 2
  EXPECT_EQ(written(clean, m), (std::vector<int>{0x28, 0x29, 0x2A, 0x2B}));
  EXPECT_EQ(m.mem[0x28], 0xA8);
  EXPECT_EQ(m.mem[0x2B], 0xAB);
  m = Block();
  ppc_stvehx(m.base(), 0x2F, v);  // guest halfword 7, at EA & ~1
  EXPECT_EQ(written(clean, m), (std::vector<int>{0x2E, 0x2F}));
  EXPECT_EQ(m.mem[0x2E], 0xAE);
  m = Block();
  ppc_stvebx(m.base(), 0x25, v);
  EXPECT_EQ(written(clean, m), (std::vector<int>{0x25}));
  EXPECT_EQ(m.mem[0x25], 0xA5);

  m = Block();
  const VRegister words = Words(0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00);
  // stvx drops the low four address bits, so 0x3A stores at 0x30. The words lie big-endian in
  // guest memory, hence the byte swap when the host reads them back.
  ppc_stvx(m.base(), 0x3A, words);
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    std::memcpy(&w, m.mem + 0x30 + 4 * i, 4);
    EXPECT_EQ(__builtin_bswap32(w), GuestWords(words)[i]);  // lwz of each word, in element order
  }
}

// Guest addresses from 0xE0000000 map to physical memory with 0x1000 added: 0xE0000024 aligns down
// to 0xE0000020 and reads physical 0x1020.
TEST(VectorLoads, HighWindowIsPhysicalMemoryOnePageFurther) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  uint8_t* physical = memory.physical_membase();
  for (int k = 0; k < 16; ++k) physical[0x1020 + k] = uint8_t(k);
  VRegister v;
  ppc_lvx(v, base, 0xE0000024);
  EXPECT_EQ(GuestWords(v)[0], 0x00010203u);
  ppc_stvx(base, 0xE0000040, v);
  EXPECT_EQ(physical[0x1040 + 3], 3);
  // The same offset without the extra page must stay untouched, which catches a store that skips
  // the shift.
  EXPECT_EQ(physical[0x40 + 3], 0);
}

TEST(VectorFloat, FlushAndTwoRoundings) {
  // The control word belongs to the thread, so this object must exist before the first
  // floating-point rule runs and last until the final one; its destructor restores the old word.
  VectorMode mode;
  VRegister d;
  // 2^-130 is below the smallest normal float, 2^-126. The product 2^-140 in the next case is too,
  // yet a denormal could hold it, so a nonzero result would mean the flush bits are off.
  ppc_vaddfp(d, Splat(0x1p-130f), Splat(0.0f));
  EXPECT_EQ(GuestWords(d)[0], 0u) << "denormal input read as zero";
  ppc_vmulfp(d, Splat(0x1p-70f), Splat(0x1p-70f));
  EXPECT_EQ(GuestWords(d)[0], 0u) << "underflowing product flushed";
  // The exact product is 1 - 2^-46, which rounds to 1.0 before the addition. A fused multiply-add
  // would keep the difference and return -2^-46.
  ppc_vmaddfp(d, Splat(1.0f + 0x1p-23f), Splat(1.0f - 0x1p-23f), Splat(-1.0f));
  EXPECT_EQ(GuestFloats(d)[0], 0.0f) << "product rounded to 1.0 first";
  // Computes 1.0 minus the rounded product. Comparing bits demands a positive zero; -0.0 would
  // pass a float comparison.
  ppc_vnmsubfp(d, Splat(1.0f + 0x1p-23f), Splat(1.0f - 0x1p-23f), Splat(1.0f));
  EXPECT_EQ(GuestWords(d)[0], 0u);
}

TEST(VectorFloat, EstimatesRoundingAndMinMax) {
  VectorMode mode;
  VRegister d;
  // The inputs are powers of two or zeros, so the expected values are exact; the sign of a zero
  // carries over to the infinity.
  ppc_vrefp(d, Floats(0.0f, -0.0f, 4.0f, 0.5f));
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{kInfF, -kInfF, 0.25f, 2.0f}));
  ppc_vrsqrtefp(d, Floats(4.0f, -1.0f, 0.0f, 16.0f));
  EXPECT_EQ(GuestFloats(d)[0], 0.5f);
  EXPECT_TRUE(std::isnan(GuestFloats(d)[1]));
  EXPECT_EQ(GuestFloats(d)[2], kInfF);
  ppc_vlogefp(d, Floats(8.0f, 1.0f, 0.5f, 0.0f));
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{3.0f, 0.0f, -1.0f, -kInfF}));

  struct Round {
    void (*rule)(VRegister&, const VRegister&);
    std::array<float, 4> in, out;
  } const rounds[] = {
      {ppc_vrfin, {2.5f, 3.5f, -2.5f, 0.4f}, {2.0f, 4.0f, -2.0f, 0.0f}},
      {ppc_vrfim, {-0.5f, 1.5f, -2.0f, 0.9f}, {-1.0f, 1.0f, -2.0f, 0.0f}},
      {ppc_vrfiz, {-0.5f, 1.5f, -2.7f, 2.7f}, {-0.0f, 1.0f, -2.0f, 2.0f}},
  };
  for (const Round& r : rounds) {
    r.rule(d, Floats(r.in[0], r.in[1], r.in[2], r.in[3]));
    EXPECT_EQ(GuestFloats(d), r.out);
  }
  // -0.0f equals 0.0f in the array comparison above, so the sign of the zero needs a check of its
  // own.
  ppc_vrfiz(d, Splat(-0.5f));
  EXPECT_TRUE(std::signbit(GuestFloats(d)[0]));

  // The result is vB unless vA is strictly smaller, so the operand order decides the cases with a
  // NaN or two zeros. Maximum follows the same pattern with strictly larger, which is why 0.0
  // against -0.0 gives 0x80000000 below.
  ppc_vminfp(d, Floats(kNaNF, 1.0f, -0.0f, 3.0f), Floats(2.0f, kNaNF, 0.0f, 1.0f));
  EXPECT_EQ(GuestWords(d)[0], std::bit_cast<uint32_t>(2.0f)) << "NaN in vA: vB";
  EXPECT_EQ(GuestWords(d)[1], kNaNBits) << "NaN in vB: the NaN";
  EXPECT_EQ(GuestWords(d)[2], 0u) << "two zeros: vB";
  EXPECT_EQ(GuestFloats(d)[3], 1.0f);
  ppc_vmaxfp(d, Floats(kNaNF, 0.0f, 5.0f, 1.0f), Floats(2.0f, -0.0f, 1.0f, 5.0f));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{std::bit_cast<uint32_t>(2.0f), 0x80000000u,
                                                    std::bit_cast<uint32_t>(5.0f), std::bit_cast<uint32_t>(5.0f)}));
}

TEST(VectorFloat, RoundingFollowsTheScalarMode) {
  VectorMode mode(0x6000);  // a guest mtfsf selected round toward zero
  VRegister d;
  // The addend is three quarters of the gap between 1.0 and the next float. Rounding to nearest
  // would go up to 1 + 2^-23; rounding toward zero stays at 1.0.
  ppc_vaddfp(d, Splat(1.0f), Splat(0x1p-24f * 1.5f));
  EXPECT_EQ(GuestFloats(d)[0], 1.0f);
  // Floats just below 2^31 are 128 apart, so 0x7FFFFFFF truncates to 2147483520, while 0xFFFFFFFF
  // still goes up to 2^32 in this mode.
  ppc_vcfux(d, Words(0x7FFFFFFF, 0xFFFFFFFF, 0x80000001, 0), 0);
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{2147483520.0f, 4294967296.0f, 2147483648.0f, 0.0f}))
      << "signed path rounds toward zero, the built path always to nearest";
}

TEST(VectorFloat, CompareRecordSummary) {
  VectorMode mode;
  VRegister d;
  // The 9s show that the rule writes all four fields, not just those it sets to 1. lt means that
  // the compare held in every element, eq that it held in none.
  ziv::ppc::CRField cr6{9, 9, 9, 9};
  ppc_vcmpgtfp_(d, cr6, Splat(2.0f), Splat(1.0f));
  EXPECT_EQ((std::array<uint8_t, 4>{cr6.lt, cr6.gt, cr6.eq, cr6.so}), (std::array<uint8_t, 4>{1, 0, 0, 0}));
  ppc_vcmpgtfp_(d, cr6, Splat(kNaNF), Splat(1.0f));
  EXPECT_EQ((std::array<uint8_t, 4>{cr6.lt, cr6.gt, cr6.eq, cr6.so}), (std::array<uint8_t, 4>{0, 0, 1, 0}));
  // Two elements pass and two fail, so neither summary bit may be set. The signed zeros count as
  // equal, and the NaN fails.
  ppc_vcmpgefp_(d, cr6, Floats(1.0f, 0.0f, kNaNF, 2.0f), Floats(1.0f, -0.0f, 1.0f, 3.0f));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{~0u, ~0u, 0u, 0u}));
  EXPECT_EQ(cr6.lt + cr6.eq, 0);
  ppc_vcmpeqfp_(d, cr6, Floats(-0.0f, kNaNF, 1.0f, 1.0f), Floats(0.0f, kNaNF, 1.0f, 2.0f));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{~0u, 0u, ~0u, 0u}));
}

TEST(VectorFloat, ConversionsSaturate) {
  VectorMode mode;
  VRegister d;
  ppc_vcfux(d, Words(0xFFFFFFFF, 0x80000001, 0x7FFFFFFF, 0x80000000), 0);
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{4294967296.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f}));
  // The last argument is a power of two that divides after conversion: 3 / 2 = 1.5. In the
  // float-to-integer rules below it multiplies before conversion: 0.5 × 16 = 8.
  ppc_vcfsx(d, Words(3, uint32_t(-3), 0x80000000, 1), 1);
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{1.5f, -1.5f, -1073741824.0f, 0.5f}));
  // NaN becomes 0, the infinities clamp to the ends of the signed range, and -1.5 truncates to -1.
  ppc_vctsxs(d, Floats(kNaNF, kInfF, -kInfF, -1.5f), 0);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0u, 0x7FFFFFFFu, 0x80000000u, uint32_t(-1)}));
  ppc_vctsxs(d, Floats(0.5f, 2147483648.0f, -kNaNF, 1e10f), 4);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{8u, 0x7FFFFFFFu, 0u, 0x7FFFFFFFu}));
  // 3000000000 lies above the signed maximum but fits in 32 unsigned bits, so it must come through
  // unclamped.
  ppc_vctuxs(d, Floats(-1.0f, 4294967296.0f, 3000000000.0f, kNaNF), 0);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0u, 0xFFFFFFFFu, 3000000000u, 0u}));
  ppc_vctuxs(d, Floats(-0.0f, 2147483648.0f, 0.75f, 1.0f), 31);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0u, 0xFFFFFFFFu, 0x60000000u, 0x80000000u}));
}

// Above 2^31 the float is built in integer arithmetic, where a value halfway between two floats (the low 8 bits
// 0x80) must go to the even neighbour: up when the kept bits are odd, down when they are even.
TEST(VectorFloat, UnsignedConversionTiesGoToEven) {
  VectorMode mode;
  VRegister d;
  // Floats here are 256 apart. 0x80000180 is 2^31 + 384, halfway between +256 (odd) and +512
  // (even), so it goes up; 0x80000080 goes down to 2^31. 0xFFFFFF80 rounds up with a carry into
  // the exponent, giving 2^32.
  ppc_vcfux(d, Words(0x80000180, 0x80000080, 0xFFFFFF80, 0x80000181), 0);
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{2147484160.0f, 2147483648.0f, 4294967296.0f, 2147484160.0f}));
  ppc_vcfux(d, Words(0x80000180, 0x80000080, 0xFFFFFF80, 0x8000017F), 8);
  EXPECT_EQ(GuestFloats(d), (std::array<float, 4>{8388610.0f, 8388608.0f, 16777216.0f, 8388609.0f}))
      << "the scale comes after the rounding";
}

TEST(VectorInteger, PermutesAndSplats) {
  const VRegister a = Words(1, 2, 3, 4), b = Words(5, 6, 7, 8);
  VRegister d;
  // Takes 16 bytes from offset 4 of a followed by b, hence words 2, 3, 4, 5.
  ppc_vsldoi<4>(d, a, b);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{2, 3, 4, 5}));
  ppc_vsldoi<0>(d, a, b);
  EXPECT_EQ(GuestWords(d), GuestWords(a));
  ppc_vmrghw(d, a, b);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{1, 5, 2, 6}));
  ppc_vmrglw(d, a, b);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{3, 7, 4, 8}));
  ppc_vspltw<0>(d, a);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{1, 1, 1, 1}));
  // The immediate is a signed 5-bit field, so 0x1F means -1.
  ppc_vspltisw(d, 0x1F);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{~0u, ~0u, ~0u, ~0u}));

  const VRegister va = Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const VRegister vb = Bytes({16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  std::array<uint8_t, 16> control;
  std::iota(control.begin(), control.end(), uint8_t(0x10));
  ppc_vperm(d, va, vb, Bytes(control));
  EXPECT_EQ(GuestBytes(d), GuestBytes(vb));
  // 0xE3 & 0x1F = 3 selects byte 3 of the first operand. 0xF3 below gives 19, byte 3 of the
  // second, which holds 3 because va is passed twice.
  control.fill(0xE3);  // bits 5-7 ignored
  ppc_vperm(d, va, vb, Bytes(control));
  EXPECT_EQ(GuestBytes(d)[7], 3);
  control.fill(0xF3);
  ppc_vperm(d, va, va, Bytes(control));  // one register for both halves
  EXPECT_EQ(GuestBytes(d)[0], 3);
}

TEST(VectorInteger, PacksSaturationAndShifts) {
  VRegister d;
  const VRegister z{};
  ppc_vpkuwus(d, Words(0x80000000, 0x12345678, 0xFFFF, 0x10000), z);
  EXPECT_EQ(GuestHalves(d), (std::array<uint16_t, 8>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  // 0x80000000 is negative to this rule and clamps to 0, while the unsigned pack above clamps the
  // same word to 0xFFFF.
  ppc_vpkswus(d, Words(0x80000000, 0x12345678, 5, 0xFFFF), z);
  EXPECT_EQ(GuestHalves(d), (std::array<uint16_t, 8>{0, 0xFFFF, 5, 0xFFFF}));
  ppc_vpkuwum(d, Words(0x12345678, 1, 2, 3), Words(4, 5, 6, 0xABCDEF01));
  EXPECT_EQ(GuestHalves(d), (std::array<uint16_t, 8>{0x5678, 1, 2, 3, 4, 5, 6, 0xEF01}));
  VRegister halves;
  for (int k = 0; k < 8; ++k) halves.u16[7 - k] = uint16_t(0x0100 + k);
  ppc_vpkuhus(d, halves, halves);
  EXPECT_EQ(GuestBytes(d)[0], 0xFF);

  // The first two elements overflow and clamp. The last, -1 - 0x7FFFFFFF, reaches 0x80000000
  // exactly, without saturation.
  ppc_vsubsws(d, Words(0x80000000, 0x7FFFFFFF, 5, 0xFFFFFFFF), Words(1, 0xFFFFFFFF, 7, 0x7FFFFFFF));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{0x80000000u, 0x7FFFFFFFu, uint32_t(-2), 0x80000000u}));
  // Shift counts use their low five bits: 33 shifts by 1 here, 63 by 31 in vsraw, and 36 by 4 in
  // vsrw.
  ppc_vslw(d, Words(1, 3, 0xFFFFFFFF, 1), Words(33, 31, 4, 0));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{2, 0x80000000u, 0xFFFFFFF0u, 1}));
  ppc_vsraw(d, Words(0x80000000, 0x80000000, 16, 0x40000000), Words(31, 63, 2, 30));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{~0u, ~0u, 4, 1}));
  ppc_vsrw(d, Words(0x80000000, 0x80000000, 16, 0xF0), Words(31, 1, 2, 36));
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{1, 0x40000000u, 4, 0xF}));

  ziv::ppc::CRField cr6{};
  VRegister wide;
  for (int k = 0; k < 8; ++k) wide.u16[k] = 0xFFFF;
  VRegister ones;
  for (int k = 0; k < 8; ++k) ones.u16[k] = 1;
  // 0xFFFF is 65535 unsigned, above 1 in all lanes, so lt is set; the signed compare reads it as
  // -1, so eq is set.
  PPC_VECTOR_COMPARE_RECORD(ppc_vcmpgtuh, d, cr6, wide, ones);
  EXPECT_EQ(cr6.lt, 1);
  PPC_VECTOR_COMPARE_RECORD(ppc_vcmpgtsh, d, cr6, wide, ones);
  EXPECT_EQ(cr6.eq, 1);

  VRegister h;
  // Guest halfword k sits in host lane 7 - k. The unpack sign-extends guest halfwords 0 to 3, so
  // 0xFFFF widens to 0xFFFFFFFF and 8 to 14 are left out.
  for (int k = 0; k < 8; ++k) h.u16[7 - k] = uint16_t(k == 0 ? -1 : 2 * k);
  ppc_vupkhsh(d, h);
  EXPECT_EQ(GuestWords(d), (std::array<uint32_t, 4>{~0u, 2, 4, 6}));
}

}  // namespace
