// A recording dispatch table for what the software device cannot give on demand (descriptor-indexing limits,
// a missing layout support query, an unsupported layout) or show (the descriptors written): it hands out
// handles, answers the descriptor-indexing queries with configurable limits, and records descriptor writes.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/descriptor_store.h"

namespace aerolith::graphics::vulkan::testing {

struct RecordedWrite {
  uint32_t binding = 0;
  uint32_t element = 0;
  VkDescriptorType type{};
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0, range = 0;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
};

struct RecordingDevice {
  RecordingDevice();
  ~RecordingDevice();
  std::unique_ptr<Context> context;
  // What the fakes answer and what they saw.
  VkPhysicalDeviceDescriptorIndexingProperties indexing{};
  bool layoutSupported = true;
  bool supportQueryAvailable = true;
  std::vector<RecordedWrite> writes;
  VkDescriptorSetLayoutCreateInfo lastLayout{};

  static RecordingDevice* current;
  VkPhysicalDeviceDescriptorIndexingFeatures AllFeatures() const;

  // Resources of this context that own no Vulkan objects of their own.
  std::shared_ptr<BufferResource> Buffer(uint64_t size, uint64_t baseOffset = 0);
  std::shared_ptr<TextureResource> Texture(VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D);
  std::shared_ptr<SamplerResource> Sampler();
  uint64_t nextHandle = 0x1000;
  std::map<VkBuffer, uint64_t> bufferSizes;
  uint64_t freedSets = 0;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
};

}  // namespace aerolith::graphics::vulkan::testing
