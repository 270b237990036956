// The seed and driver cache file formats: checksums, parser refusals, merges and the driver header.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "fifo_watchdog.h"
#include "graphics/vulkan/pipeline_cache_files.h"

namespace aerolith::graphics::vulkan {
namespace {

// A view without a copy: the text must outlive the span, which the literals used here do. The size
// comes from the string_view, so no terminating zero is included.
std::span<const uint8_t> Bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(Fnv1a64(Bytes("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64(Bytes("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64(Bytes("foobar")), 0x85944171f73967e8ull);
}

// Builds a description that differs from others by its tag. Word 0 stays 1, and 19 words is the
// shortest length the seed format takes; 18 are refused below.
std::vector<uint64_t> Description(uint64_t tag, size_t words = 19) {
  std::vector<uint64_t> d(words, tag);
  d[0] = 1;
  return d;
}

TEST(DescriptionSeed, RoundTripAndRefusals) {
  const std::vector<std::vector<uint64_t>> list = {Description(5), Description(6, 45)};
  const auto file = SerializeDescriptionSeed(1, list);
  // A 32-byte header, then for each description an 8-byte word count and its words: 32 + 160 + 368
  // = 560 bytes.
  ASSERT_EQ(file.size(), 32u + (8 + 19 * 8) + (8 + 45 * 8));
  EXPECT_EQ(std::memcmp(file.data(), "KXVPSO\0\0", 8), 0);
  std::vector<std::vector<uint64_t>> out;
  std::string reason = "x";
  ASSERT_TRUE(ParseDescriptionSeed(file, 1, out, reason));
  EXPECT_EQ(out, list);
  EXPECT_TRUE(reason.empty());

  // The checksum sits in bytes 24 to 31 and covers what follows the header. Damage meant for the
  // entry checks has to renew it, or the parser would stop at the checksum and the later checks
  // would go untested.
  auto rehash = [](std::vector<uint8_t>& f) {
    const uint64_t h = Fnv1a64(std::span(f).subspan(32));
    std::memcpy(&f[24], &h, 8);
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint32_t abi;
    const char* reason;
  };
  // Offsets in the header: version at 8, count at 16, a reserved field at 20. Setting byte 17 to
  // 0x21 turns the count 2 into 0x2102 = 8450. Byte 40 is the first word of the first entry,
  // behind its count at 32. The truncated file keeps the first entry and half of the second one's
  // 8-byte count.
  const std::vector<Case> cases = {
      {"short", [](auto& f) { f.resize(31); }, 1, "Invalid Vulkan description seed magic/size"},
      {"magic", [](auto& f) { f[0] = 'k'; }, 1, "Invalid Vulkan description seed magic/size"},
      {"foreign abi", [](auto&) {}, 2, "Vulkan seed version/ABI mismatch"},
      {"version", [](auto& f) { f[8] = 2; }, 1, "Vulkan seed version/ABI mismatch"},
      {"reserved", [](auto& f) { f[20] = 1; }, 1, "Vulkan seed version/ABI mismatch"},
      {"checksum", [](auto& f) { f[40] ^= 1; }, 1, "Vulkan seed count/checksum invalid"},
      {"count", [](auto& f) { f[17] = 0x21; }, 1, "Vulkan seed count/checksum invalid"},
      {"truncated entry", [&](auto& f) { f.resize(32 + 8 + 19 * 8 + 4); rehash(f); }, 1, "Truncated Vulkan seed entry"},
      {"18 words", [&](auto& f) { f[32] = 18; rehash(f); }, 1, "Invalid Vulkan seed entry bounds"},
      {"trailing byte", [&](auto& f) { f.push_back(0); rehash(f); }, 1, "Trailing Vulkan seed bytes"},
  };
  for (const Case& c : cases) {
    auto damaged = file;
    c.damage(damaged);
    EXPECT_FALSE(ParseDescriptionSeed(damaged, c.abi, out, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    // The output held two descriptions after the successful parse, so a refusal must clear it
    // rather than leave old contents.
    EXPECT_TRUE(out.empty());
  }
  // Serialising reports refusal by an empty result: first for an ABI number it does not accept,
  // then for a description one word too short.
  EXPECT_TRUE(SerializeDescriptionSeed(3, list).empty());
  EXPECT_TRUE(SerializeDescriptionSeed(1, {Description(1, 18)}).empty());
}

TEST(DescriptionSeed, MergeAddsOnlyNewDescriptionsAndRespectsTheCapacity) {
  const auto embedded = SerializeDescriptionSeed(1, {Description(5), Description(7)});
  std::vector<std::vector<uint64_t>> local = {Description(7), Description(9)};
  std::string reason;
  ASSERT_TRUE(MergeDescriptionSeed(embedded, 1, local, reason));
  // Local entries keep their order and come first; of the embedded 5 and 7 only 5 is new and goes
  // to the end. Merging again adds nothing.
  EXPECT_EQ(local, (std::vector<std::vector<uint64_t>>{Description(7), Description(9), Description(5)}));
  ASSERT_TRUE(MergeDescriptionSeed(embedded, 1, local, reason));
  EXPECT_EQ(local.size(), 3u);

  std::vector<std::vector<uint64_t>> full;
  // The tags start at 100, so neither embedded description is already in the list and both would
  // need room that is not there.
  for (uint64_t i = 0; i < kMaxSeedDescriptions; ++i) full.push_back(Description(100 + i));
  const auto before = full;
  EXPECT_FALSE(MergeDescriptionSeed(embedded, 1, full, reason));
  EXPECT_EQ(reason, "Merged Vulkan seed exceeds description capacity");
  // The merge is all or nothing: on overflow the list is left as it was.
  EXPECT_EQ(full, before);
  EXPECT_FALSE(MergeDescriptionSeed(embedded, 2, local, reason));
  EXPECT_EQ(reason, "Vulkan seed version/ABI mismatch");
}

TEST(DriverCacheFile, HeaderAndBlobChecks) {
  VkPhysicalDeviceProperties props{};
  props.vendorID = 0x10005;
  props.deviceID = 0;
  props.driverVersion = 42;
  for (int i = 0; i < 16; ++i) props.pipelineCacheUUID[i] = uint8_t(i * 7);
  const DriverCacheHeader header = BuildDriverCacheHeader(props);
  // Numbers are stored little-endian: after the four magic bytes comes 1, then the vendor 0x10005
  // as 05 00 01 00.
  EXPECT_EQ(std::memcmp(header.data(), "SPC3\1\0\0\0\5\0\1\0", 12), 0);
  std::vector<uint8_t> file(header.begin(), header.end());
  // A 32-byte standard blob header: size, version one, vendor, device, uuid.
  const uint32_t blobHeader[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, props.vendorID, props.deviceID};
  file.insert(file.end(), reinterpret_cast<const uint8_t*>(blobHeader), reinterpret_cast<const uint8_t*>(blobHeader) + 16);
  file.insert(file.end(), props.pipelineCacheUUID, props.pipelineCacheUUID + 16);
  // 36 bytes of the file's own header plus the 32-byte blob.
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(ExtractDriverCacheBlob(file, props).size(), 32u);
  // One byte less leaves a blob of 31 bytes, too short for its own header.
  EXPECT_TRUE(ExtractDriverCacheBlob(std::span(file).first(67), props).empty());
  VkPhysicalDeviceProperties other = props;
  // The standard blob header has no driver version, so only the file's own header can catch a
  // changed driver.
  other.driverVersion = 43;
  EXPECT_TRUE(ExtractDriverCacheBlob(file, other).empty());
  auto badBlob = file;
  // The uuid follows four 4-byte words, hence offset 16 in the blob. The outer header is
  // untouched, so it is the check of the blob itself that has to refuse.
  badBlob[36 + 16] ^= 1;  // the blob's own uuid
  EXPECT_TRUE(ExtractDriverCacheBlob(badBlob, props).empty());
}

TEST(DriverCacheFile, AFifoAtThePathIsNoFileAndIsNotWaitedOn) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("driver_cache_fifo_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "game.cache";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  {
    // Opening a FIFO for reading normally blocks until a writer appears, which would hang the
    // test. The inner scope ends the watchdog before the folder is removed.
    ziv::test::FifoWatchdog watchdog({path});
    EXPECT_TRUE(ReadDriverCacheFile(path, VkPhysicalDeviceProperties{}).empty());
    EXPECT_FALSE(watchdog.fired()) << "the reader blocked opening the FIFO";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
