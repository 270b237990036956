// Per-subresource layout and last-use tracking of the backend's images, and the barriers that move them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "graphics/vulkan/vulkan_loader.h"

namespace aerolith::graphics::vulkan {

struct ImageState {
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkPipelineStageFlags stages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  VkAccessFlags access = 0;
};

ImageState ColorAttachmentState();
ImageState DepthAttachmentState();
ImageState ShaderReadState(bool depth);
ImageState TransferSourceState();
ImageState TransferDestinationState();

class ImageTracker {
 public:
  explicit ImageTracker(const DispatchTable& dispatch) : dispatch_(&dispatch) {}

  bool Register(VkImage image, uint32_t mipLevels, uint32_t arrayLayers, uint32_t aspectMask, Error& error);
  void Unregister(VkImage image);
  // Throws std::out_of_range("Untracked image subresource") for anything not tracked.
  ImageState Find(VkImage image, uint32_t aspectMask, uint32_t mip, uint32_t layer) const;
  bool Transition(VkCommandBuffer cmd, VkImage image, VkImageSubresourceRange& range, const ImageState& target, Error& error);

  // Called with the command buffer just before a transition records its barrier (never for a transition that
  // needs none), under the tracker's lock: the owner ends a render pass it has open there, since no barrier may
  // land inside one. It must not call the tracker.
  std::function<void(VkCommandBuffer)> preBarrier;

 private:
  struct Tracked {
    uint32_t mips = 0;
    uint32_t layers = 0;
    uint32_t aspect = 0;
    std::vector<ImageState> states;
  };
  const DispatchTable* dispatch_;
  mutable std::mutex mutex_;
  std::map<VkImage, Tracked> images_;
  std::vector<VkImageMemoryBarrier> barriers_;  // reused so that a transition allocates nothing
};

}  // namespace aerolith::graphics::vulkan
