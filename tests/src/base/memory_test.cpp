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

// From 0xE0000000 on the guest's bytes sit 0x1000 higher in the reservation: a span there reads the physical pages
// that the 4 KiB window shows, up to the last byte below 2^32.
TEST_F(MemoryTest, GuestSpanFromE0000000ReadsTheShiftedWindow) {
  const uint8_t first[4] = {0x10, 0x20, 0x30, 0x40};
  const uint8_t last[4] = {0xC1, 0xC2, 0xC3, 0xC4};
  std::memcpy(memory.TranslatePhysical(0x00000800), first, 4);
  std::memcpy(memory.TranslatePhysical(0x1FFFFFFC), last, 4);
  struct Case {
    uint32_t guest;
    const uint8_t* expected;
  };
  for (const Case& c : {Case{0xE0000800, first}, Case{0xFFFFFFFC, last}}) {
    auto span = memory.GuestSpan(c.guest, 4);
    ASSERT_EQ(span.size(), 4u) << std::hex << c.guest;
    EXPECT_EQ(span.data(), memory.virtual_membase() + uint64_t(c.guest) + 0x1000) << std::hex << c.guest;
    EXPECT_EQ(std::memcmp(span.data(), c.expected, 4), 0) << std::hex << c.guest;
  }
  // Across 0xE0000000 the guest's bytes are not contiguous in the host: such a span is refused, not read from the
  // 4 KiB that no guest address maps to.
  EXPECT_TRUE(memory.GuestSpan(0xDFFFFFFE, 4).empty());
  EXPECT_EQ(memory.GuestSpan(0xDFFFFFFC, 4).size(), 4u);
}

}  // namespace
