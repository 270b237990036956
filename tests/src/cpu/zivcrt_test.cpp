#include <gtest/gtest.h>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace {

using ziv::memory::Memory;

TEST(Zivcrt, MemcpyAndMemsetFollowTheAddressRuleAcrossE0000000) {
  Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  for (uint32_t i = 0; i < 32; ++i) *memory.TranslateVirtual(0x40000000 + i) = uint8_t(i + 1);

  PPCContext ctx{};
  ctx.r3.u64 = 0xDFFFFFF0;  // 16 bytes before the shifted window, 16 bytes inside it
  ctx.r4.u64 = 0x40000000;
  ctx.r5.u64 = 32;
  zivcrt_memcpy(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 0xDFFFFFF0u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(*memory.TranslateVirtual(0xDFFFFFF0 + i), i + 1) << i;

  ctx.r3.u64 = 0xDFFFFFF8;
  ctx.r4.u64 = 0xAB;
  ctx.r5.u64 = 16;
  zivcrt_memset(ctx, base);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(*memory.TranslateVirtual(0xDFFFFFF8 + i), 0xAB) << i;
  EXPECT_EQ(*memory.TranslateVirtual(0xE0000008), 25);
}

// A range that passes the top of the address space goes on at guest address 0, as the guest's own copy would; it
// never reaches past the end of guest memory on the host.
TEST(Zivcrt, RangesWrapRoundAtTheTopOfTheAddressSpace) {
  Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  for (uint32_t i = 0; i < 32; ++i) *memory.TranslateVirtual(0x40000000 + i) = uint8_t(i + 1);

  PPCContext ctx{};
  ctx.r3.u64 = 0xFFFFFFF0;
  ctx.r4.u64 = 0x40000000;
  ctx.r5.u64 = 32;
  zivcrt_memcpy(ctx, base);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(*memory.TranslateVirtual(0xFFFFFFF0 + i), i + 1) << i;
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(*memory.TranslateVirtual(i), i + 17) << i;

  ctx.r3.u64 = 0xFFFFFFFC;
  ctx.r4.u64 = 0x5C;
  ctx.r5.u64 = 8;
  zivcrt_memset(ctx, base);
  EXPECT_EQ(*memory.TranslateVirtual(0xFFFFFFFF), 0x5C);
  EXPECT_EQ(*memory.TranslateVirtual(3), 0x5C);
  EXPECT_EQ(*memory.TranslateVirtual(4), 21);
}

}  // namespace
