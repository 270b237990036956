#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ziv::memory::Memory;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory.Initialize()); }
  Memory memory;
};

TEST_F(MemoryTest, AddressRuleShiftsFromE0000000) {
  struct Case {
    uint32_t guest;
    uint64_t host_offset;
  };
  const Case cases[] = {
      {0x00000000, 0x00000000}, {0x82000000, 0x82000000}, {0xDFFFFFFF, 0xDFFFFFFF},
      {0xE0000000, 0xE0001000}, {0xFFFFFFFF, 0x100000FFFull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Memory::HostOffset(c.guest), c.host_offset) << std::hex << c.guest;
    EXPECT_EQ(memory.TranslateVirtual(c.guest), memory.virtual_membase() + c.host_offset);
  }
}

TEST_F(MemoryTest, PhysicalWindowsAliasTheSamePages) {
  const uint32_t physical = 0x00123450;
  *memory.TranslatePhysical(physical) = 0x5A;
  EXPECT_EQ(*memory.TranslateVirtual(0xA0000000 + physical), 0x5A);
  EXPECT_EQ(*memory.TranslateVirtual(0xC0000000 + physical), 0x5A);
  EXPECT_EQ(*memory.TranslateVirtual(0xE0000000 + physical), 0x5A);  // through the shifted view
  *memory.TranslateVirtual(0xE0000000 + physical + 1) = 0xA5;
  EXPECT_EQ(*memory.TranslatePhysical(physical + 1), 0xA5);
  // The last byte of the reservation is the last physical byte seen through 0xE0000000.
  *memory.TranslateVirtual(0xFFFFFFFF) = 0x11;
  EXPECT_EQ(*memory.TranslatePhysical(0x1FFFFFFF), 0x11);
}

TEST_F(MemoryTest, GuestSpanReadsPhysicalWindowAndRefusesPastFourGiB) {
  *memory.TranslatePhysical(0x10) = 0x77;
  auto physical = memory.GuestSpan(0xA0000010, 4);
  ASSERT_EQ(physical.size(), 4u);
  EXPECT_EQ(physical.data(), memory.physical_membase() + 0x10);
  EXPECT_EQ(physical[0], 0x77);

  auto last_of_window = memory.GuestSpan(0xBFFFFFFC, 4);
  EXPECT_EQ(last_of_window.data(), memory.physical_membase() + 0x1FFFFFFC);
  // Leaving the window: read through the virtual rule instead.
  auto across = memory.GuestSpan(0xBFFFFFFC, 8);
  EXPECT_EQ(across.data(), memory.virtual_membase() + 0xBFFFFFFC);

  auto plain = memory.GuestSpan(0x82000000, 16);
  EXPECT_EQ(plain.data(), memory.virtual_membase() + 0x82000000);

  EXPECT_TRUE(memory.GuestSpan(0xFFFFFFF0, 17).empty());
  EXPECT_EQ(memory.GuestSpan(0xFFFFFFF0, 16).size(), 16u);
}

}  // namespace
