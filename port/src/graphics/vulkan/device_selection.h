// Pure choices from what the device and the surface report: swapchain configuration, memory type, flush range
// and the descriptor limits the layouts are sized from; and the reader of stand-alone SPIR-V files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "graphics/vulkan/vulkan_error.h"

namespace aerolith::graphics::vulkan {

struct SurfaceConfiguration {
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkColorSpaceKHR colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t imageCount = 0;
  bool valid = false;
};

struct MemoryTypeChoice {
  uint32_t typeIndex = 0;
  bool found = false;
};

struct FlushRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool valid = false;
};

struct DeviceDescriptorLimits {
  uint32_t perStageStorageBuffers = 0;
  uint32_t perStageUniformBuffers = 0;
  uint32_t perStageSampledImages = 0;
  uint32_t perStageSamplers = 0;
  uint32_t boundDescriptorSets = 0;
  uint32_t vertexInputAttributes = 0;
  uint32_t vertexOutputComponents = 0;
  uint32_t fragmentInputComponents = 0;
  uint8_t sampledImageArrayDynamicIndexing = 0;
  uint8_t storageBufferArrayDynamicIndexing = 0;
  uint8_t clipDistance = 0;
  uint8_t cullDistance = 0;
  uint32_t perSetStorageBuffers = 0;
  uint32_t perSetUniformBuffers = 0;
  uint32_t perSetSampledImages = 0;
  uint32_t perSetSamplers = 0;
  uint32_t boundDescriptorSets2 = 0;
  uint64_t reserved0 = 0;
  uint64_t reserved1 = 0;
  uint32_t perStageResources = 0;
};

SurfaceConfiguration ChooseSurfaceConfiguration(const VkSurfaceCapabilitiesKHR& capabilities,
                                                std::span<const VkSurfaceFormatKHR> formats,
                                                std::span<const VkPresentModeKHR> presentModes, uint64_t requestedExtent,
                                                bool vsync);
MemoryTypeChoice ChooseMemoryType(uint32_t allowedTypeBits, std::span<const uint32_t> typeFlags, uint32_t required,
                                  uint32_t preferred);
// The property flags of the memory types in type order, as ChooseMemoryType takes them.
std::vector<uint32_t> MemoryTypeFlags(const VkPhysicalDeviceMemoryProperties& properties);
FlushRange AlignFlushRange(uint64_t offset, uint64_t size, uint64_t allocationSize, uint64_t atomSize);
DeviceDescriptorLimits ReadDeviceDescriptorLimits(const VkPhysicalDeviceLimits& limits, const VkPhysicalDeviceFeatures& enabled);
bool ReadSpirv(const std::filesystem::path& path, std::vector<uint32_t>& words, Error& error);

}  // namespace aerolith::graphics::vulkan
