/*
 * Tests a native copy of 16-byte constants from guest memory into a device's storage against the
 * translated game code, for two banks. Run returns false when the mode leaves the call to its
 * hook; otherwise it does the copy or, when a check on the arguments declines, runs the game code
 * it was handed and counts the reason. The counters outlive a test, so the decline checks compare
 * them before and after a call.
 */
#include "native_renderer/rewrites/native_constant_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/memory.h"

PPC_EXTERN_FUNC(sub_820F4920_original);
PPC_EXTERN_FUNC(sub_820F4A30_original);

namespace {

namespace cc = aerolith::native::constant_copy;
using aerolith::native::RewriteMode;

constexpr uint32_t kDevice = 0x40010000, kStack = 0x40100000, kSource = 0x40200000;

class NativeConstantCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    // 13 is odd, so each run of 256 bytes holds all 256 values and neighbours differ; a copy
    // shifted by a byte is therefore visible.
    for (uint32_t i = 0; i < 0x3000; ++i) base_[kSource + i] = uint8_t(i * 13 + 7);
  }
  void TearDown() override { cc::testing::SetMode(RewriteMode::kNative); }
  PPCContext Args(uint32_t dev, uint32_t start, uint32_t src, uint32_t count, uint64_t bits) {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = dev;
    ctx.r4.u64 = start;
    ctx.r5.u64 = src;
    ctx.r6.u64 = count;
    ctx.r7.u64 = bits;
    // Each vector register gets its own fill, 0x40 for v0 up to 0x4F for v15, so one that is
    // wrongly changed or left alone stands out.
    for (int v = 0; v < 16; ++v) std::memset(&ctx.v[v], 0x40 + v, 16);
    return ctx;
  }
  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
};

