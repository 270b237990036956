/*
 * Reads and checks two kinds of cache data: a driver pipeline cache behind a device-specific
 * header, and a seed file of pipeline descriptions stored as 64-bit words. ReadDriverCacheFile
 * loads a file and ExtractDriverCacheBlob returns its payload when both headers match the device.
 * SerializeDescriptionSeed and ParseDescriptionSeed are the two ends of one format and must change
 * together, while MergeDescriptionSeed parses a seed and joins it to a local list. Unusable input
 * gives an empty result or false with a reason, not an exception of its own.
 */
#include "graphics/vulkan/pipeline_cache_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "filesystem/regular_file.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr uint8_t kSeedMagic[8] = {'K', 'X', 'V', 'P', 'S', 'O', 0, 0};

// Writes the low byte first by shifting, so the files are the same whatever the host's byte order.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Each byte is widened before its shift; otherwise it would be promoted to a signed int and a top
// byte of 0x80 or more would reach the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

}  // namespace

// Lays out 4 + 4 x 4 + 16 = 36 bytes, the offset at which the readers expect the blob. A new field
// changes that number in three places.
DriverCacheHeader BuildDriverCacheHeader(const VkPhysicalDeviceProperties& props) {
  std::vector<uint8_t> bytes = {'S', 'P', 'C', '3'};
  Put32(bytes, 1);
  Put32(bytes, props.vendorID);
  Put32(bytes, props.deviceID);
  Put32(bytes, props.driverVersion);
  bytes.insert(bytes.end(), props.pipelineCacheUUID, props.pipelineCacheUUID + VK_UUID_SIZE);
  DriverCacheHeader header;
  std::copy(bytes.begin(), bytes.end(), header.begin());
  return header;
}

// The smallest file is 68 bytes: this header and the 32 of Vulkan's own. The driver version is
// compared through the outer header, as Vulkan's lacks it, so a driver update drops the cache.
std::vector<uint8_t> ExtractDriverCacheBlob(std::span<const uint8_t> file, const VkPhysicalDeviceProperties& props) {
  if (file.size() > 0x3FFFFFF || file.size() < 36 + 32) return {};
  const DriverCacheHeader header = BuildDriverCacheHeader(props);
  if (!std::equal(header.begin(), header.end(), file.begin())) return {};
  std::span<const uint8_t> blob = file.subspan(36);
  const uint32_t headerSize = Get32(blob.data());
  // The stated header size may exceed 32 but must fit in the blob. Vendor, device and UUID sit at
  // bytes 8, 12 and 16.
  if (headerSize < 32 || headerSize > blob.size() || Get32(blob.data() + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE ||
      Get32(blob.data() + 8) != props.vendorID || Get32(blob.data() + 12) != props.deviceID ||
      std::memcmp(blob.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) != 0)
    return {};
  return {blob.begin(), blob.end()};
}

std::vector<uint8_t> ReadDriverCacheFile(const std::filesystem::path& path, const VkPhysicalDeviceProperties& props) {
  std::ifstream in;
  if (ziv::filesystem::OpenRegularFile(path, in) != ziv::filesystem::ReadOpenResult::kOpened) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1, which falls below the minimum, so the cast and allocation that follow
  // see a sane size.
  if (size < 36 + 32 || size > 0x3FFFFFF) return {};
  std::vector<uint8_t> file(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(file.data()), size)) return {};
  return ExtractDriverCacheBlob(file, props);
}

