#include "native_renderer/rewrites/native_record_bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

PPC_EXTERN_FUNC(sub_826092B8_original);

namespace {

namespace native = aerolith::native;
using native::RewriteMode;

TEST(RewriteMode, ReadAsTheCLibraryReadsANumber) {
  const struct {
    const char* text;
    RewriteMode mode;
  } cases[] = {
      {nullptr, RewriteMode::kNative}, {"", RewriteMode::kNative},      {"1", RewriteMode::kNative},
      {"3", RewriteMode::kNative},     {"-1", RewriteMode::kNative},    {"7", RewriteMode::kNative},
      {"99", RewriteMode::kNative},    {"0", RewriteMode::kOriginal},   {"abc", RewriteMode::kOriginal},
      {"x2", RewriteMode::kOriginal},  {"2", RewriteMode::kCompare},    {" 2", RewriteMode::kCompare},
      {"2abc", RewriteMode::kCompare},
  };
  for (const auto& c : cases) EXPECT_EQ(native::ParseRewriteMode(c.text), c.mode) << (c.text ? c.text : "(unset)");
}

TEST(RewriteMode, TheFirstTwentyMismatchesAreLoggedAndTotalsComeOnTheIntervalsCall) {
  native::RewriteCounters counters;
  std::vector<uint64_t> logged, totals;
  for (int i = 1; i <= 65536; ++i) {
    const auto outcome = native::CountComparedCall(counters, i > 100, 65536);
    if (outcome.log_mismatch) logged.push_back(outcome.mismatch);
    if (outcome.totals_due) totals.push_back(outcome.call);
  }
  ASSERT_EQ(logged.size(), 20u);
  EXPECT_EQ(logged.front(), 1u);
  EXPECT_EQ(logged.back(), 20u);
  EXPECT_EQ(counters.mismatches.load(), 100u) << "calls after the hundredth were equal";
  EXPECT_EQ(totals, std::vector<uint64_t>{65536});
}

class RecordBits : public ::testing::Test {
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
    native::record_bits_testing::SetMode(RewriteMode::kNative);
    native::record_bits_testing::SetGameCode(nullptr);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }
  void Put16(uint32_t a, uint16_t v) { ppc_store_u16(base_, a, v); }
  void Put32(uint32_t a, uint32_t v) { ppc_store_u32(base_, a, v); }
  uint32_t Get32(uint32_t a) { return ppc_load_u32(base_, a); }
  // A fixed record (12 bytes) at x.
  void Fixed(uint32_t x, uint16_t id, uint32_t value) {
    Put16(x, id);
    Put16(x + 2, 0);
    Put32(x + 8, value);
  }
  // A variable record at x whose data begins length bytes after its header; the next record is skip bytes later.
  void Variable(uint32_t x, uint16_t id, uint16_t length, uint16_t skip) {
    Put16(x, id);
    Put16(x + 2, skip);
    Put16(x + 4, length);
  }
  PPCContext Run(uint32_t first, RewriteMode mode) {
    native::record_bits_testing::SetMode(mode);
    PPCContext ctx{};
    ctx.r3.u64 = first;
    ctx.r5.u64 = 0x55555555;
    ctx.r9.u64 = 0x99999999;
    native::RunRecordBits(ctx, base_);
    return ctx;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

TEST_F(RecordBits, EdgeCasesOfTheWalk) {
  // One variable record of id 40, then a zero id: bit 8 of the second bitset word, slot word 40 = its data address.
  Variable(0x40000000, 40, 6, 4);
  Put16(0x40000000 + 8 + 6 + 4, 0);
  PPCContext ctx = Run(0x40000000, RewriteMode::kNative);
  EXPECT_EQ(Get32(0x82998A04), 1u << 8);
  EXPECT_EQ(Get32(0x82998BA0), 0x40000000u + 8 + 6);
  EXPECT_EQ(ctx.r11.u64, 0x40000012u) << "the terminating record";
  EXPECT_EQ(ctx.r3.u64, 0x4000001Au);
  EXPECT_EQ(ctx.r9.u64, 160u) << "4h for a variable record";
  EXPECT_EQ(ctx.r5.u64, 0u) << "the bitset word before the bit";
  EXPECT_EQ(ctx.r6.u64, 1u);
  EXPECT_EQ(ctx.r7.u64, native::kRecordBitset);
  EXPECT_EQ(ctx.r8.u64, native::kRecordSlots);
  EXPECT_EQ(ctx.r10.u64, 0u);
  EXPECT_TRUE(ctx.cr6.eq && !ctx.cr6.lt && !ctx.cr6.gt);

  // A first record with id 0 is processed; a fixed record copies its value word and returns it in r9.
  Fixed(0x40001000, 0, 0xCAFEF00D);
  Put16(0x4000100C, 0);
  ctx = Run(0x40001000, RewriteMode::kNative);
  EXPECT_EQ(Get32(0x82998A00) & 1u, 1u);
  EXPECT_EQ(Get32(0x82998B00), 0xCAFEF00Du);
  EXPECT_EQ(ctx.r9.u64, 0xCAFEF00Du);

  // A chain whose next pointer is 0x7EFFFFF8 stops before reading it and says so.
  Variable(0x7EFFFF00, 3, 0xF0 - 8, 0);
  Put16(0x7EFFFF00 + 2, 8);  // skip 8: next = 0x7EFFFF00 + 8 + 0xE8 + 8 = 0x7EFFFFF8
  ctx = Run(0x7EFFFF00, RewriteMode::kNative);
  EXPECT_EQ(ctx.r11.u64, 0x7EFFFFF8u);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "[native record bits] record pointer 7EFFFFF8 in the GPU window; walk stopped");
}

TEST_F(RecordBits, AFirstRecordInTheGpuWindowIsLeftToTheGamesCode) {
  int game_calls = 0;
  static int* calls = nullptr;
  calls = &game_calls;
  native::record_bits_testing::SetGameCode([](PPCContext& ctx, uint8_t*) { ++*calls; });
  Run(0x7F000010, RewriteMode::kNative);
  EXPECT_EQ(game_calls, 1);
}

// Random chains: the rewrite and the game's code leave the same tables and registers, and compare mode finds no
// difference over them.
TEST_F(RecordBits, NativeAndTheGamesCodeAgreeOnRandomChains) {
  std::mt19937 random(20261231);
  for (int chain = 0; chain < 200; ++chain) {
    const uint32_t first = 0x40000000 + 0x10000 * (chain % 16);
    uint32_t x = first;
    const int records = 1 + int(random() % 12);
    for (int r = 0; r < records; ++r) {
      const uint16_t id = uint16_t(1 + random() % 255);
      if (random() % 2) {
        Fixed(x, id, uint32_t(random()));
        x += 12;
      } else {
        const uint16_t length = uint16_t(random() % 40), skip = uint16_t(2 + 2 * (random() % 20));
        Variable(x, id, length, skip);
        x += 8 + length + skip;
      }
    }
    Put16(x, 0);
    // The game's code on a copy of the tables, then the rewrite on the same starting tables.
    std::vector<uint8_t> tables(0x500);
    std::memcpy(tables.data(), base_ + 0x82998A00, tables.size());
    const PPCContext game = Run(first, RewriteMode::kOriginal);
    std::vector<uint8_t> after_game(tables.size());
    std::memcpy(after_game.data(), base_ + 0x82998A00, tables.size());
    std::memcpy(base_ + 0x82998A00, tables.data(), tables.size());
    const PPCContext rewrite = Run(first, RewriteMode::kNative);
    ASSERT_EQ(std::memcmp(after_game.data(), base_ + 0x82998A00, tables.size()), 0) << "chain " << chain;
    for (unsigned r : {3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
      ASSERT_EQ(const_cast<PPCContext&>(game).gpr(r).u32, const_cast<PPCContext&>(rewrite).gpr(r).u32)
          << "chain " << chain << " r" << r;
    }
    ASSERT_EQ(game.cr6.eq, rewrite.cr6.eq);
    Run(first, RewriteMode::kCompare);
  }
  EXPECT_EQ(native::RecordBitsCounters().mismatches.load(), 0u);
  EXPECT_GE(native::RecordBitsCounters().calls.load(), 200u);
}

// A game's code that differs from the rewrite (here: a walk that forgets the slot table) is what compare mode
// exists to catch: it is counted and logged with both sides' registers, and the game's results stand.
TEST_F(RecordBits, CompareModeCatchesAGameCodeThatDiffers) {
  native::record_bits_testing::SetGameCode([](PPCContext& ctx, uint8_t* base) {
    const uint32_t slot = native::kRecordSlots + 4 * ppc_load_u16(base, ctx.r3.u32);
    const uint32_t kept = ppc_load_u32(base, slot);
    sub_826092B8_original(ctx, base);
    ppc_store_u32(base, slot, kept);
  });
  Fixed(0x40002000, 7, 0x12345678);
  Put16(0x4000200C, 0);
  const uint64_t before = native::RecordBitsCounters().mismatches.load();
  PPCContext ctx = Run(0x40002000, RewriteMode::kCompare);
  EXPECT_EQ(native::RecordBitsCounters().mismatches.load(), before + 1);
  EXPECT_EQ(ctx.r3.u64, 0x40002014u) << "the game's registers stand";
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[native record bits] MISMATCH #" + std::to_string(before + 1) +
                              " list=40002000 r3 40002014/40002014 r9 12345678/12345678 r11 4000200C/4000200C words=2");
}

}  // namespace
