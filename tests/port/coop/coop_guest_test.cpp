#include "coop_guest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/memory.h"
#include "cpu/ppc/ppc_memory.h"

namespace {

namespace coop = aerolith::coop;

class CoopGuestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = memory_->virtual_membase();
  }
  std::unique_ptr<ziv::memory::Memory> memory_;
  uint8_t* base_ = nullptr;
};

TEST_F(CoopGuestMemory, AccessesFollowTheAddressRuleAndRefuseWhatCannotBeMoved) {
  // At or above 0xE0000000 a guest address shows physical memory 0x1000 further on: the bytes translated code sees.
  ASSERT_TRUE(coop::WriteGuestU32(base_, 0xE0010000, 0x11223344));
  EXPECT_EQ(ppc_load_u32(base_, 0xE0010000), 0x11223344u);
  EXPECT_EQ(memory_->TranslatePhysical(0x00011000)[0], 0x11);
  EXPECT_EQ(coop::ReadGuestU32(base_, 0xE0010000), 0x11223344u);
  // The same physical bytes through the 0xA0000000 window, without the shift.
  EXPECT_EQ(coop::ReadGuestU32(base_, 0xA0011000), 0x11223344u);

  uint32_t value = 7;
  EXPECT_FALSE(coop::ReadGuestU32(base_, 0, &value));
  EXPECT_EQ(coop::ReadGuestU32(base_, 0), 0u);
  EXPECT_FALSE(coop::ReadGuestU32(base_, 0xFFFFFFFE, &value)) << "would pass 2^32";
  EXPECT_FALSE(coop::WriteGuestU32(base_, 0xFFFFFFFD, 1));

  // Anywhere in an initialised memory is mapped: a wild pointer there reads what the memory holds.
  EXPECT_TRUE(coop::ReadGuestU32(base_, 0x9FFFFFFC, &value));
  EXPECT_EQ(value, 0u);

  // A read-back compares the bytes at the same address the reads use.
  const uint8_t expected[4] = {0x11, 0x22, 0x33, 0x44}, other[4] = {0x11, 0x22, 0x33, 0x45};
  EXPECT_TRUE(coop::GuestEquals(base_, 0xE0010000, expected, sizeof(expected)));
  EXPECT_FALSE(coop::GuestEquals(base_, 0xE0010000, other, sizeof(other)));
  EXPECT_FALSE(coop::GuestEquals(base_, 0, expected, sizeof(expected)));
  EXPECT_FALSE(coop::GuestEquals(base_, 0xFFFFFFFE, expected, sizeof(expected))) << "would pass 2^32";

  // A chain of word accesses at one base answers as the free accessors do.
  coop::GuestWords words(base_);
  EXPECT_EQ(words.Read(0xE0010000), 0x11223344u);
  EXPECT_EQ(words.Read(0xA0011000), 0x11223344u);
  EXPECT_FALSE(words.Read(0, &value));
  EXPECT_FALSE(words.Read(0xFFFFFFFE, &value));
  EXPECT_TRUE(words.Write(0xE0010004, 0x55667788));
  EXPECT_EQ(coop::ReadGuestU32(base_, 0xE0010004), 0x55667788u);
  coop::GuestWords read_only(static_cast<const uint8_t*>(base_));
  EXPECT_FALSE(read_only.Write(0xE0010004, 1)) << "opened for reads only";
  EXPECT_EQ(read_only.Read(0xE0010004), 0x55667788u);

  // And its blocks as the free block accessors: the same address rule, refusals and read-back.
  const uint8_t block[6] = {1, 2, 3, 4, 5, 6};
  uint8_t back[6] = {};
  EXPECT_TRUE(words.WriteBlock(0xE0010010, block, sizeof(block)));
  EXPECT_EQ(memory_->TranslatePhysical(0x00011010)[5], 6);
  EXPECT_TRUE(words.ReadBlock(0xA0011010, back, sizeof(back)));
  EXPECT_EQ(std::memcmp(back, block, sizeof(block)), 0);
  EXPECT_TRUE(words.Equals(0xE0010010, block, sizeof(block)));
  EXPECT_FALSE(words.Equals(0xE0010011, block, sizeof(block)));
  EXPECT_FALSE(words.ReadBlock(0, back, sizeof(back)));
  EXPECT_FALSE(words.ReadBlock(0xFFFFFFFC, back, sizeof(back))) << "would pass 2^32";
  EXPECT_FALSE(words.WriteBlock(0xFFFFFFFC, block, sizeof(block)));
  EXPECT_FALSE(words.Equals(0, block, sizeof(block)));
  EXPECT_FALSE(read_only.WriteBlock(0xE0010010, block, sizeof(block))) << "opened for reads only";
  EXPECT_FALSE(words.Equals(0x10, block, (size_t(1) << 32) + 8)) << "a size past 2^32 is refused untouched";

  // The exact edges of the rule, word and byte, through the plain path of a chain and the free accessors alike.
  struct Edge {
    uint32_t address;
    bool word, byte;
  };
  for (const Edge& e : {Edge{1, true, true}, Edge{0xFFFFFFFC, true, true}, Edge{0xFFFFFFFD, false, true},
                        Edge{0xFFFFFFFF, false, true}}) {
    uint8_t byte = 0;
    EXPECT_EQ(words.Read(e.address, &value), e.word) << std::hex << e.address;
    EXPECT_EQ(coop::ReadGuestU32(base_, e.address, &value), e.word) << std::hex << e.address;
    EXPECT_EQ(words.ReadU8(e.address, &byte), e.byte) << std::hex << e.address;
    EXPECT_EQ(coop::ReadGuestU8(base_, e.address, &byte), e.byte) << std::hex << e.address;
  }
}

