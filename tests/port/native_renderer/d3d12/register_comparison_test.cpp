// The A/B register comparison: differences counted per group up to the shorter register file, those the mirror
// never wrote counted apart, and only the first 12 listed.
#include "native_renderer/diagnostics/register_comparison.h"

#include "base/memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

namespace {

// Resolve results dumped into a folder whose path alone is longer than 127 characters: every texture keeps its own
// two files, each holding its own texels.
TEST(DumpResolveResults, LongFolderNamesNeverMakeTwoDumpsOneFile) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / std::string(140, 'd');
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::array<uint32_t, 6>> fetches;
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t base = 0x00500000 + 0x10000 * i;
    std::memset(memory.TranslatePhysical(base), int(0x10 + i), 0x4000);
    fetches.push_back({2u | (1u << 22), 6u | base, 31u | (31u << 13), 0x688u << 1, 0, 1u << 9});
  }
  fetches.push_back({});  // word 1 of 0: no result
  EXPECT_EQ(aerolith::native::DumpResolveResults(memory, fetches, dir), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string name = fmt::format("{:08X}_gf6_32x32", 0x00500000 + 0x10000 * i);
    std::ifstream raw(dir / ("xenos_" + name + ".raw"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(raw)), {});
    ASSERT_EQ(bytes.size(), 16u + 32 * 32 * 4) << name;
    uint32_t header[4];
    std::memcpy(header, bytes.data(), 16);
    EXPECT_EQ(header[0], 32u);
    EXPECT_EQ(header[2], 28u);
    EXPECT_EQ(header[3], 128u);
    EXPECT_EQ(bytes[16], 0x10 + i) << name << " holds its own texels";
    EXPECT_EQ(std::filesystem::file_size(dir / ("xenosmem_" + name + ".bin")), 24u + 256 * 32)
        << "the fetch, then the base level's guest bytes (rows padded to 256 bytes)";
  }
}

}  // namespace
