/*
 * Runs the pass at sub_82305B88 over a small guest object built by hand, and holds the native
 * rewrite to the results of the game's own code. SetUp lays out the object, its model chain, the
 * planes and the pointer tables; At places the object and resets the fields the pass changes; Run
 * picks a mode and enters the pass. Host functions installed in the guest function table act as
 * the callees and record into the Calls that g_calls points to. The rewrite's counters outlive a
 * test, so tests measure them from a starting value.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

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

PPC_EXTERN_FUNC(sub_82305B88_original);
PPC_EXTERN_FUNC(sub_82305B88);

namespace {

namespace native = aerolith::native;
namespace seam = aerolith::native::guest_rewrites_testing;
using native::RewriteMode;

// Each region must stay clear of the next: the object's fields reach past 0xDC, and the block at
// kAuxBlock must have room for the 0x740 bytes the pass asks for.
constexpr uint32_t kObj = 0x40000000, kObjTable = 0x40000800, kModel = 0x40001000, kLevel1 = 0x40001100;
constexpr uint32_t kLevel2 = 0x40001200, kDescriptor = 0x40001300, kAuxBlock = 0x40002000;
constexpr uint32_t kPlanes = 0x40110000, kOwner = 0x40120000, kStack = 0x70000000;
constexpr uint32_t kAuxTable = 0x820217A8;
constexpr uint32_t kAllocator = 0x8278D258, kSlot7 = 0x82400000, kSlot12 = 0x82400010, kSlot22 = 0x82400020;

// What the game's callees saw.
struct Calls {
  std::vector<std::string> log;
  // What Allocator hands back in r3; a test sets 0 to play a failed allocation.
  uint32_t allocation = kAuxBlock;
  // r3, r5, r6, r7 and the link register, in that order; r4 is not kept.
  uint32_t allocator_args[5] = {};
  // Raw guest bytes, so the floats are big-endian until a test swaps them.
  uint8_t sphere[16] = {};
};
// The callees are plain function pointers and can carry no state, so they find the running test's
// record here.
Calls* g_calls = nullptr;

void Allocator(PPCContext& ctx, uint8_t*) {
  g_calls->log.push_back("allocate");
  const uint32_t args[5] = {ctx.r3.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, uint32_t(ctx.lr)};
  std::memcpy(g_calls->allocator_args, args, sizeof(args));
  ctx.r3.u64 = g_calls->allocation;
}
void Slot7(PPCContext& ctx, uint8_t*) { g_calls->log.push_back("slot7 " + std::to_string(ctx.r4.u32)); }
void Slot12(PPCContext& ctx, uint8_t*) { g_calls->log.push_back("slot12 " + std::to_string(ctx.r4.u32)); }
void Slot22(PPCContext& ctx, uint8_t* base) {
  g_calls->log.push_back("slot22");
  std::memcpy(g_calls->sphere, base + ctx.r4.u32, 16);
  // A marker value: finding it in r3 after the pass shows that slot 22's result is passed on.
  ctx.r3.u64 = 0x22;
}

class ObjectLod : public native::testing_support::RewriteFixture {
 protected:
  void SetUp() override {
    RewriteFixture::SetUp();
    // An ASSERT in the base SetUp returns only from that function. Without this check the writes
    // below would go through a null base_.
    if (HasFatalFailure()) return;
    g_calls = &calls_;
    // The game's functions reached through pointers, in the guest function table.
    Install(kAllocator, Allocator);
    Install(kSlot7, Slot7);
    Install(kSlot12, Slot12);
    Install(kSlot22, Slot22);
    // A slot's offset is its index times 4: 7 gives 0x1C, 12 gives 0x30 and 22 gives 0x58.
    Put32(kAuxTable + 0x1C, kSlot7);
    Put32(kAuxTable + 0x30, kSlot12);
    Put32(kObjTable + 0x58, kSlot22);
    // This word comes back as the allocator's r5.
    Put32(0x8296D894, 0x1234);
    // Planes |x|, |y| <= 10, z <= 10.
    Put32(0x829A9390, kPlanes);
    // A point is inside when x*px + y*py + z*pz + w is not negative. For x = 30 the second plane
    // gives -30 + 10 = -20, so that object is outside.
    PutV(kPlanes, 1, 0, 0, 10);
    PutV(kPlanes + 16, -1, 0, 0, 10);
    PutV(kPlanes + 32, 0, 1, 0, 10);
    PutV(kPlanes + 48, 0, -1, 0, 10);
    PutV(kPlanes + 64, 0, 0, -1, 10);
    Put32(0x82970190, kOwner);
    Put32(kOwner + 0x2D0, 0);
    Put32(0x8296FEB0, 0xFFFFFFFF);
    // The object: model chain to its descriptor (sphere of radius 0.5 at (0, 0, 1)), world at `at`.
    Put32(kObj, kObjTable);
    // Slot 7 receives this word in r4, logged in decimal as 136.
    Put32(kObj + 8, 0x88);
    Put32(kObj + 0x58, kModel);
    Put32(kModel + 0xC, kLevel1);
    Put32(kLevel1 + 0xC, kLevel2);
    Put32(kLevel2 + 0x44, kDescriptor);
    PutV(kDescriptor + 0x28, 0, 0, 1, 0);
    // The radius is the fourth float of the vector at 0x28, so it must be written after PutV,
    // which sets it to 0.
    PutF(kDescriptor + 0x34, 0.5f);
  }
  void TearDown() override {
    g_calls = nullptr;
    RewriteFixture::TearDown();
  }
  void Install(uint32_t guest, PPCFunc* host) {
    // Every 4-byte guest instruction has an 8-byte host pointer in the table, hence the factor 2:
    // kSlot12 lies 0x10 after kSlot7 in the guest and 0x20 after it in the table.
    std::memcpy(base_ + kPpcIndirectCallTable + uint64_t(guest - kPpcCodeBase) * 2, &host, sizeof(host));
  }
  // Identity axes with the translation in the fourth row, so the sphere's centre lands at (x, y, z
  // + 1). The flag words start at values the pass has to change, and the zero at 0xDC makes the
  // next pass allocate its auxiliary object again.
  void At(float x, float y, float z) {
    PutV(kObj + 0x80, 1, 0, 0, 0);
    PutV(kObj + 0x90, 0, 1, 0, 0);
    PutV(kObj + 0xA0, 0, 0, 1, 0);
    PutV(kObj + 0xB0, x, y, z, 1);
    Put32(kObj + 0x10, 0x80);
    Put32(kObj + 0x30, 0xFFFFFFFF);
    Put32(kObj + 0xDC, 0);
  }
  PPCContext Run(RewriteMode mode) {
    seam::SetObjectLodMode(mode);
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = kObj;
    ctx.lr = 0x82301234;
    ppc_adopt_thread_control_word(ctx);
    sub_82305B88(ctx, base_);
    // The pass must give back the stack pointer and link register it was entered with, in every
    // mode.
    EXPECT_EQ(ctx.r1.u64, kStack);
    EXPECT_EQ(ctx.lr, 0x82301234u);
    return ctx;
  }

  Calls calls_;
};

TEST_F(ObjectLod, HiddenBitLightFlagsAndTheObjectsCalls) {
  const struct {
    float x;
    bool hidden;
  } cases[] = {{2, false}, {30, true}};
  for (const auto& c : cases) {
    for (RewriteMode mode : {RewriteMode::kNative, RewriteMode::kOriginal}) {
      calls_.log.clear();
      At(c.x, 0, 0);
      const PPCContext ctx = Run(mode);
      // Starting from 0x80, a visible object loses that bit and a hidden one keeps it; both gain
      // 0x200.
      EXPECT_EQ(Get32(kObj + 0x10), c.hidden ? 0x280u : 0x200u) << c.x;
      EXPECT_EQ(Get32(kObj + 0x30), c.hidden ? 0u : 1u) << c.x;
      EXPECT_EQ(ctx.r3.u64, 0x22u) << "what slot 22 left";
      EXPECT_EQ(calls_.log, (std::vector<std::string>{"allocate", "slot7 136", "slot12 " + std::to_string(kObj + 0x80),
                                                      "slot22"}));
      // The first use made the auxiliary object; slot 22 got the world sphere with w = c1.
      EXPECT_EQ(Get32(kObj + 0xDC), kAuxBlock);
      EXPECT_EQ(Get32(kAuxBlock), kAuxTable);
      EXPECT_EQ(Get32(kAuxBlock + 8), 0u);
      const uint32_t expected_args[5] = {0x740, 0x1234, 2, 16, 0x82305BF8};
      EXPECT_EQ(std::memcmp(calls_.allocator_args, expected_args, sizeof(expected_args)), 0);
      float sphere[4];
      for (int i = 0; i < 4; ++i) sphere[i] = std::bit_cast<float>(__builtin_bswap32(reinterpret_cast<uint32_t*>(calls_.sphere)[i]));
      EXPECT_EQ(sphere[0], c.x);
      EXPECT_EQ(sphere[2], 1.0f);
      EXPECT_EQ(sphere[3], 1.0f);
      EXPECT_EQ(GetF(0x82970360 + 8), 1.0f) << "the static of four c1";
    }
  }
}

// The allocator giving no block: the pass would write guest words 4 and 8 and call through the word at 0; the
// rewrite stops instead and says so.
TEST_F(ObjectLod, AnAllocatorThatGivesNoBlockStopsThePass) {
  calls_.allocation = 0;
  At(2, 0, 0);
  Put32(4, 0x44444444);
  Put32(8, 0x88888888);
  Run(RewriteMode::kNative);
  EXPECT_EQ(Get32(4), 0x44444444u);
  EXPECT_EQ(Get32(8), 0x88888888u);
  EXPECT_EQ(Get32(kObj + 0xDC), 0u);
  EXPECT_EQ(Get32(kObj + 0x10), 0x80u) << "nothing of the object changed";
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"allocate"}));
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "[native object lod] allocator returned 0 for obj=40000000; pass stopped");
}

TEST_F(ObjectLod, AModelChainThatEndsEarlyLeavesTheObject) {
  // Cuts the chain one link before the descriptor. The empty log shows that the pass stops before
  // it even allocates.
  Put32(kLevel1 + 0xC, 0);
  At(2, 0, 0);
  Run(RewriteMode::kNative);
  EXPECT_TRUE(calls_.log.empty());
  EXPECT_EQ(Get32(kObj + 0x10), 0x80u);
}

// Random objects and lights, the frustum and light tests in their own modes: the shadow agrees with the game's
// code, and a game's code that differs is reported.
TEST_F(ObjectLod, CompareModeAgreesOnRandomObjectsAndReportsADifference) {
  // The fixed seed makes a failing round repeatable. Coordinates reach 12 while the planes stand
  // at 10, so both visible and hidden objects turn up.
  std::mt19937 random(99);
  std::uniform_real_distribution<float> coordinate(-12.0f, 12.0f), small(-0.3f, 0.3f);
  PutV(kOwner + 0x120, 0.1f, 0, 0, 0.5f);
  PutV(kOwner + 0x130, 0, 0.1f, 0, 0.5f);
  PutV(kOwner + 0x140, 0, 0, 0.1f, 0.5f);
  for (uint32_t j = 0; j < 8; ++j) PutV(kOwner + 0x150 + 16 * j, 0.01f, 0, 0, 1);
  for (uint32_t k = 0; k < 8; ++k) PutV(kOwner + 0x240 + 16 * k, 0.3f * coordinate(random), 0.3f * coordinate(random), 0, 4);
  // These three must follow the loop above: its entries 5, 6 and 7 fall on 0x290, 0x2A0 and 0x2B0
  // and are replaced here.
  PutV(kOwner + 0x290, 0, 0, 1, 0);
  PutV(kOwner + 0x2A0, 1, 0, 0, 0);
  PutV(kOwner + 0x2B0, 0, 1, 0, 0);
  const uint64_t before = native::ObjectLodCounters().mismatches.load();
  const uint64_t calls = native::ObjectLodCounters().calls.load();
  int hidden = 0, lit = 0;
  for (int round = 0; round < 200; ++round) {
    At(coordinate(random), coordinate(random), coordinate(random));
    PutV(kObj + 0x80, 1 + small(random), small(random), small(random), 0);
    PutV(kObj + 0x90, small(random), 1 + small(random), small(random), 0);
    Put32(kOwner + 0x2D0, random() % 8);
    Put32(0x8296FEB0, uint32_t(random()));
    seam::SetFrustumCullMode(RewriteMode(random() % 3));
    seam::SetLightTestMode(RewriteMode(random() % 3));
    // The native pass and the game's leave the same object and hand slot 22 the same sphere.
    uint32_t left[2][2];
    uint8_t sphere[2][16];
    for (int side = 0; side < 2; ++side) {
      // The first side has already rewritten this word, so it is reset to give both sides the same
      // start.
      Put32(kObj + 0x10, 0x80);
      Run(side ? RewriteMode::kOriginal : RewriteMode::kNative);
      left[side][0] = Get32(kObj + 0x10);
      left[side][1] = Get32(kObj + 0x30);
      std::memcpy(sphere[side], calls_.sphere, 16);
    }
    ASSERT_EQ(left[0][0], left[1][0]) << "round " << round;
    ASSERT_EQ(left[0][1], left[1][1]) << "round " << round;
    ASSERT_EQ(std::memcmp(sphere[0], sphere[1], 16), 0) << "round " << round;
    Run(RewriteMode::kCompare);
    hidden += (Get32(kObj + 0x10) & 0x80) != 0;
    lit += Get32(kObj + 0x30) >= 2;
  }
  EXPECT_EQ(native::ObjectLodCounters().mismatches.load(), before);
  // Only the one compare run of each round counts as a call; the native and original runs do not.
  EXPECT_EQ(native::ObjectLodCounters().calls.load(), calls + 200);
  // These two bounds keep the agreement from being empty: enough rounds must have hidden the
  // object or raised its light word above the plain visible value of 1.
  EXPECT_GT(hidden, 20);
  EXPECT_GT(lit, 10);
  EXPECT_TRUE(Lines().empty());

  seam::SetObjectLodGameCode([](PPCContext& ctx, uint8_t* base) {
    // Taken before the call, because r3 holds slot 22's result afterwards.
    const uint32_t obj = ctx.r3.u32;
    sub_82305B88_original(ctx, base);
    ppc_store_u32(base, obj + 0x30, 6);
  });
  At(2, 0, 0);
  Put32(kOwner + 0x2D0, 0);
  Run(RewriteMode::kCompare);
  ASSERT_EQ(Lines().size(), 1u);
  // The game's value comes first: 6 from the altered code, then the rewrite's 1 for a visible
  // object with no lights. The other two comparisons still hold.
  EXPECT_EQ(Lines()[0], "[native object lod] MISMATCH #" + std::to_string(before + 1) +
                            " obj=40000000 vectors_equal=true flags 00000006/00000001 hidden_bit_equal=true");
}

TEST_F(ObjectLod, TheTotalsLineComesOnTheIntervalsCall) {
  At(30, 0, 0);  // hidden, so the counter of hidden objects moves
  // With the auxiliary object already in place, the pass has no need to allocate.
  Put32(kObj + 0xDC, kAuxBlock);
  Put32(kAuxBlock, kAuxTable);
  seam::SetObjectLodGameCode([](PPCContext& ctx, uint8_t* base) {
    // The game's results of an outside object, without its calls.
    ppc_store_u32(base, ctx.r3.u32 + 0x30, 0);
    ppc_store_u32(base, ctx.r3.u32 + 0x10, 0x280);
    native::ObjectSphereToWorld(ctx, base, ctx.r3.u32, kDescriptor, ctx.r1.u32 - 0x100,
                                _mm_set1_ps(1.0f));
  });
  auto& counters = native::ObjectLodCounters();
  Run(RewriteMode::kCompare);
  // Runs up to the next multiple of 65536: a count of 201 leaves 65335 runs, and a count already
  // on a multiple leaves a full 65536.
  for (uint64_t n = 65536 - counters.calls.load() % 65536; n > 0; --n) Run(RewriteMode::kCompare);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(counters.calls.load() % 65536, 0u);
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test that leaves the hidden count open.
  EXPECT_EQ(lines.back().rfind("[native object lod] shadow calls=" + std::to_string(counters.calls.load()) +
                                   " mismatches=" + std::to_string(counters.mismatches.load()) + " hidden=",
                               0),
            0u)
      << lines.back();
}

}  // namespace
