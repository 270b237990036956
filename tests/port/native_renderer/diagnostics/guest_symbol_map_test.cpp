/*
 * Checks the host-to-guest function lookup against a small hand-made table and against the
 * program's own PPCImageConfig.function_table. The first test fixes the map's order, its stop at
 * the null entry and lookups by raw host address. The second walks the real table up to its null
 * host and then requires the built map to hold as many entries as the walk counted.
 */
#include "native_renderer/diagnostics/guest_symbol_map.h"

#include <gtest/gtest.h>

namespace {

// Host functions whose addresses are in an order unrelated to their guest addresses.
PPC_FUNC(FuncA) { ctx.r3.u64 = 1; }
PPC_FUNC(FuncB) { ctx.r3.u64 = 2; }
PPC_FUNC(FuncC) { ctx.r3.u64 = 3; }

TEST(GuestSymbolMap, CollectsEveryEntryUpToTheTerminatorSortedByHost) {
  // The entry after the terminator must not be read.
  const PPCFuncMapping table[] = {
      {0x820F0000, FuncC}, {0x820F0100, FuncA}, {0x820F0200, FuncB}, {0, nullptr}, {0x820F0300, FuncA}};
  auto map = aerolith::native::BuildGuestSymbolMap(table);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(std::is_sorted(map.begin(), map.end()));
  for (const auto& [host, guest] : map) {
    uint32_t expected = host == reinterpret_cast<uintptr_t>(&FuncA)   ? 0x820F0100u
                        : host == reinterpret_cast<uintptr_t>(&FuncB) ? 0x820F0200u
                                                                      : 0x820F0000u;
    EXPECT_EQ(guest, expected);
  }
  // One byte past the start of FuncB still gives FuncB's guest address, so the lookup does not
  // need an exact entry address.
  EXPECT_EQ(aerolith::native::LookupGuestFunction(map, reinterpret_cast<uintptr_t>(&FuncB) + 1), 0x820F0200u);
  EXPECT_FALSE(aerolith::native::LookupGuestFunction(map, 0).has_value());
}

TEST(GuestSymbolMap, TitleTableIsSortedInsideTheCodeRangeAndNamesTheMemoryRoutines) {
  size_t count = 0;
  uint64_t previous = 0;
  bool memcpy_found = false;
  for (const PPCFuncMapping* e = PPCImageConfig.function_table; e->host; ++e, ++count) {
    EXPECT_GE(e->guest, PPCImageConfig.code_base);
    // The sum is widened to 64 bits so that a code range reaching the top of the 32-bit space
    // cannot wrap to a small limit.
    EXPECT_LT(e->guest, uint64_t(PPCImageConfig.code_base) + PPCImageConfig.code_size);
    EXPECT_EQ(e->guest >> 32, 0u);
    if (count) {
      EXPECT_GT(e->guest, previous);
    }
    previous = e->guest;
    if (e->guest == 0x8279EC60) memcpy_found = (e->host == &zivcrt_memcpy);
  }
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(memcpy_found);
  EXPECT_EQ(aerolith::native::BuildGuestSymbolMap(PPCImageConfig.function_table).size(), count);
}

}  // namespace
