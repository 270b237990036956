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

}  // namespace
