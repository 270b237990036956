#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using ziv::memory::Memory;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory.Initialize()); }
  Memory memory;
};

TEST_F(MemoryTest, EveryGuestAddressIsOneAddFromTheBaseAndTheHighWindowIsShiftedInPhysicalMemory) {
  struct Case {
    uint32_t guest;
    uint32_t physical;  // the physical address behind it, in a physical window
  };
  const Case cases[] = {
      {0xA0000000, 0x00000000}, {0xBFFFFFFF, 0x1FFFFFFF}, {0xC0001234, 0x00001234},
      {0xE0000000, 0x00001000}, {0xE0001234, 0x00002234}, {0xFFFFEFFF, 0x1FFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Memory::HostOffset(c.guest), c.guest) << std::hex << c.guest;
    EXPECT_EQ(memory.TranslateVirtual(c.guest), memory.virtual_membase() + c.guest);
    EXPECT_EQ(Memory::PhysicalAddress(c.guest), c.physical) << std::hex << c.guest;
  }
}

TEST_F(MemoryTest, PhysicalWindowsAliasTheSamePages) {
  const uint32_t physical = 0x00123450;
  *memory.TranslatePhysical(physical) = 0x5A;
  EXPECT_EQ(*memory.TranslateVirtual(0xA0000000 + physical), 0x5A);
  EXPECT_EQ(*memory.TranslateVirtual(0xC0000000 + physical), 0x5A);
  EXPECT_EQ(*memory.TranslateVirtual(0xE0000000 + physical - 0x1000), 0x5A);  // the window is one page further on
  EXPECT_EQ(memory.TranslatePhysical(0xE0000000 + physical - 0x1000), memory.TranslatePhysical(physical));
  *memory.TranslateVirtual(0xE0000000 + physical + 1 - 0x1000) = 0xA5;
  EXPECT_EQ(*memory.TranslatePhysical(physical + 1), 0xA5);
  // The last physical byte is seen one page below the top; the top page is the window's own.
  *memory.TranslateVirtual(0xFFFFEFFF) = 0x11;
  EXPECT_EQ(*memory.TranslatePhysical(0x1FFFFFFF), 0x11);
  *memory.TranslateVirtual(0xFFFFFFFF) = 0x22;
  EXPECT_EQ(*memory.TranslatePhysical(0x1FFFFFFF), 0x11);
  EXPECT_EQ(*memory.TranslatePhysical(0xFFFFFFFF), 0x22);
  EXPECT_EQ(*memory.TranslateVirtual(0xBFFFFFFF), 0x11);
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
  std::memcpy(memory.TranslatePhysical(0x00001800), first, 4);
  std::memcpy(memory.TranslatePhysical(0x1FFFFFFC), last, 4);
  struct Case {
    uint32_t guest;
    const uint8_t* expected;
  };
  // Guest 0xE0000000 + x is physical x + 0x1000, so the last physical word is one page below the top.
  for (const Case& c : {Case{0xE0000800, first}, Case{0xFFFFEFFC, last}}) {
    auto span = memory.GuestSpan(c.guest, 4);
    ASSERT_EQ(span.size(), 4u) << std::hex << c.guest;
    EXPECT_EQ(span.data(), memory.virtual_membase() + c.guest) << std::hex << c.guest;
    EXPECT_EQ(std::memcmp(span.data(), c.expected, 4), 0) << std::hex << c.guest;
  }
  // Across 0xE0000000 the host holds the guest's bytes in order, each page where the guest sees it.
  auto across = memory.GuestSpan(0xDFFFFFFE, 4);
  ASSERT_EQ(across.size(), 4u);
  EXPECT_EQ(across[2], *memory.TranslatePhysical(0x1000));
  EXPECT_EQ(memory.GuestSpan(0xFFFFFFFC, 4).size(), 4u) << "the window's own last page";
}

}  // namespace

namespace {

// The lookup by guest base remembers the thread's last answer: it must not outlive the memory it named, nor miss a
// memory initialised after a lookup that found none.
TEST(MemoryLookup, FollowsMemoriesMadeAndDestroyedAfterAnEarlierLookup) {
  auto first = std::make_unique<Memory>();
  ASSERT_TRUE(first->Initialize());
  const uint8_t* base = first->virtual_membase();
  EXPECT_EQ(Memory::FromVirtualMembase(base), first.get());
  EXPECT_EQ(Memory::FromVirtualMembase(base), first.get());  // the remembered answer
  first.reset();
  EXPECT_EQ(Memory::FromVirtualMembase(base), nullptr);

  auto second = std::make_unique<Memory>();
  ASSERT_TRUE(second->Initialize());
  const uint8_t* unknown = second->virtual_membase() + 1;
  EXPECT_EQ(Memory::FromVirtualMembase(unknown), nullptr);
  EXPECT_EQ(Memory::FromVirtualMembase(second->virtual_membase()), second.get());
  // A memory destroyed and another made at the same host address (the host often reuses the range): the new one.
  const uint8_t* reused = second->virtual_membase();
  second.reset();
  auto third = std::make_unique<Memory>();
  ASSERT_TRUE(third->Initialize());
  EXPECT_EQ(Memory::FromVirtualMembase(third->virtual_membase()), third.get());
  if (third->virtual_membase() != reused) EXPECT_EQ(Memory::FromVirtualMembase(reused), nullptr);
}

}  // namespace
