// Host value tables for the scalar floating-point rules: the saturating conversions, select, compare, the FPSCR
// moves and their rounding tables, the single forms, and the host-made record's FPSCR cell.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "cpu/ppc/guest_abi.h"

namespace {

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
double FromBits(uint64_t b) { return std::bit_cast<double>(b); }
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Translated code sees values only at run time; hide the test's constants so the compiler cannot fold a
// rounding-dependent or NaN-quieting conversion at build time (it assumes round-to-nearest when it does).
template <typename T>
T Opaque(T v) {
  asm volatile("" : "+m"(v));
  return v;
}
void Escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Every test runs in scalar mode with the thread's own masks and round-to-nearest, and leaves it so.
class FpRules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = _mm_getcsr();
    ppc_init_host_context(ctx_);
    ppc_scalar_mode_test(ctx_);
    ppc_mtfsf(ctx_, FromBits(0));
  }
  void TearDown() override { _mm_setcsr(saved_); }
  void SetRn(unsigned rn) { ppc_mtfsf(ctx_, FromBits(rn)); }
  PPCContext ctx_;
  uint32_t saved_ = 0;
};

TEST_F(FpRules, SaturatingConversionsToInteger) {
  struct Case {
    double in;
    uint64_t fctiwz, fctidz;
  } const cases[] = {
      {kNaN, 0x0000000080000000ull, 0x8000000000000000ull},
      {kInf, 0x000000007FFFFFFFull, 0x7FFFFFFFFFFFFFFFull},
      {-kInf, 0xFFFFFFFF80000000ull, 0x8000000000000000ull},
      {2147483647.9, 0x000000007FFFFFFFull, 2147483647ull},
      {-2.5, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFEull},
      {-2147483649.0, 0xFFFFFFFF80000000ull, uint64_t(-2147483649ll)},
      {9223372036854775808.0, 0x000000007FFFFFFFull, 0x7FFFFFFFFFFFFFFFull},
      {-9223372036854775808.0, 0xFFFFFFFF80000000ull, 0x8000000000000000ull},
      {-1e300, 0xFFFFFFFF80000000ull, 0x8000000000000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Bits(ppc_fctiwz(c.in)), c.fctiwz);
    EXPECT_EQ(Bits(ppc_fctidz(c.in)), c.fctidz);
  }
}

TEST_F(FpRules, RoundingModeTablesDriveTheHost) {
  // guest RN: 0 nearest, 1 toward zero, 2 up, 3 down; 2.5 and -2.5 tell all four apart through fctid.
  struct Case {
    unsigned rn;
    int64_t plus, minus;
    uint32_t host_rc;
  } const cases[] = {{0, 2, -2, 0x0000}, {1, 2, -2, 0x6000}, {2, 3, -2, 0x4000}, {3, 2, -3, 0x2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rn);
    SetRn(c.rn);
    EXPECT_EQ(_mm_getcsr() & 0x6000, c.host_rc);
    EXPECT_EQ(ctx_.fpscr, _mm_getcsr());
    EXPECT_EQ(Bits(ppc_mffs(ctx_)), c.rn);
    EXPECT_EQ(std::bit_cast<int64_t>(ppc_fctid(Opaque(2.5))), c.plus);
    EXPECT_EQ(std::bit_cast<int64_t>(ppc_fctid(Opaque(-2.5))), c.minus);
  }
  SetRn(2);  // only the low two bits of fB's image count
  ppc_mtfsf(ctx_, FromBits(0xFFFFFFF1ull));
  EXPECT_EQ(Bits(ppc_mffs(ctx_)), 1u);
}

TEST_F(FpRules, DirectedRoundingOfTheSingleForms) {
  const double third = Opaque(1.0) / 3.0;
  SetRn(2);
  EXPECT_GT(ppc_frsp(Opaque(third)), third);
  EXPECT_EQ(ppc_fnmadds(1.0, Opaque(third), 0.0), -double(float(Opaque(third))));  // magnitude up, then negated
  SetRn(1);
  EXPECT_LT(ppc_frsp(Opaque(third)), third);
  EXPECT_EQ(ppc_fadds(Opaque(1.0), 0x1p-30), 1.0);
  SetRn(2);
  EXPECT_EQ(ppc_fadds(Opaque(1.0), 0x1p-30), 1.0 + 0x1p-23);
}