// The byte is mixed in before the multiplication, as FNV-1a requires. Empty input returns the
// starting value, so a seed without entries has a fixed checksum.
uint64_t Fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// An empty result means refusal; an empty list of descriptions still gives a 32-byte file. An
// entry costs 8 bytes plus 8 per word, so 19 words take 160.
std::vector<uint8_t> SerializeDescriptionSeed(uint32_t abi, const std::vector<std::vector<uint64_t>>& descriptions) {
  if ((abi != 1 && abi != 2) || descriptions.size() > kMaxSeedDescriptions) return {};
  uint64_t entryBytes = 0;
  for (const auto& d : descriptions) {
    if (d.size() < 19 || d.size() > 2048) return {};
    entryBytes += 8 + 8 * d.size();
  }
  // Leaves room for the 32-byte header: 0x3FFFFE0 + 32 is exactly 64 MiB.
  if (entryBytes > 0x3FFFFE0) return {};
  std::vector<uint8_t> entries;
  entries.reserve(entryBytes);
  for (const auto& d : descriptions) {
    Put32(entries, uint32_t(d.size()));
    Put32(entries, 0);
    for (uint64_t w : d) Put64(entries, w);
  }
  std::vector<uint8_t> file(kSeedMagic, kSeedMagic + 8);
  Put32(file, 1);
  Put32(file, abi);
  Put32(file, uint32_t(descriptions.size()));
  Put32(file, 0);
  // The checksum covers the entries but not the header, whose fields the parser checks one by one.
  Put64(file, Fnv1a64(entries));
  file.insert(file.end(), entries.begin(), entries.end());
  return file;
}

// On failure `out` is emptied, so entries read before the fault are not left behind.
bool ParseDescriptionSeed(std::span<const uint8_t> bytes, uint32_t expectedAbi, std::vector<std::vector<uint64_t>>& out,
                          std::string& reason) {
  out.clear();
  auto fail = [&](const char* text) {
    out.clear();
    reason = text;
    return false;
  };
  // The size test stands first because the fixed header reads below reach up to byte 31.
  if (bytes.size() < 32 || bytes.size() > kMaxSeedFileBytes || std::memcmp(bytes.data(), kSeedMagic, 8) != 0)
    return fail("Invalid Vulkan description seed magic/size");
  if (Get32(&bytes[8]) != 1 || (expectedAbi != 1 && expectedAbi != 2) || Get32(&bytes[12]) != expectedAbi || Get32(&bytes[20]) != 0)
    return fail("Vulkan seed version/ABI mismatch");
  const uint32_t count = Get32(&bytes[16]);
  if (count > kMaxSeedDescriptions || Fnv1a64(bytes.subspan(32)) != Get64(&bytes[24])) return fail("Vulkan seed count/checksum invalid");
  size_t at = 32;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 8) return fail("Truncated Vulkan seed entry");
    const uint32_t n = Get32(&bytes[at]);
    // Written as a subtraction from the size: at least 8 bytes are known to remain, so it cannot
    // wrap. The shortest entry needs 8 + 152 bytes.
    if (n < 19 || n > 2048 || Get32(&bytes[at + 4]) != 0 || bytes.size() - at - 8 < 8ull * n)
      return fail("Invalid Vulkan seed entry bounds");
    at += 8;
    std::vector<uint64_t> words(n);
    for (uint32_t k = 0; k < n; ++k, at += 8) words[k] = Get64(&bytes[at]);
    out.push_back(std::move(words));
  }
  // The count and the file's length must agree, so leftover bytes reject the file.
  if (at != bytes.size()) return fail("Trailing Vulkan seed bytes");
  reason.clear();
  return true;
}

// Local descriptions come first and keep their order; those of the seed follow. Duplicates are
// dropped, also within one list, and `local` is replaced at the very end, so a failure leaves it
// as it was.
bool MergeDescriptionSeed(std::span<const uint8_t> embedded, uint32_t abi, std::vector<std::vector<uint64_t>>& local,
                          std::string& reason) {
  std::vector<std::vector<uint64_t>> incoming;
  if (!ParseDescriptionSeed(embedded, abi, incoming, reason)) return false;
  std::vector<std::vector<uint64_t>> merged;
  std::set<std::vector<uint64_t>> seen;
  for (const auto* list : {&local, &incoming}) {
    for (const auto& d : *list) {
      if (seen.count(d)) continue;
      // Checked after the duplicate test, so a full list still accepts descriptions it already
      // has.
      if (merged.size() == kMaxSeedDescriptions) {
        reason = "Merged Vulkan seed exceeds description capacity";
        return false;
      }
      seen.insert(d);
      merged.push_back(d);
    }
  }
  local = std::move(merged);
  reason.clear();
  return true;
}

}  // namespace aerolith::graphics::vulkan
