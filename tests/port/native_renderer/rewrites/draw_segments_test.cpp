#include "native_renderer/rewrites/native_draw_segments.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"

PPC_EXTERN_FUNC(sub_822F5290_original);

namespace {

namespace native = aerolith::native;
using native::DrawSegmentLog;
using native::RewriteMode;

constexpr uint32_t kObj = 0x40000000, kList = 0x40001000, kTable = 0x40002000, kArrays = 0x40003000;
constexpr uint32_t kStack = 0x40100000;

class DrawSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    native::draw_segments_testing::SetMode(RewriteMode::kNative);
    native::draw_segments_testing::SetGameCode(nullptr);
  }
  void Put8(uint32_t a, uint8_t v) { ppc_store_u8(base_, a, v); }
  void Put16(uint32_t a, uint16_t v) { ppc_store_u16(base_, a, v); }
  void Put32(uint32_t a, uint32_t v) { ppc_store_u32(base_, a, v); }

  // A mesh of n passes (enabled as the mask says), a list of b segments and, when count is not 0, a segment table
  // of count segments per pass whose offsets pick indexes (i * 7 + j * 3) % b.
  void Mesh(uint32_t n, uint32_t enabled_mask, uint32_t b, uint32_t count, uint8_t first_draw) {
    Put32(kObj + 0xD4, n);
    Put32(kObj + 0xE8, 0xE8E8E8E8);
    Put32(kObj + 0xF8, kArrays + 0x800);
    for (uint32_t i = 0; i < 4; ++i) {
      Put32(kObj + 0xA0 + 12 * i, 0xA0000000 + i);
      Put32(kObj + 0xD8 + 4 * i, (enabled_mask >> i) & 1 ? 0xFFFF : 0);
    }
    Put8(kList + 0x6C, 1);
    Put32(kList + 8, b);
    Put32(kList + 0xC, kArrays);
    for (uint32_t k = 0; k < 64; ++k) {
      Put32(kArrays + 4 * k, 0x51000000 + k);          // W: what r3 receives
      Put32(kArrays + 0x800 + 4 * k, 0x52000000 + k);  // obj + 0xF8's array: what r4 receives
    }
    Put16(kTable + 0xA, uint16_t(count));
    Put32(kTable + 0xC, kTable + 0x100);
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t j = 0; j < count; ++j) {
        const uint16_t offset = uint16_t(0x40 + 2 * (i * count + j));
        Put16(kTable + 0x100 + 2 * (j + i * count), offset);
        Put16(kTable + offset, uint16_t((i * 7 + j * 3) % (b ? b : 1)));
      }
    }
    Put8(native::kFirstDrawFlag, first_draw);
  }
  PPCContext Args(uint32_t selector, bool with_table) {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = kObj;
    ctx.r4.u64 = selector;
    ctx.r5.u64 = kList;
    ctx.r6.u64 = with_table ? kTable : 0;
    ctx.lr = 0x82300000;
    return ctx;
  }
  DrawSegmentLog Shadow(uint32_t selector, bool with_table) {
    DrawSegmentLog log;
    native::RecordDrawSegments(Args(selector, with_table), base_, log);
    return log;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

TEST_F(DrawSegments, EdgeCasesOfTheWalk) {
  // n = 0: no call; the native walk writes only its frame word below r1.
  Mesh(0, 0xF, 4, 2, 0);
  EXPECT_TRUE(Shadow(3, true).empty());
  native::draw_segments_testing::SetMode(RewriteMode::kNative);
  PPCContext ctx = Args(3, true);
  native::RunDrawSegments(ctx, base_);
  EXPECT_EQ(ppc_load_u32(base_, kStack - 0x110), kStack);
  EXPECT_EQ(ctx.r1.u64, kStack);
  EXPECT_EQ(ctx.r12.u64, 0x82300000u);

  // Selector 2 draws only pass 2; 3 draws every enabled pass.
  Mesh(4, 0xF, 4, 2, 0);
  DrawSegmentLog only2 = Shadow(2, true);
  ASSERT_EQ(only2.size(), 2u);
  for (const auto& c : only2) EXPECT_EQ(c.r5, kObj + 0xD8 + 8);
  EXPECT_EQ(Shadow(3, true).size(), 8u);
  Mesh(4, 0xB, 4, 2, 0);  // pass 2 disabled
  EXPECT_EQ(Shadow(3, true).size(), 6u);

  // A first draw: the first emitting pass passes r10 = 1 and r9 = 0; later passes r10 = 0 and r9 = 1.
  Mesh(3, 0x7, 4, 2, 1);
  DrawSegmentLog first = Shadow(3, true);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].r10, 1u);
  EXPECT_EQ(first[0].r9, 0u);
  EXPECT_EQ(first[0].stack_57, 1u);
  EXPECT_EQ(first[2].r10, 0u);
  EXPECT_EQ(first[2].r9, 1u);
  EXPECT_EQ(first[2].stack_57, 0u);

  // Pass 1 of the table path takes r4 from pass 0's entry and r3 from its own.
  Mesh(2, 0x3, 16, 2, 0);
  DrawSegmentLog table = Shadow(3, true);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[2].r3, 0x51000000u + (1 * 7 + 0) % 16);
  EXPECT_EQ(table[2].r4, 0x52000000u + (0 * 7 + 0) % 16);
  EXPECT_EQ(table[2].link, native::kTableCallSite);

  // The list path passes the same r5 and r6 in every pass.
  Mesh(3, 0x7, 3, 0, 0);
  DrawSegmentLog list = Shadow(3, false);
  ASSERT_EQ(list.size(), 9u);
  for (const auto& c : list) {
    EXPECT_EQ(c.r5, kObj + 0xD8);
    EXPECT_EQ(c.r6, kObj + 0xEC);
    EXPECT_EQ(c.link, native::kListCallSite);
  }
}

