// The record walk's rewrite against the game's instructions as the tests' translator turns their PowerPC build into
// translated code (record_walk.S): the comparison is with code that nobody here wrote in translated form.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/memory.h"
#include "native_renderer/rewrites/native_record_bits.h"

PPC_EXTERN_FUNC(sub_826092B8_original);
namespace record_walk_listing {
PPC_EXTERN_FUNC(sub_826092B8);
}

namespace {

namespace native = aerolith::native;
using native::RewriteMode;

// The bitset and the slot table, which overlap: bitset word 64 on is slot word 0 on.
constexpr uint32_t kTables = native::kRecordBitset, kTablesEnd = native::kRecordSlots + 4 * 0x10000;

class RecordWalkListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
  }
  void TearDown() override {
    native::record_bits_testing::SetMode(RewriteMode::kNative);
    native::record_bits_testing::SetGameCode(nullptr);
  }
  std::vector<uint8_t> Tables() const { return {base_ + kTables, base_ + kTablesEnd}; }
  void SetTables(const std::vector<uint8_t>& bytes) { std::memcpy(base_ + kTables, bytes.data(), bytes.size()); }
  PPCContext Run(uint32_t first, PPCFunc* code) {
    PPCContext ctx{};
    ctx.r3.u64 = first;
    ctx.r5.u64 = 0x55555555;
    ctx.r9.u64 = 0x99999999;
    code(ctx, base_);
    return ctx;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
};

PPC_FUNC(NativeWalk) { native::RunRecordBits(ctx, base); }

// Random chains whose ids fall on both sides of the overlap (ids 0..7 write slot words 0..7, which are the bitset
// words of ids 2048..2303): the native walk, the kept translation and the translated listing leave the same tables
// and registers, and compare mode against the listing finds no difference.
TEST_F(RecordWalkListing, NativeTheKeptTranslationAndTheListingAgreeOnRandomChains) {
  native::record_bits_testing::SetMode(RewriteMode::kNative);
  std::mt19937 random(826092);
  const uint64_t mismatches = native::RecordBitsCounters().mismatches.load();
  for (int chain = 0; chain < 300; ++chain) {
    const uint32_t first = 0x40000000 + 0x10000 * (chain % 16);
    uint32_t x = first;
    const int records = 1 + int(random() % 16);
    for (int r = 0; r < records; ++r) {
      const uint16_t id = uint16_t(random() % 2 ? random() % 8 : 2048 + random() % 256);
      ppc_store_u16(base_, x, id);
      if (random() % 2) {
        ppc_store_u16(base_, x + 2, 0);
        ppc_store_u32(base_, x + 8, uint32_t(random()));
        x += 12;
      } else {
        const uint16_t length = uint16_t(random() % 40), skip = uint16_t(2 + 2 * (random() % 20));
        ppc_store_u16(base_, x + 2, skip);
        ppc_store_u16(base_, x + 4, length);
        x += 8 + length + skip;
      }
    }
    ppc_store_u16(base_, x, 0);
    const std::vector<uint8_t> before = Tables();
    const PPCContext listing = Run(first, record_walk_listing::sub_826092B8);
    const std::vector<uint8_t> after_listing = Tables();
    for (PPCFunc* other : {static_cast<PPCFunc*>(NativeWalk), static_cast<PPCFunc*>(sub_826092B8_original)}) {
      SetTables(before);
      const PPCContext ctx = Run(first, other);
      ASSERT_TRUE(Tables() == after_listing) << "chain " << chain << (other == NativeWalk ? " native" : " kept");
      for (unsigned r : {3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
        ASSERT_EQ(const_cast<PPCContext&>(listing).gpr(r).u32, const_cast<PPCContext&>(ctx).gpr(r).u32)
            << "chain " << chain << " r" << r << (other == NativeWalk ? " native" : " kept");
      }
      ASSERT_EQ(listing.cr6.eq, ctx.cr6.eq);
      ASSERT_EQ(listing.cr6.lt, ctx.cr6.lt);
      ASSERT_EQ(listing.cr6.gt, ctx.cr6.gt);
    }
    SetTables(before);
    native::record_bits_testing::SetGameCode(record_walk_listing::sub_826092B8);
    native::record_bits_testing::SetMode(RewriteMode::kCompare);
    Run(first, NativeWalk);
    native::record_bits_testing::SetMode(RewriteMode::kNative);
    native::record_bits_testing::SetGameCode(nullptr);
    ASSERT_TRUE(Tables() == after_listing) << "compare mode leaves the game's results, chain " << chain;
  }
  EXPECT_EQ(native::RecordBitsCounters().mismatches.load(), mismatches);
}

}  // namespace
