#include "native_renderer/rewrites/native_guest_rewrites.h"
#include "rewrite_fixture.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"

PPC_EXTERN_FUNC(sub_82319108_original);
PPC_EXTERN_FUNC(sub_8231A5F8_original);
PPC_EXTERN_FUNC(sub_82319108);

namespace {

namespace native = aerolith::native;
namespace testing_seam = aerolith::native::guest_rewrites_testing;
using native::RewriteMode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t kPlanes = 0x40000000, kPoint = 0x40000100, kBias = 0x40000110;
constexpr uint32_t kOwner = 0x40010000, kLightPoint = 0x40020000, kRadius = 0x40020010;
constexpr uint32_t kBoxMin = 0x40020020, kBoxMax = 0x40020030, kBoxMatrix = 0x40020040;
constexpr uint32_t kStack = 0x70000000;

// Guest memory with the game's constants (c0 = 0, c1 = 1, k0 = the largest float, the light-space merge {u0.x,
// u1.y, u0.z, u0.w}) and a log sink; the host control word is restored after each test.
class GuestRewrites : public native::testing_support::RewriteFixture {
 protected:
  void SetUp() override {
    RewriteFixture::SetUp();
    if (HasFatalFailure()) return;
  }
  PPCContext Context() {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.lr = 0x82305B34;
    ppc_adopt_thread_control_word(ctx);
    return ctx;
  }
  uint32_t Frustum(RewriteMode mode) {
    testing_seam::SetFrustumCullMode(mode);
    PPCContext ctx = Context();
    ctx.r3.u64 = kPlanes;
    ctx.r4.u64 = kPoint;
    ctx.r5.u64 = kBias;
    native::RunFrustumCull(ctx, base_);
    EXPECT_EQ(ctx.r3.u64 >> 32, 0u);
    return ctx.r3.u32;
  }
  uint32_t Light(RewriteMode mode, uint32_t k, uint32_t box) {
    testing_seam::SetLightTestMode(mode);
    PPCContext ctx = Context();
    ctx.r3.u64 = kOwner;
    ctx.r4.u64 = kLightPoint;
    ctx.r5.u64 = kRadius;
    ctx.r6.u64 = k;
    ctx.r7.u64 = box;
    ctx.r8.u64 = kBoxMax;
    ctx.r9.u64 = kBoxMatrix;
    sub_8231A5F8(ctx, base_);
    EXPECT_EQ(ctx.r1.u64, kStack);
    EXPECT_EQ(ctx.lr, 0x82305B34u);
    last_light_exit_ = {ctx.fpscr & ~0x3Fu, _mm_getcsr() & ~0x3Fu};  // the controls, not the sticky flags
    return ctx.r3.u32;
  }
  // The guest flush state and the host control word the last light test left.
  std::pair<uint32_t, unsigned> last_light_exit_;
  // Five planes that all give `value` for the point (0, 0, 0, 1) with bias 0.
  void PlanesGiving(float value) {
    for (uint32_t i = 0; i < 5; ++i) PutV(kPlanes + 16 * i, 0, 0, 0, value + float(i));
    PutV(kPoint, 0, 0, 0, 1);
    PutV(kBias, 0, 0, 0, 0);
  }
  // A light owner: identity light space, light k at the origin with radius 0.5 along axis z, no chain scaling;
  // a sphere of radius 0.1 at p, and the unit box under the identity.
  void UnitLight(float px, float py, float pz) {
    PutV(kOwner + 0x120, 1, 0, 0, 0);
    PutV(kOwner + 0x130, 0, 1, 0, 0);
    PutV(kOwner + 0x140, 0, 0, 1, 0);
    for (uint32_t j = 0; j < 5; ++j) PutV(kOwner + 0x150 + 16 * j, 0, 0, 0, 1);
    for (uint32_t k = 0; k < 5; ++k) PutV(kOwner + 0x240 + 16 * k, 0.5f, 0.5f, 0.0f, 0.5f);
    PutV(kOwner + 0x290, 0, 0, 1, 0);
    PutV(kOwner + 0x2A0, 1, 0, 0, 0);
    PutV(kOwner + 0x2B0, 0, 1, 0, 0);
    PutV(kLightPoint, px, py, pz, 1);
    PutV(kRadius, 0.1f, 0.1f, 0.1f, 0.1f);
    PutV(kBoxMin, 0.25f, 0.25f, 0.25f, 0);
    PutV(kBoxMax, 0.5f, 0.5f, 0.5f, 0);
    PutV(kBoxMatrix, 1, 0, 0, 0);
    PutV(kBoxMatrix + 16, 0, 1, 0, 0);
    PutV(kBoxMatrix + 32, 0, 0, 1, 0);
    PutV(kBoxMatrix + 48, 0, 0, 0, 1);
  }

};

TEST_F(GuestRewrites, FrustumTestEdgeCasesAgreeWithTheGamesCode) {
  const struct {
    const char* what;
    float smallest;  // the smallest plane value
    uint32_t result;
  } cases[] = {
      {"equal to c0 is not less", 0.0f, 1},
      {"just below c0", -1e-6f, 0},
      {"well inside", 2.0f, 1},
      {"outside", -3.0f, 0},
  };
  for (const auto& c : cases) {
    PlanesGiving(c.smallest);
    EXPECT_EQ(Frustum(RewriteMode::kNative), c.result) << c.what;
    EXPECT_EQ(Frustum(RewriteMode::kOriginal), c.result) << c.what;
  }
  // The first call built the static {k0, c0, 0, 0}.
  EXPECT_EQ(ppc_load_u32(base_, 0x82970280) & 1u, 1u);
  EXPECT_EQ(GetF(0x82970270), std::numeric_limits<float>::max());
  EXPECT_EQ(ppc_load_u32(base_, 0x82970274), 0u);
}

// The order of the dot product's sums, the minimum's NaN rule and where denormals flush decide results: each case
// is built so that another order or rule gives the other answer.
TEST_F(GuestRewrites, FrustumTestFollowsTheVectorRules) {
  PutV(kBias, -0.5f, 0, 0, 0);
  for (uint32_t i = 0; i < 5; ++i) PutV(kPlanes + 16 * i, 1, 1, 1, 1);
  PutV(kPoint, 1e8f, 1, -1e8f, 1);
  // (w + z) + (y + x) = (1 - 1e8) + (1 + 1e8) = 0 in single precision; x + y + z + w would give 1.
  const float ordered = (1.0f * 1.0f + -1e8f * 1.0f) + (1.0f * 1.0f + 1e8f * 1.0f);
  ASSERT_EQ(ordered, 0.0f);
  EXPECT_EQ(Frustum(RewriteMode::kNative), 0u) << "0 - 0.5 < c0";
  EXPECT_EQ(Frustum(RewriteMode::kOriginal), 0u);

  // A NaN from the last plane survives the minimum (its second operand) and passes the not-less-than test; a NaN
  // from the first plane is replaced by the next plane's value.
  PutV(kPoint, 0, 0, 0, 1);
  PutV(kBias, 0, 0, 0, 0);
  for (uint32_t i = 0; i < 5; ++i) PutV(kPlanes + 16 * i, 0, 0, 0, i == 4 ? kNaN : -1.0f);
  EXPECT_EQ(Frustum(RewriteMode::kNative), 1u);
  EXPECT_EQ(Frustum(RewriteMode::kOriginal), 1u);
  for (uint32_t i = 0; i < 5; ++i) PutV(kPlanes + 16 * i, 0, 0, 0, i == 0 ? kNaN : -1.0f);
  EXPECT_EQ(Frustum(RewriteMode::kNative), 0u);
  EXPECT_EQ(Frustum(RewriteMode::kOriginal), 0u);

  // A denormal plane value flushes to zero in vector mode (not less than c0 = 0)...
  for (uint32_t i = 0; i < 5; ++i) PutV(kPlanes + 16 * i, 0, 0, 0, -1e-40f);
  EXPECT_EQ(Frustum(RewriteMode::kNative), 1u);
  EXPECT_EQ(Frustum(RewriteMode::kOriginal), 1u);
  // ...while the scalar comparison keeps a denormal c0: 0 < 1e-40 in scalar mode. The static holds c0 by value,
  // so a fresh memory is needed for the new c0.
  ppc_store_u32(base_, 0x82970280, 0);
  PutF(native::kGameFloatC0, 1e-40f);
  PlanesGiving(0.0f);
  EXPECT_EQ(Frustum(RewriteMode::kNative), 0u);
  EXPECT_EQ(Frustum(RewriteMode::kOriginal), 0u);
}

float RandomFloat(std::mt19937& random) {
  switch (random() % 64) {
    case 0: return kNaN;
    case 1: return 0.0f;
    case 2: return -0.0f;
    case 3: return std::bit_cast<float>(uint32_t(random() & 0x807FFFFF));  // a denormal
    default: return std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
  }
}

// Random guest inputs, including NaN, signed zeros and denormals, and every starting flush state: compare mode
// finds no difference and the native result equals the game's.
TEST_F(GuestRewrites, CompareModeAgreesOnRandomInputs) {
  std::mt19937 random(20261231);
  const uint64_t frustum_before = native::FrustumCullCounters().mismatches.load();
  const uint64_t light_before = native::LightTestCounter().mismatches.load();
  int frustum_results[2] = {}, light_results[2] = {};
  for (int round = 0; round < 3000; ++round) {
    _mm_setcsr((saved_csr_ & ~0x8040u) | std::array<unsigned, 4>{0, 0x40, 0x8000, 0x8040}[random() % 4]);
    auto fill = [&](uint32_t a, int vectors, float scale) {
      for (int i = 0; i < 4 * vectors; ++i) PutF(a + 4 * i, RandomFloat(random) * scale);
    };
    fill(kPlanes, 5, 1.0f);
    fill(kPoint, 1, 1.0f);
    fill(kBias, 1, 1.0f);
    ASSERT_EQ(Frustum(RewriteMode::kNative), Frustum(RewriteMode::kOriginal)) << "round " << round;
    frustum_results[Frustum(RewriteMode::kCompare)] += 1;

    // Around the unit light, each value moved by a little noise (which now and then is a NaN, a zero or a
    // denormal), so that every outcome of the light test occurs.
    UnitLight(0.5f, 0.5f, 0.5f);
    auto jitter = [&](uint32_t a, int vectors, float scale) {
      for (int i = 0; i < 4 * vectors; ++i) {
        const float noise = random() % 8 ? RandomFloat(random) : 0.0f;
        PutF(a + 4 * i, random() % 24 == 0 ? noise : GetF(a + 4 * i) + noise * scale);
      }
    };
    jitter(kOwner + 0x120, 3, 0.05f);
    jitter(kOwner + 0x150, 4, 0.05f);
    jitter(kOwner + 0x240, 4, 0.2f);
    jitter(kOwner + 0x290, 3, 0.1f);
    jitter(kLightPoint, 1, 0.2f);
    jitter(kRadius, 1, 0.05f);
    jitter(kBoxMin, 2, 0.1f);
    jitter(kBoxMatrix, 4, 0.1f);
    const uint32_t k = random() % 4, box = random() % 2 ? kBoxMin : 0;
    const unsigned entry_csr = _mm_getcsr();
    const uint32_t native_result = Light(RewriteMode::kNative, k, box);
    const auto native_exit = last_light_exit_;
    _mm_setcsr(entry_csr);
    ASSERT_EQ(native_result, Light(RewriteMode::kOriginal, k, box)) << "round " << round;
    // Both leave the same mode behind, in the record and on the host.
    ASSERT_EQ(native_exit, last_light_exit_) << "round " << round;
    light_results[Light(RewriteMode::kCompare, k, box)] += 1;
  }
  EXPECT_EQ(native::FrustumCullCounters().mismatches.load(), frustum_before);
  EXPECT_EQ(native::LightTestCounter().mismatches.load(), light_before);
  EXPECT_GT(frustum_results[0], 100);
  EXPECT_GT(frustum_results[1], 100);
  EXPECT_GT(light_results[0], 100);
  EXPECT_GT(light_results[1], 20);
  EXPECT_GT(native::LightTestCounter().box2_accept.load(), 0u);
  EXPECT_GT(native::LightTestCounter().cylinder_reject.load(), 0u);
  EXPECT_GT(native::LightTestCounter().box1_reject.load(), 0u);
}

TEST_F(GuestRewrites, LightTestEdgeCases) {
  native::LightTestCounters& counters = native::LightTestCounter();
  // A sphere inside the unit box: accepted with and without the oriented box; light 0 applies no chain step.
  UnitLight(0.5f, 0.5f, 0.5f);
  const uint64_t nonzero = counters.light_index_nonzero.load(), no_box = counters.no_box_accept.load();
  const uint64_t box2 = counters.box2.load(), box2_accept = counters.box2_accept.load();
  EXPECT_EQ(Light(RewriteMode::kNative, 0, 0), 1u);
  EXPECT_EQ(counters.no_box_accept.load(), no_box + 1);
  EXPECT_EQ(counters.box2.load(), box2) << "r7 = 0 accepts after the first box test";
  EXPECT_EQ(Light(RewriteMode::kNative, 0, kBoxMin), 1u);
  EXPECT_EQ(counters.box2.load(), box2 + 1);
  EXPECT_EQ(counters.box2_accept.load(), box2_accept + 1);
  EXPECT_EQ(counters.light_index_nonzero.load(), nonzero);
  EXPECT_EQ(Light(RewriteMode::kOriginal, 0, kBoxMin), 1u);
  // The first call built the statics: the guards before the values.
  EXPECT_EQ(ppc_load_u32(base_, 0x82970300), 1u);
  EXPECT_EQ(ppc_load_u32(base_, 0x829702E0), 0xFu);
  EXPECT_EQ(GetF(0x829702F0), 1.0f);
  EXPECT_EQ(GetF(0x829702A0), 1.0f) << "S3 = S2 - S1";
  EXPECT_EQ(GetF(0x829702AC), 0.0f);
  // The arguments on the caller's frame.
  EXPECT_EQ(ppc_load_u32(base_, kStack + 0x14), kOwner);
  EXPECT_EQ(ppc_load_u32(base_, kStack + 0x34), kBoxMin);
  EXPECT_EQ(ppc_load_u32(base_, kStack + 0x44), kBoxMatrix);

  // A chain step that moves the box out of the unit cube rejects light 1 but not light 0.
  PutV(kOwner + 0x150, 5, 0, 0, 1);
  EXPECT_EQ(Light(RewriteMode::kNative, 1, 0), 0u);
  EXPECT_EQ(counters.light_index_nonzero.load(), nonzero + 1);
  EXPECT_EQ(Light(RewriteMode::kOriginal, 1, 0), 0u);
  EXPECT_EQ(Light(RewriteMode::kNative, 0, 0), 1u);

  // The cylinder test is strict: perpendicular distance 3 and reach L.w + R = 3 reject; a little more reach passes
  // the cylinder.
  UnitLight(3.5f, 0.5f, 0.5f);
  PutV(kRadius, 2.5f, 2.5f, 2.5f, 2.5f);
  const uint64_t rejects = counters.cylinder_reject.load(), box1 = counters.box1_reject.load();
  EXPECT_EQ(Light(RewriteMode::kNative, 0, 0), 0u);
  EXPECT_EQ(counters.cylinder_reject.load(), rejects + 1);
  EXPECT_EQ(Light(RewriteMode::kOriginal, 0, 0), 0u);
  PutV(kRadius, 2.5001f, 2.5001f, 2.5001f, 2.5001f);
  EXPECT_EQ(Light(RewriteMode::kNative, 0, 0), Light(RewriteMode::kOriginal, 0, 0));
  EXPECT_EQ(counters.cylinder_reject.load(), rejects + 1);
  EXPECT_EQ(counters.box1_reject.load(), box1);
}

// In compare mode the rewrite runs first and builds the statics; the game's code then reads them.
TEST_F(GuestRewrites, CompareModeBuildsTheStaticsOnceForBothSides) {
  UnitLight(0.5f, 0.5f, 0.5f);
  const uint64_t before = native::LightTestCounter().mismatches.load();
  EXPECT_EQ(Light(RewriteMode::kCompare, 0, kBoxMin), 1u);
  EXPECT_EQ(native::LightTestCounter().mismatches.load(), before);
  EXPECT_EQ(ppc_load_u32(base_, 0x829702E0), 0xFu);
  EXPECT_TRUE(Lines().empty());
}

// A game's code that differs from the rewrite is counted and logged with both results; the game's result stands.
TEST_F(GuestRewrites, CompareModeReportsAGameCodeThatDiffers) {
  testing_seam::SetFrustumCullGameCode([](PPCContext& ctx, uint8_t* base) {
    sub_82319108_original(ctx, base);
    ctx.r3.u64 ^= 1;
  });
  testing_seam::SetLightTestGameCode([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0; });
  PlanesGiving(1.0f);
  const uint64_t frustum = native::FrustumCullCounters().mismatches.load() + 1;
  EXPECT_EQ(Frustum(RewriteMode::kCompare), 0u) << "the game's result";
  UnitLight(0.5f, 0.5f, 0.5f);
  const uint64_t light = native::LightTestCounter().mismatches.load() + 1;
  EXPECT_EQ(Light(RewriteMode::kCompare, 2, kBoxMin), 0u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[native frustum cull] MISMATCH #" + std::to_string(frustum) +
                          " planes=40000000 point=40000100 bias=40000110 original=0 native=1");
  EXPECT_EQ(lines[1], "[native light test] MISMATCH #" + std::to_string(light) +
                          " owner=40010000 light=2 box=40020020 original=0 native=1");
}

// The replacement in the title's function table reaches the rewrite (through its profile scope when profiling).
TEST_F(GuestRewrites, TheFrustumReplacementRunsTheRewrite) {
  testing_seam::SetFrustumCullGameCode([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 7; });
  PlanesGiving(1.0f);
  testing_seam::SetFrustumCullMode(RewriteMode::kNative);
  PPCContext ctx = Context();
  ctx.r3.u64 = kPlanes;
  ctx.r4.u64 = kPoint;
  ctx.r5.u64 = kBias;
  sub_82319108(ctx, base_);
  EXPECT_EQ(ctx.r3.u64, 1u);
  testing_seam::SetFrustumCullMode(RewriteMode::kOriginal);
  ctx.r3.u64 = kPlanes;
  sub_82319108(ctx, base_);
  EXPECT_EQ(ctx.r3.u64, 7u);
}

// The totals lines come on the call that reaches the interval, with the counters in the message's order.
TEST_F(GuestRewrites, TotalsLinesComeOnTheirIntervals) {
  PlanesGiving(1.0f);
  auto& frustum = native::FrustumCullCounters();
  for (uint64_t n = (1u << 20) - frustum.calls.load() % (1u << 20); n > 0; --n) Frustum(RewriteMode::kCompare);
  UnitLight(0.5f, 0.5f, 0.5f);
  auto& light = native::LightTestCounter();
  for (uint64_t n = (1u << 18) - light.calls.load() % (1u << 18); n > 0; --n) Light(RewriteMode::kCompare, 0, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[native frustum cull] shadow calls=" + std::to_string(frustum.calls.load()) +
                          " mismatches=" + std::to_string(frustum.mismatches.load()));
  EXPECT_EQ(frustum.calls.load() % (1u << 20), 0u);
  EXPECT_EQ(lines[1], "[native light test] shadow calls=" + std::to_string(light.calls.load()) +
                          " mismatches=" + std::to_string(light.mismatches.load()) +
                          " cylinder_reject=" + std::to_string(light.cylinder_reject.load()) +
                          " box1_reject=" + std::to_string(light.box1_reject.load()) +
                          " no_box_accept=" + std::to_string(light.no_box_accept.load()) +
                          " box2=" + std::to_string(light.box2.load()) +
                          " box2_accept=" + std::to_string(light.box2_accept.load()) +
                          " light_index_nonzero=" + std::to_string(light.light_index_nonzero.load()));
}

}  // namespace