// The native walk makes, and the game's code makes, the calls the shadow walk records, on random meshes; compare
// mode finds no difference.
TEST_F(DrawSegments, NativeShadowAndTheGamesCodeMakeTheSameCalls) {
  std::mt19937 random(31122026);
  for (int round = 0; round < 100; ++round) {
    const bool with_table = random() % 2;
    const uint32_t selector = random() % 2 ? 3 : random() % 4;
    Mesh(random() % 5, random() % 16, random() % 9, random() % 5, uint8_t(random() % 2));
    const uint8_t first_draw = ppc_load_u8(base_, native::kFirstDrawFlag);
    DrawSegmentLog shadow = Shadow(selector, with_table);
    native::draw_segments_testing::SetMode(RewriteMode::kCompare);
    PPCContext ctx = Args(selector, with_table);
    native::RunDrawSegments(ctx, base_);
    EXPECT_EQ(ctx.r1.u64, kStack);
    EXPECT_EQ(ctx.lr, 0x82300000u);
    EXPECT_EQ(ppc_load_u8(base_, native::kFirstDrawFlag), shadow.empty() ? first_draw : 0) << round;
  }
  EXPECT_EQ(native::DrawSegmentsCounters().mismatches.load(), 0u);
  EXPECT_GE(native::DrawSegmentsCounters().calls.load(), 100u);
  EXPECT_TRUE(Lines().empty());
}

// A game's code whose calls differ from the rewrite's (here: it skips the last pass) is reported with both call
// counts and the first difference; a log that is a prefix of the other gives first_diff equal to its length.
TEST_F(DrawSegments, CompareModeReportsTheFirstDifference) {
  native::draw_segments_testing::SetGameCode([](PPCContext& ctx, uint8_t* base) {
    const uint32_t n = ppc_load_u32(base, kObj + 0xD4);
    ppc_store_u32(base, kObj + 0xD4, n - 1);
    sub_822F5290_original(ctx, base);
    ppc_store_u32(base, kObj + 0xD4, n);
  });
  Mesh(3, 0x7, 4, 2, 0);
  const uint64_t before = native::DrawSegmentsCounters().mismatches.load();
  native::draw_segments_testing::SetMode(RewriteMode::kCompare);
  PPCContext ctx = Args(3, true);
  native::RunDrawSegments(ctx, base_);
  EXPECT_EQ(native::DrawSegmentsCounters().mismatches.load(), before + 1);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(),
            "[native draw segments] MISMATCH #" + std::to_string(before + 1) + " calls 4/6 first_diff=4");
}

TEST_F(DrawSegments, GuardedArgumentsGoToTheGamesCode) {
  int game_calls = 0;
  static int* calls = nullptr;
  calls = &game_calls;
  native::draw_segments_testing::SetGameCode([](PPCContext&, uint8_t*) { ++*calls; });
  native::draw_segments_testing::SetMode(RewriteMode::kNative);
  for (int which = 0; which < 4; ++which) {
    PPCContext ctx = Args(3, true);
    if (which == 0) ctx.r1.u64 = 0xF00;
    if (which == 1) ctx.r3.u64 = 0x7F000000;
    if (which == 2) ctx.r5.u64 = 0x7F800000;
    if (which == 3) ctx.r6.u64 = 0x7FFFFFF0;
    native::RunDrawSegments(ctx, base_);
  }
  EXPECT_EQ(game_calls, 4);
}

}  // namespace
