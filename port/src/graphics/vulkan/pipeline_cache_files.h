// The two files of the game pipeline cache: the driver's pipeline cache behind a header that ties it to the
// GPU and driver, and the description seed of the pipelines created at run time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

inline constexpr uint32_t kMaxSeedDescriptions = 8192;
inline constexpr uint64_t kMaxSeedFileBytes = 0x4000000;

using DriverCacheHeader = std::array<uint8_t, 36>;
DriverCacheHeader BuildDriverCacheHeader(const VkPhysicalDeviceProperties& properties);
inline DriverCacheHeader BuildDriverCacheHeader(const Context& context) { return BuildDriverCacheHeader(context.properties); }

// The driver blob of a cache file image when its header and the blob's own standard header match the device;
// empty otherwise.
std::vector<uint8_t> ExtractDriverCacheBlob(std::span<const uint8_t> file, const VkPhysicalDeviceProperties& properties);
// Reads the cache file at `path` (missing, oversized or foreign files give an empty blob).
std::vector<uint8_t> ReadDriverCacheFile(const std::filesystem::path& path, const VkPhysicalDeviceProperties& properties);

uint64_t Fnv1a64(std::span<const uint8_t> bytes);
std::vector<uint8_t> SerializeDescriptionSeed(uint32_t abi, const std::vector<std::vector<uint64_t>>& descriptions);
bool ParseDescriptionSeed(std::span<const uint8_t> bytes, uint32_t expectedAbi, std::vector<std::vector<uint64_t>>& out,
                          std::string& reason);
bool MergeDescriptionSeed(std::span<const uint8_t> embedded, uint32_t abi, std::vector<std::vector<uint64_t>>& local,
                          std::string& reason);

}  // namespace aerolith::graphics::vulkan