// A base that is no initialised memory (one torn down, a buffer of host code) proves nothing of its pages: a page
// there that cannot be read or written is a refusal, not a fault.
TEST(CoopForeignBase, APageThatCannotBeMovedIsARefusal) {
  constexpr uint32_t kAt = 0x82500000;  // the middle one of three host pages stands for guest kAt
  void* pages = mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  uint8_t* page = static_cast<uint8_t*>(pages) + 0x1000;
  uint8_t* base = page - kAt;
  uint32_t value = 7;
  ASSERT_EQ(mprotect(page, 0x1000, PROT_NONE), 0);
  EXPECT_FALSE(coop::ReadGuestU32(base, kAt, &value));
  EXPECT_FALSE(coop::WriteGuestU32(base, kAt, 1));
  // A block that runs into it moves nothing of its end: the access counts as failed.
  uint8_t block[8];
  EXPECT_FALSE(coop::ReadGuest(base, kAt - 4, block, sizeof(block)));
  // A string that runs into it ends there.
  std::memset(page - 2, 'b', 2);
  EXPECT_EQ(coop::ReadGuestString(base, kAt - 2), "bb");
  // A read-back over more than one chunk that runs into it is unequal, also when every byte it could read matched.
  std::memset(page - 0x400, 0, 0x400);
  const std::vector<uint8_t> zeros(0x800, 0);
  EXPECT_TRUE(coop::GuestEquals(base, kAt - 0x400, zeros.data(), 0x400));
  EXPECT_FALSE(coop::GuestEquals(base, kAt - 0x400, zeros.data(), zeros.size()));
  {
    coop::GuestWords words(base);
    EXPECT_FALSE(words.Read(kAt, &value));
    EXPECT_FALSE(words.Write(kAt, 1));
    EXPECT_TRUE(words.Write(kAt - 0x800, 0x01020304));
    EXPECT_EQ(words.Read(kAt - 0x800), 0x01020304u);
    EXPECT_FALSE(words.ReadBlock(kAt - 4, block, sizeof(block)));
    EXPECT_FALSE(words.WriteBlock(kAt - 4, block, sizeof(block)));
    EXPECT_TRUE(words.Equals(kAt - 0x400, zeros.data(), 0x400));
    EXPECT_FALSE(words.Equals(kAt - 0x400, zeros.data(), zeros.size()));
  }
  ASSERT_EQ(mprotect(page, 0x1000, PROT_READ), 0);
  EXPECT_TRUE(coop::GuestEquals(base, kAt - 0x400, zeros.data(), zeros.size())) << "a fresh page reads as zeros";
  EXPECT_TRUE(coop::ReadGuestU32(base, kAt, &value));
  EXPECT_FALSE(coop::WriteGuestU32(base, kAt, 1)) << "read-only";
  munmap(pages, 0x3000);
}

TEST_F(CoopGuestMemory, StringsStopAtNulFailureOrLength) {
  const char text[] = "P1 not ready";
  std::memcpy(memory_->TranslateVirtual(0x82600000), text, sizeof(text));
  EXPECT_EQ(coop::ReadGuestString(base_, 0x82600000), "P1 not ready");
  EXPECT_EQ(coop::ReadGuestString(base_, 0), "");
  std::memset(memory_->TranslateVirtual(0x82601000), 'a', 2000);
  EXPECT_EQ(coop::ReadGuestString(base_, 0x82601000).size(), 1024u);
  // And one at the very end of the address space.
  ppc_store_u8(base_, 0xFFFFFFFF, 'z');
  EXPECT_EQ(coop::ReadGuestString(base_, 0xFFFFFFFF), "z");
}

}  // namespace
