// The A/B register comparison: differences counted per group up to the shorter register file, those the mirror
// never wrote counted apart, and only the first 12 listed.
#include "native_renderer/diagnostics/register_comparison.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using aerolith::native::CompareRegisters;
using aerolith::native::RegisterSnapshot;

constexpr uint32_t kRegisters = 20483;

TEST(RegisterComparisonTest, CountsListsAndBoundsEachGroup) {
  RegisterSnapshot mirror;
  mirror.values.assign(kRegisters, 0);
  mirror.written.assign(kRegisters, 1);
  std::vector<uint32_t> emulation(kRegisters, 0);
  // vs consts: 14 differences, two of them in registers the mirror has not written.
  for (uint32_t i = 0; i < 14; ++i) emulation[0x4000 + i] = 0x100 + i;
  mirror.written[0x4001] = mirror.written[0x400D] = 0;
  // regs: outside the mirror's registers every difference counts as never written.
  emulation[0x2100] = 7;
  // fetch: the last register of the group, and the first after it (which belongs to no group).
  emulation[0x48FF] = 9;
  emulation[0x4900 + 0x28] = 5;

  const auto groups = CompareRegisters(mirror, emulation.data(), kRegisters);
  ASSERT_EQ(groups.size(), 5u);
  struct Expected {
    const char* name;
    uint32_t differ, never_written;
  };
  const Expected expected[] = {
      {"vs consts", 14, 2}, {"ps consts", 0, 0}, {"fetch", 1, 0}, {"bool/loop", 0, 0}, {"regs", 1, 1}};
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(expected[g].name);
    EXPECT_STREQ(groups[g].name, expected[g].name);
    EXPECT_EQ(groups[g].differ, expected[g].differ);
    EXPECT_EQ(groups[g].never_written, expected[g].never_written);
  }
  std::string listed;
  for (uint32_t i = 0; i < 12; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof(entry), " %04X:00000000/%08X", 0x4000 + i, 0x100 + i);
    listed += entry;
  }
  EXPECT_EQ(groups[0].first, listed);
  EXPECT_EQ(groups[2].first, " 48FF:00000000/00000009");
  EXPECT_EQ(groups[4].first, " 2100:00000000/00000007");
}

TEST(RegisterComparisonTest, AShortRegisterFileIsComparedOnlyUpToItsCount) {
  RegisterSnapshot mirror;
  mirror.values.assign(kRegisters, 1);
  mirror.written.assign(kRegisters, 1);
  std::vector<uint32_t> emulation(0x4410, 0);
  // Every register of the file differs; those past its count are not read.
  const auto groups = CompareRegisters(mirror, emulation.data(), uint32_t(emulation.size()));
  EXPECT_EQ(groups[0].differ, 0x400u);
  EXPECT_EQ(groups[1].differ, 0x10u);
  EXPECT_EQ(groups[2].differ, 0u);
  EXPECT_EQ(groups[4].differ, 0x1000u);
  // A mirror shorter than the file bounds the comparison as well.
  mirror.values.resize(0x4002);
  EXPECT_EQ(CompareRegisters(mirror, emulation.data(), uint32_t(emulation.size()))[0].differ, 2u);
}

}  // namespace