TEST_F(FpRules, SingleFormsAndFusedRounding) {
  // fmadds rounds in the fused operation (to double) and again to single: the exact 1 + 2^-11 + 2^-24 + 2^-60
  // becomes the single tie 1 + 2^-11 + 2^-24 first, which then goes to even.
  EXPECT_EQ(ppc_fmadds(1.0 + 0x1p-12, 1.0 + 0x1p-12, 0x1p-60), 1.0 + 0x1p-11);
  EXPECT_EQ(ppc_fmadd(1.0 + 0x1p-27, 1.0 - 0x1p-27, -1.0), -0x1p-54);  // one rounding
  const float x = 1.1f, y = 3.3f;
  EXPECT_EQ(ppc_fmuls(x, y), double(x * y));
  EXPECT_EQ(ppc_fsqrts(2.0), double(std::sqrt(2.0f)));
  EXPECT_TRUE(std::isnan(ppc_fsqrt(-1.0)));
  EXPECT_EQ(ppc_fnmsub(2.0, 3.0, 1.0), -5.0);
  EXPECT_EQ(ppc_fmsub(2.0, 3.0, 1.0), 5.0);
  EXPECT_EQ(Bits(ppc_fneg(0.0)), 0x8000000000000000ull);
  EXPECT_EQ(Bits(ppc_fabs(FromBits(0xFFF8000000000001ull))), 0x7FF8000000000001ull);  // payload kept
}

TEST_F(FpRules, SelectAndCompare) {
  EXPECT_EQ(ppc_fsel(kNaN, 1.0, 2.0), 2.0);
  EXPECT_EQ(ppc_fsel(-0.0, 1.0, 2.0), 1.0);
  EXPECT_EQ(ppc_fsel(-1e-300, 1.0, 2.0), 2.0);
  struct Case {
    double a, b;
    uint8_t lt, gt, eq, un;
  } const cases[] = {{1.0, kNaN, 0, 0, 0, 1}, {kNaN, kNaN, 0, 0, 0, 1}, {-0.0, 0.0, 0, 0, 1, 0},
                     {-kInf, 1.0, 1, 0, 0, 0}, {2.0, 1.0, 0, 1, 0, 0}};
  for (const Case& c : cases) {
    ziv::ppc::CRField cr{9, 9, 9, 9};
    ppc_fcmpu(cr, c.a, c.b);
    EXPECT_EQ((std::array<uint8_t, 4>{cr.lt, cr.gt, cr.eq, cr.so}), (std::array<uint8_t, 4>{c.lt, c.gt, c.eq, c.un}))
        << c.a << " vs " << c.b;
  }
}

TEST_F(FpRules, LoadsAndStoresSwapAndConvert) {
  alignas(16) uint8_t mem[32] = {};
  uint8_t* base = mem;  // guest addresses 0..31 map onto the buffer (below 0xE0000000 the rule adds nothing)
  const uint8_t denormal[4] = {0x00, 0x00, 0x00, 0x01};  // smallest single denormal, big-endian
  std::memcpy(mem, denormal, 4);
  Escape(mem);
  EXPECT_EQ(ppc_lfs(base, 0), double(0x1p-149f));
  ppc_stfs(base, 8, ppc_lfs(base, 0));
  EXPECT_EQ(std::memcmp(mem + 8, denormal, 4), 0);
  const uint8_t snan[4] = {0x7F, 0x80, 0x00, 0x01};
  std::memcpy(mem, snan, 4);
  Escape(mem);
  const uint64_t loaded = Bits(ppc_lfs(base, 0));
  EXPECT_TRUE(std::isnan(FromBits(loaded)));
  EXPECT_NE(loaded & 0x0008000000000000ull, 0u) << "quiet bit set";
  ppc_stfd(base, 16, 1.5);
  EXPECT_EQ(mem[16], 0x3F);
  EXPECT_EQ(mem[17], 0xF8);
  EXPECT_EQ(ppc_lfd(base, 16), 1.5);
  ppc_stfiwx(base, 24, FromBits(0x1122334455667788ull));
  EXPECT_EQ(mem[24], 0x55);
  EXPECT_EQ(mem[27], 0x88);
  EXPECT_EQ(std::bit_cast<int64_t>(ppc_fcfid(FromBits(uint64_t(-3)))), std::bit_cast<int64_t>(-3.0));
}

// A loop entered in vector mode whose head tests the mode, as translated code has it: a product of cells and a guest
// load that do not change in the loop must still be computed after the switch to scalar mode, or the denormals come
// out flushed. The compiler hoists such work out of a loop whenever nothing in the loop stops it, so each form of
// the test must.
template <void (*kTest)(PPCContext&)>
PPC_FUNC(InvariantWorkAfterLoopHeadTest) {
  uint32_t ea;
  ctx.r4.u64 = 8;
loop:
  kTest(ctx);
  ctx.f[3] = ctx.f[1] * ctx.f[2];
  ctx.f[4] = ctx.f[4] + ctx.f[3];
  ea = uint32_t(ctx.r5.u64 + 0);
  ctx.f[6] = ppc_lfs(base, ea);
  ctx.f[7] = ctx.f[6] * ctx.f[2];
  ctx.r4.u64 = ctx.r4.u64 - 1;
  if (ctx.r4.u32 != 0) goto loop;
}

