/*
 * Runs the routine that culls instances and sorts them into distance buckets, over small sets laid
 * out in guest memory, and checks the rewrite against the game's code and against expected values.
 * SetUp writes the view, planes, light owner and model; a test then writes its instances, calls
 * Run with a mode, and reads counters, flags, light bytes and bucket entries back. Runs share the
 * same output memory, so results are checked or captured before the next run. The frustum and
 * light tests inside the routine can be swapped for fakes that find their data through a global
 * pointer.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"
#include "rewrite_fixture.h"

// The game's own code under its _original name; the plain name below is the entry Run calls in
// every mode, and the mode set beforehand decides which side runs.
PPC_EXTERN_FUNC(sub_823055A8_original);
PPC_EXTERN_FUNC(sub_823055A8);

namespace {

namespace native = aerolith::native;
namespace seam = aerolith::native::guest_rewrites_testing;
using native::RewriteMode;

constexpr uint32_t kObj = 0x40000000, kModelRef = 0x40000400, kModel = 0x40000500;
constexpr uint32_t kMatrices = 0x40010000, kRecords = 0x40020000, kLightBytes = 0x40030000;
constexpr uint32_t kBuckets = 0x40040000;  // bucket i at kBuckets + 0x10000 i
constexpr uint32_t kView = 0x40100300, kPlanes = 0x40110000, kOwner = 0x40120000;
constexpr uint32_t kStack = 0x70000000;

// The light the fake light test fails, and the light indices it was asked in order (the fake frustum test passes all).
struct Fakes {
  // The default -1 matches no light index, so every light passes unless a test names one.
  int failing_light = -1;          // the light whose test fails
  std::vector<uint32_t> asked;     // light indices in the order asked
};
// Needed because the fake game code is a lambda without captures and has no other way to the
// test's data.
Fakes* g_fakes = nullptr;

class InstanceLod : public native::testing_support::RewriteFixture {
 protected:
  void SetUp() override {
    RewriteFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before any guest memory is written.
    if (HasFatalFailure()) return;
    // The view chain and the view at the origin.
    Put32(0x829A9384, 0x40100000);
    // The view is reached through a chain of pointers: the global word gives 0x40100000, its word
    // at 0x60 gives 0x40100100, that one 0x40100200, and that one kView.
    Put32(0x40100000 + 0x60, 0x40100100);
    Put32(0x40100100, 0x40100200);
    Put32(0x40100200, kView);
    // With the view at the origin, an instance at (x, 0, 0) is simply |x| away, which keeps the
    // distances in the cases readable.
    PutV(kView + 0xA0, 0, 0, 0, 1);
    // Five planes around the origin: |x|, |y| <= 10 and z <= 10 (plane value + radius >= 0).
    Put32(0x82970154, kPlanes);
    PutV(kPlanes, 1, 0, 0, 10);
    // For example, an instance at x = 40 with radius 0.5 gives 10 - 40 + 0.5 = -29.5 here and is
    // outside.
    PutV(kPlanes + 16, -1, 0, 0, 10);
    PutV(kPlanes + 32, 0, 1, 0, 10);
    PutV(kPlanes + 48, 0, -1, 0, 10);
    PutV(kPlanes + 64, 0, 0, -1, 10);
    // Distances: d0 = 2, d1 = 6 (1.5 · (2 · 2)), size limit d2 = 0.05.
    PutF(0x82913CC0, 2);
    PutF(0x820203E0, 1);
    PutF(0x820203E4, 1.5f);
    PutF(0x82913CCC, 2);
    PutF(0x82913CE0, 2);
    PutF(0x820203E8, 0.5f);
    PutF(0x82913CD0, 0.1f);
    PutF(0x82913CE8, 1);
    // The light owner: K lights, all in the mask.
    Put32(0x82970190, kOwner);
    // No lights by default, so flags hold only the visible bit until a test raises this count.
    Put32(kOwner + 0x2D0, 0);
    Put32(0x829701A8, 0);
    Put32(0x8296FEB0, 0xFFFFFFFF);
    // The instance set and its model: radius 0.5 around the local origin, box ±0.5.
    Put32(kModelRef + 0x44, kModel);
    // These vectors are 16 bytes but start 12 apart, so each write covers the first word of the
    // next field. They must go in ascending order, with the radius at 0x34 last, or a trailing 0
    // would replace a value already set.
    PutV(kModel + 0x10, -0.5f, -0.5f, -0.5f, 0);
    PutV(kModel + 0x1C, 0.5f, 0.5f, 0.5f, 0);
    PutV(kModel + 0x28, 0, 0, 0, 0);
    PutF(kModel + 0x34, 0.5f);
    Put32(kObj + 0x94, kMatrices);
    Put32(kObj + 0xCC, kLightBytes);
    Put32(kObj + 0xE4, kRecords);
    for (uint32_t i = 0; i < 5; ++i) Put32(kObj + 0xEC + 4 * i, kBuckets + 0x10000 * i);
  }
  // The Fakes object lives in the test body, so the pointer to it is dropped once the test ends.
  void TearDown() override {
    g_fakes = nullptr;
    RewriteFixture::TearDown();
  }
  // Instances translated to the given points; n buckets of the given entry format.
  void Instances(const std::vector<std::array<float, 3>>& at, uint32_t buckets, uint32_t format) {
    Put32(kObj + 0x98, uint32_t(at.size()));
    Put32(kObj + 0xD4, buckets);
    Put32(kObj + 0xE8, format);
    for (size_t i = 0; i < at.size(); ++i) {
      const uint32_t m = kMatrices + 64 * uint32_t(i);
      PutV(m, 1, 0, 0, 0);
      PutV(m + 16, 0, 1, 0, 0);
      PutV(m + 32, 0, 0, 1, 0);
      PutV(m + 48, at[i][0], at[i][1], at[i][2], 1);
      // The record's first word is the instance's index, so a test can tell from a bucket entry
      // which instance it came from.
      PutV(kRecords + 16 * uint32_t(i), float(i), 0, 0, 0);
    }
  }
  // The frustum and light tests replaced by fakes for a directed case.
  void Fake(Fakes& fakes) {
    // The caller's Fakes must stay alive for every Run that follows. Both tests are put in
    // original mode because that mode calls the replaceable game code.
    g_fakes = &fakes;
    seam::SetFrustumCullMode(RewriteMode::kOriginal);
    seam::SetFrustumCullGameCode([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; });
    seam::SetLightTestMode(RewriteMode::kOriginal);
    seam::SetLightTestGameCode([](PPCContext& ctx, uint8_t*) {
      g_fakes->asked.push_back(ctx.r6.u32);
      // A result of 0 means the light does not reach the instance and ends the light loop.
      ctx.r3.u64 = int(ctx.r6.u32) == g_fakes->failing_light ? 0 : 1;
    });
  }
  // Starts each call from a fresh context, checks that the stack pointer and return address come
  // back unchanged, and returns the context so that callers can look at r3. The mode stays set
  // afterwards.
  PPCContext Run(RewriteMode mode) {
    seam::SetInstanceLodMode(mode);
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = kObj;
    ctx.r4.u64 = kModelRef;
    ctx.lr = 0x82301234;
    ppc_adopt_thread_control_word(ctx);
    sub_823055A8(ctx, base_);
    EXPECT_EQ(ctx.r1.u64, kStack);
    EXPECT_EQ(ctx.lr, 0x82301234u);
    return ctx;
  }
  // Copies the results out of guest memory, using r3 from the run just made; call it before
  // another Run overwrites them.
  native::InstanceLodCapture Capture(const PPCContext& ctx) {
    native::InstanceLodCapture capture;
    uint32_t buckets[5];
    for (uint32_t i = 0; i < 5; ++i) buckets[i] = kBuckets + 0x10000 * i;
    EXPECT_TRUE(native::CaptureInstanceLodResult(base_, kObj, ctx.r3.u32, buckets, capture));
    return capture;
  }

};

TEST_F(InstanceLod, BucketsByDistanceAndSize) {
  const struct {
    const char* what;
    uint32_t buckets;
    std::array<float, 3> at;
    uint32_t level;
  } cases[] = {
      {"one bucket takes every visible instance", 1, {5, 5, 5}, 0},
      {"exactly at d0 is near", 2, {2, 0, 0}, 0},
      {"just beyond d0", 2, {2.001f, 0, 0}, 1},
      {"at the view position the size test does not pick 2", 3, {0, 0, 0}, 0},
      {"between d0 and d1, large enough", 3, {3, 0, 0}, 1},
      {"beyond d1", 3, {7, 0, 0}, 2},
  };
  for (const auto& c : cases) {
    for (RewriteMode mode : {RewriteMode::kNative, RewriteMode::kOriginal}) {
      Instances({c.at}, c.buckets, 0);
      const PPCContext ctx = Run(mode);
      for (uint32_t b = 0; b < c.buckets; ++b) {
        // Exactly one bucket counter may be 1, which also shows that the counters start again from
        // zero on each run.
        EXPECT_EQ(Get32(kObj + 0xD8 + 4 * b), b == c.level ? 1u : 0u) << c.what << " bucket " << b;
      }
      EXPECT_EQ(Get32(kObj + 0x30), 1u) << c.what;
      // A format 0 entry is the instance's whole 64-byte matrix, copied unchanged.
      EXPECT_EQ(std::memcmp(base_ + kBuckets + 0x10000 * c.level, base_ + kMatrices, 64), 0) << c.what;
      // With several buckets r3 ends as the level of the last instance placed; with one bucket it
      // is not checked here.
      if (c.buckets > 1) EXPECT_EQ(ctx.r3.u64, c.level) << c.what;
    }
  }
  // The size test: far beyond d0 but closer than d1, with a radius that looks smaller than d2 from there.
  PutF(kModel + 0x34, 0.1f);
  // Distance 5 is inside d1 = 6, so only the size test can choose level 2: 0.1 / 5 = 0.02, below
  // 0.05.
  Instances({{5, 0, 0}}, 3, 0);
  Run(RewriteMode::kNative);
  EXPECT_EQ(Get32(kObj + 0xD8 + 8), 1u) << "0.1 / 5 < 0.05";
}

TEST_F(InstanceLod, ShortEntriesCarryRowThreeTheDistanceAndTheRecord) {
  PutF(native::kGameFloatC0, -0.25f);  // c0 as the fourth word of a one-bucket entry
  for (uint32_t buckets : {1u, 2u}) {
    Instances({{1, 1, 1}, {40, 0, 0}, {0.5f, 0, 0}}, buckets, 2);
    Run(RewriteMode::kNative);
    EXPECT_EQ(Get32(kObj + 0xD8), 2u) << "the instance at x = 40 is outside";
    const uint32_t entry = kBuckets;
    EXPECT_EQ(Get32(entry), std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(Get32(entry + 8), std::bit_cast<uint32_t>(1.0f));
    // The 3.0 is 1 + 1 + 1, the squared distance of (1, 1, 1) from the view, not its root.
    EXPECT_EQ(Get32(entry + 12), std::bit_cast<uint32_t>(buckets == 1 ? -0.25f : 3.0f)) << "c0, or t";
    // Entries are 32 bytes: row three with its fourth word replaced, then the 16-byte record.
    // Instance 1 is culled, so the second entry belongs to instance 2.
    EXPECT_EQ(Get32(entry + 32 + 16), std::bit_cast<uint32_t>(2.0f)) << "the record of instance 2";
    EXPECT_EQ(Get32(kObj + 0xEC), kBuckets) << "the bucket addresses are the game's, unchanged";
  }
}

TEST_F(InstanceLod, LightLoopStopsAtTheFirstFailureAndHighLightsSetOnlyFlags) {
  Fakes fakes;
  fakes.failing_light = 5;
  Fake(fakes);
  Put32(kOwner + 0x2D0, 10);
  Instances({{0, 0, 0}}, 1, 0);
  for (RewriteMode mode : {RewriteMode::kNative, RewriteMode::kOriginal}) {
    fakes.asked.clear();
    const PPCContext ctx = Run(mode);
    // Lights are asked from the highest index down, and nothing below the failing light 5 is
    // asked.
    EXPECT_EQ(fakes.asked, (std::vector<uint32_t>{9, 8, 7, 6, 5}));
    EXPECT_EQ(base_[kLightBytes], 0xC0) << "lights 7 and 6; 8 and 9 have no bit in a byte";
    // Bit 0 means visible and light k sets bit k + 1, so light 9 sets 2 << 9. Unlike the light
    // byte, the flags have room for lights 8 and 9.
    EXPECT_EQ(Get32(kObj + 0x30), 1u | 2u << 9 | 2u << 8 | 2u << 7 | 2u << 6);
    EXPECT_EQ(ctx.r3.u64, 0u) << "the stopped light loop's result";
  }
  // A light mask from the table: with a selector and index 3, only lights 1 and 4 are asked.
  Put32(0x829701A8, 1);
  Put32(kObj + 0x40, 3);
  // 0x12 has bits 1 and 4 set.
  Put32(0x8296FEB0 + 60, 0x12);
  fakes.asked.clear();
  Run(RewriteMode::kNative);
  EXPECT_EQ(fakes.asked, (std::vector<uint32_t>{4, 1}));
}

TEST_F(InstanceLod, OutsideInstancesGetTheirLightByteAndNoEntry) {
  Put32(kOwner + 0x2D0, 1);
  Fakes fakes;
  Fake(fakes);
  seam::SetFrustumCullMode(RewriteMode::kNative);  // the real frustum test
  Instances({{30, 0, 0}}, 2, 0);
  // A stale value with bit 0 already set: ending at exactly 1 shows that the byte is replaced, not
  // merged with its old bits.
  base_[kLightBytes] = 0x55;
  Run(RewriteMode::kNative);
  EXPECT_EQ(Get32(kObj + 0xD8), 0u);
  EXPECT_EQ(Get32(kObj + 0xDC), 0u);
  EXPECT_EQ(base_[kLightBytes], 1) << "light 0 reached it";
  EXPECT_EQ(Get32(kObj + 0x30), 2u) << "not visible, light 0";
}

TEST_F(InstanceLod, NoInstancesAndDeclinedBucketCounts) {
  Instances({}, 2, 0);
  base_[kLightBytes] = 0x77;
  // Filled beforehand so that a cleared flags word differs from an untouched one. With no
  // instances the flags are still written, but the light byte is not.
  Put32(kObj + 0x30, 0xFFFFFFFF);
  for (RewriteMode mode : {RewriteMode::kNative, RewriteMode::kOriginal}) {
    const PPCContext ctx = Run(mode);
    EXPECT_EQ(Get32(kObj + 0x30), 0u);
    EXPECT_EQ(base_[kLightBytes], 0x77);
    EXPECT_EQ(ctx.r3.u64, kView + 0x70);
  }
  // Static so that the lambda can count without a capture; set to zero separately because a static
  // keeps its value if the test is repeated.
  static int game_calls;
  game_calls = 0;
  seam::SetInstanceLodGameCode([](PPCContext&, uint8_t*) { ++game_calls; });
  const uint64_t calls = native::InstanceLodCounters().calls.load();
  // The object has five bucket slots, so 0 and 6 lie just outside the accepted 1 to 5. Two counts
  // in two modes make the four calls expected below.
  for (uint32_t buckets : {0u, 6u}) {
    Instances({{0, 0, 0}}, buckets, 0);
    Run(RewriteMode::kNative);
    Run(RewriteMode::kCompare);
  }
  EXPECT_EQ(game_calls, 4) << "declined: the game's code runs instead";
  EXPECT_EQ(native::InstanceLodCounters().calls.load(), calls) << "nothing compared";
}

// Random instance sets over the real frustum and light tests (all three in compare mode too): the rewrite leaves
// what the game's code leaves, and compare mode finds no difference.
TEST_F(InstanceLod, CompareModeAgreesOnRandomInstanceSets) {
  std::mt19937 random(7041);
  // The range passes the planes at 10, so sets mix visible and culled instances.
  std::uniform_real_distribution<float> coordinate(-12.0f, 12.0f);
  // A light owner with identity light space whose lights reach some of the instances.
  PutV(kOwner + 0x120, 0.1f, 0, 0, 0.5f);
  PutV(kOwner + 0x130, 0, 0.1f, 0, 0.5f);
  PutV(kOwner + 0x140, 0, 0, 0.1f, 0.5f);
  for (uint32_t j = 0; j < 12; ++j) PutV(kOwner + 0x150 + 16 * j, 0.01f, 0, 0, 1);
  // Twelve entries run from 0x240 to 0x2FF and cover the three vectors at 0x290 to 0x2BF and the
  // light count at 0x2D0. The vectors must therefore be written after this loop, and the count is
  // set again in each round.
  for (uint32_t k = 0; k < 12; ++k) PutV(kOwner + 0x240 + 16 * k, 0.3f * coordinate(random), 0.3f * coordinate(random), 0, 4);
  PutV(kOwner + 0x290, 0, 0, 1, 0);
  PutV(kOwner + 0x2A0, 1, 0, 0, 0);
  PutV(kOwner + 0x2B0, 0, 1, 0, 0);
  // Other tests in this program break rewrites on purpose, so only this test's own mismatches count.
  const uint64_t before = native::InstanceLodCounters().mismatches.load();
  const uint64_t frustum_before = native::FrustumCullCounters().mismatches.load();
  const uint64_t light_before = native::LightTestCounter().mismatches.load();
  uint64_t visible = 0, lit = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::array<float, 3>> at(random() % 12);
    for (auto& p : at) p = {coordinate(random), coordinate(random), coordinate(random)};
    const uint32_t buckets = 1 + random() % 5, format = random() % 2 ? 2 : 0;
    // 0 to 11 lights, within the twelve entries filled above.
    Put32(kOwner + 0x2D0, random() % 12);
    Put32(0x8296FEB0, uint32_t(random()));
    Instances(at, buckets, format);
    const native::InstanceLodCapture game = Capture(Run(RewriteMode::kOriginal));
    // Writes the same inputs again, so that both sides start from equal instances.
    Instances(at, buckets, format);
    const native::InstanceLodCapture rewrite = Capture(Run(RewriteMode::kNative));
    ASSERT_EQ(game.r3, rewrite.r3) << "round " << round;
    ASSERT_EQ(game.flags, rewrite.flags) << "round " << round;
    ASSERT_EQ(game.bucket_bytes, rewrite.bucket_bytes) << "round " << round;
    ASSERT_EQ(game.light_bytes, rewrite.light_bytes) << "round " << round;
    // Counts rounds, not instances: flags gather the whole set, with bit 0 for visible and the
    // higher bits for lights.
    visible += game.flags & 1;
    lit += (game.flags >> 1) != 0;
    seam::SetFrustumCullMode(RewriteMode::kCompare);
    seam::SetLightTestMode(RewriteMode::kCompare);
    Instances(at, buckets, format);
    const native::InstanceLodCapture compared = Capture(Run(RewriteMode::kCompare));
    // Back to native for the two separate runs of the next round.
    seam::SetFrustumCullMode(RewriteMode::kNative);
    seam::SetLightTestMode(RewriteMode::kNative);
    ASSERT_EQ(compared.bucket_bytes, game.bucket_bytes) << "the game's results stand";
  }
  EXPECT_EQ(native::InstanceLodCounters().mismatches.load(), before);
  EXPECT_EQ(native::FrustumCullCounters().mismatches.load(), frustum_before);
  EXPECT_EQ(native::LightTestCounter().mismatches.load(), light_before);
  // Without these floors the two sides could agree merely because nothing was ever visible or lit.
  EXPECT_GT(visible, 50u);
  EXPECT_GT(lit, 10u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(InstanceLod, CompareModeReportsAGameCodeThatDiffers) {
  seam::SetInstanceLodGameCode([](PPCContext& ctx, uint8_t* base) {
    // Read before the call, since the game's code leaves its result in r3.
    const uint32_t obj = ctx.r3.u32;
    sub_823055A8_original(ctx, base);
    ppc_store_u32(base, obj + 0x30, ppc_load_u32(base, obj + 0x30) | 0x80000000u);
  });
  Instances({{0, 0, 0}, {3, 0, 0}}, 3, 0);
  // The counter is shared by the whole program, so the expected number is one more than its
  // present value.
  const uint64_t mismatch = native::InstanceLodCounters().mismatches.load() + 1;
  Run(RewriteMode::kCompare);
  EXPECT_EQ(Get32(kObj + 0x30), 0x80000001u) << "the game's flags stand";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Pairs show the game's value first, then the rewrite's. The instances at 0 and 3 fall in levels
  // 0 and 1, giving counters 1, 1, 0 and r3 = 1; only the flags differ.
  EXPECT_EQ(lines[0], "[native instance lod] MISMATCH #" + std::to_string(mismatch) +
                          " obj=40000000 ran=true r3 1/1 flags 80000001/00000001 counters 1/1 1/1 0/0 "
                          "buckets_equal=true light_bytes_equal=true");
}

}  // namespace