TEST_F(NativeConstantCopy, ChecksDeclineInTheirOrderAndTheGamesCodeRuns) {
  cc::testing::SetMode(RewriteMode::kNative);
  struct Case {
    const char* name;
    uint32_t dev, start, src, count;
    std::atomic<uint64_t> cc::Counters::*reason;
  };
  // Some limits in numbers: 250 + 7 = 257 exceeds 256. Two constants from r1 - 48 cover 32 bytes
  // and so include r1 - 32. Two from 0x7EFFFFF0 end at 0x7F000010, 16 bytes inside the register
  // window.
  const Case cases[] = {
      {"start 250 + 7", kDevice, 250, kSource, 7, &cc::Counters::count},
      {"device not a multiple of 16", kDevice + 8, 0, kSource, 4, &cc::Counters::dev_align},
      {"device at 0xA0000000", 0xA0000000, 0, kSource, 4, &cc::Counters::dev_range},
      {"source touching the stack word at r1 - 32", kDevice, 0, kStack - 48, 2, &cc::Counters::overlap},
      {"source in the physical window with a low device", 0x30000000, 0, 0xA0001000, 2, &cc::Counters::src_range},
      // The GPU register window 0x7F000000..0x7FFFFFFF is never copied to or from.
      {"destination reaching the GPU register window", 0x7EFFF000, 143, kSource, 2, &cc::Counters::dev_range},
      {"destination inside the GPU register window", 0x7F000000, 0, kSource, 1, &cc::Counters::dev_range},
      {"source reaching into the GPU register window", kDevice, 0, 0x7EFFFFF0, 2, &cc::Counters::src_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = (cc::CopyCounters().*c.reason).load(), fallbacks = cc::CopyCounters().fallbacks.load();
    PPCContext ctx = Args(c.dev, c.start, c.src, c.count, 1);
    // True means the call was dealt with, here by the game's code that Run called itself, so the
    // caller must not run it again.
    EXPECT_TRUE(cc::Run(ctx, base_, 0, sub_820F4920_original));
    EXPECT_EQ((cc::CopyCounters().*c.reason).load(), before + 1);
    EXPECT_EQ(cc::CopyCounters().fallbacks.load(), fallbacks + 1);
    EXPECT_EQ(ctx.r11.u64, c.dev) << "the game's code ran";
  }
  const uint64_t count_declines = cc::CopyCounters().count.load();
  PPCContext ok = Args(kDevice, 250, kSource, 6, 1);
  cc::Run(ok, base_, 0, sub_820F4920_original);
  EXPECT_EQ(cc::CopyCounters().count.load(), count_declines) << "250 + 6 passes";

  cc::testing::SetMode(RewriteMode::kOriginal);
  PPCContext untouched = Args(kDevice, 0, kSource, 4, 1);
  EXPECT_FALSE(cc::Run(untouched, base_, 0, sub_820F4920_original)) << "mode 0 leaves the call to the hook";
}

TEST_F(NativeConstantCopy, ACountOfZeroStillStoresTheStackWordsAndTheDirtyBits) {
  cc::testing::SetMode(RewriteMode::kNative);
  // One dirty bit is set beforehand to show that the new ones are added to it: 0x100 | 0x0F =
  // 0x10F.
  ppc_store_u64(base_, kDevice, 0x100);
  PPCContext ctx = Args(kDevice, 3, kSource, 0, 0x0F);
  EXPECT_TRUE(cc::Run(ctx, base_, 0, sub_820F4920_original));
  EXPECT_EQ(ppc_load_u64(base_, kStack + 48), 0x0Fu);
  EXPECT_EQ(ppc_load_u32(base_, kStack - 32), kDevice);
  EXPECT_EQ(ppc_load_u64(base_, kDevice), 0x10Fu);
  EXPECT_EQ(ctx.r8.u64, 128u);
  EXPECT_EQ(ctx.r10.u64, 0x10Fu);
  EXPECT_TRUE(ctx.cr6.eq);
}

// Over random calls of both banks (counts 0 to 12, sources at every alignment): the native copy leaves the
// memory, the dirty mask and every register the Part names as the game's code does, and compare mode agrees.
TEST_F(NativeConstantCopy, NativeEqualsTheGamesCodeOnRandomCalls) {
  std::mt19937 random(4920);
  for (int round = 0; round < 300; ++round) {
    const int bank = round % 2;
    // start + count is at most 256, so no round is declined for its count: with count 12, start
    // goes up to 244.
    const uint32_t count = random() % 13, start = random() % (257 - count);
    const uint32_t src = kSource + random() % 0x1000;
    const uint64_t bits = (uint64_t(random()) << 32) | random();
    PPCFunc* game = bank == 0 ? sub_820F4920_original : sub_820F4A30_original;

    std::vector<uint8_t> snapshot(base_ + kDevice, base_ + kDevice + 0x2800);
    PPCContext expected = Args(kDevice, start, src, count, bits);
    expected.xer.ca = 0;
    game(expected, base_);
    std::vector<uint8_t> after_game(base_ + kDevice, base_ + kDevice + 0x2800);
    // Puts the device block back after the reference run, so the native copy starts from the same
    // contents and dirty mask.
    std::memcpy(base_ + kDevice, snapshot.data(), snapshot.size());

    cc::testing::SetMode(RewriteMode::kNative);
    PPCContext native = Args(kDevice, start, src, count, bits);
    native.xer.ca = 0;
    ASSERT_TRUE(cc::Run(native, base_, bank, game));
    ASSERT_EQ(std::memcmp(after_game.data(), base_ + kDevice, after_game.size()), 0) << "round " << round;
    for (unsigned r = 3; r <= 11; ++r) ASSERT_EQ(expected.gpr(r).u64, native.gpr(r).u64) << "round " << round << " r" << r;
    for (unsigned v : {0u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
      ASSERT_EQ(std::memcmp(&expected.v[v], &native.v[v], 16), 0) << "round " << round << " v" << v;
    }
    ASSERT_EQ(expected.xer.ca, native.xer.ca);
    ASSERT_EQ(expected.cr0.eq, native.cr0.eq);
    ASSERT_EQ(expected.cr6.gt, native.cr6.gt);
    ASSERT_EQ(expected.cr6.eq, native.cr6.eq);

    // The verdict is not read here but from the counters after the loop. This call starts from the
    // memory the native run left, not from the snapshot.
    cc::testing::SetMode(RewriteMode::kCompare);
    PPCContext compared = Args(kDevice, start, src, count, bits);
    cc::Run(compared, base_, bank, game);
  }
  EXPECT_EQ(cc::CopyCounters().compare.mismatches.load(), 0u);
  EXPECT_GE(cc::CopyCounters().compare.calls.load(), 300u);
}

}  // namespace