TEST_F(FpRules, LoopHeadTestKeepsInvariantWorkInScalarMode) {
  struct Form {
    const char* name;
    PPCFunc* function;
  } const forms[] = {
      {"fenced", InvariantWorkAfterLoopHeadTest<ppc_scalar_mode_test>},
      {"loop form", InvariantWorkAfterLoopHeadTest<ppc_scalar_mode_test_in_loop<0xFEu, 0x30u>>},
  };
  const double tiny = std::numeric_limits<double>::denorm_min() * 1000;
  const float tiny_single = std::numeric_limits<float>::denorm_min() * 256;
  alignas(16) static uint8_t memory[0x20];
  const uint32_t image = __builtin_bswap32(std::bit_cast<uint32_t>(tiny_single));
  std::memcpy(memory + 0x10, &image, 4);
  for (const Form& form : forms) {
    PPCContext ctx;
    ppc_init_host_context(ctx);
    ctx.f[1] = Opaque(tiny);
    ctx.f[2] = Opaque(2.0);
    ctx.r5.u64 = 0x10;
    ppc_vector_mode_set(ctx);
    form.function(ctx, memory);
    EXPECT_EQ(ctx.fpscr & ziv::ppc::kFlushMask, 0u) << form.name;
    EXPECT_EQ(ctx.f[3], tiny * 2) << form.name;
    EXPECT_EQ(ctx.f[4], tiny * 16) << form.name;
    EXPECT_EQ(ctx.f[6], double(tiny_single)) << form.name;
    EXPECT_EQ(ctx.f[7], double(tiny_single) * 2) << form.name;
  }
}

// A record made by host code carries the thread's control word, so the first vector step only adds the flush bits
// and the host exceptions stay masked.
TEST(FpHostContext, CellStartsFromTheLiveControlWord) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(saved | 0x6000);  // a thread rounding toward zero
  PPCContext ctx;
  std::memset(static_cast<void*>(&ctx), 0xA5, sizeof(ctx));
  ppc_init_host_context(ctx);
  EXPECT_EQ(ctx.fpscr, _mm_getcsr());
  EXPECT_EQ(ctx.msr, kHostContextMsr);
  EXPECT_EQ(ctx.missed_target, 0u);
  EXPECT_EQ(ctx.r3.u64 | ctx.lr | Bits(ctx.f[31]) | ctx.v[127].u64[1], 0u);
  ppc_vector_mode_test(ctx);
  EXPECT_EQ(_mm_getcsr() & 0x1F80, 0x1F80u) << "exception masks kept";
  volatile float one = 1.0f, three = 3.0f;
  EXPECT_GT(one / three, 0.0f);  // inexact, and no trap
  ppc_scalar_mode_set(ctx);
  EXPECT_EQ(_mm_getcsr(), (saved | 0x6000) & ziv::ppc::kScalarModeMask);
  _mm_setcsr(saved);
}

// A record made on one thread and run on another takes the running thread's word there.
TEST(FpHostContext, RecordRunOnAnotherThreadAdoptsThatThreadsWord) {
  PPCContext ctx;
  ppc_init_host_context(ctx);
  uint32_t seen = 0, live = 0;
  std::thread([&] {
    _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x4000u);  // this thread rounds toward +infinity
    ppc_adopt_thread_control_word(ctx);
    ppc_vector_mode_test(ctx);
    seen = ctx.fpscr;
    live = _mm_getcsr();
  }).join();
  EXPECT_EQ(seen, live);
  EXPECT_EQ(seen & 0x7F80u, 0x5F80u) << "every exception masked, rounding toward +infinity";
}

// Why a zero cell is unsound: the first vector step then loads 0x8040, which unmasks every host exception.
TEST(FpHostContextDeathTest, ZeroCellTrapsOnTheNextInexactOperation) {
  auto zero_cell_then_inexact = [] {
    PPCContext ctx{};
    ppc_vector_mode_test(ctx);
    volatile float one = 1.0f, three = 3.0f;
    volatile float r = one / three;
    (void)r;
    std::_Exit(0);
  };
  // The sanitizer builds report the SIGFPE themselves and exit with a failure code.
  auto trapped = [](int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  EXPECT_EXIT(zero_cell_then_inexact(), trapped, "");
}

}  // namespace
