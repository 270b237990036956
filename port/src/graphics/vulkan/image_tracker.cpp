/*
 * Keeps the last recorded layout, stages and access of every mip and layer of each registered
 * image, and derives barriers from them. An image must be registered first; Transition then
 * compares the stored state with the wanted one, records one barrier call for the subresources
 * that need it and stores the new state. The free functions supply the usual target states. The
 * stored states follow the order of recording, not of execution, so command buffers must be
 * submitted in the order they were recorded. One mutex guards the table and the reused barrier
 * list.
 */
#include "graphics/vulkan/image_tracker.h"

#include <stdexcept>

namespace aerolith::graphics::vulkan {

// Read access is listed beside write because blending and loading an attachment read its old
// contents.
ImageState ColorAttachmentState() {
  return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
}
// Both test stages are named because depth can be read and written before the fragment shader or
// after it.
ImageState DepthAttachmentState() {
  return {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
}
// Covers vertex as well as fragment shaders, so a texture can move between the two without another
// barrier.
ImageState ShaderReadState(bool depth) {
  return {depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT};
}
ImageState TransferSourceState() {
  return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
}
ImageState TransferDestinationState() {
  return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
}

// New subresources start as UNDEFINED with no access. A handle still in the table is refused, so
// Unregister must run before a handle value that Vulkan has reused can be registered again.
bool ImageTracker::Register(VkImage image, uint32_t mipLevels, uint32_t arrayLayers, uint32_t aspectMask, Error& error) {
  std::lock_guard lock(mutex_);
  if (!image || mipLevels == 0 || arrayLayers == 0 || aspectMask < 1 || aspectMask > 7 ||
      uint64_t(mipLevels) * arrayLayers > 65536 || images_.count(image)) {
    SetError(error, "Image state", "Invalid or duplicate tracked image");
    return false;
  }
  Tracked& t = images_[image];
  t.mips = mipLevels;
  t.layers = arrayLayers;
  t.aspect = aspectMask;
  t.states.assign(size_t(mipLevels) * arrayLayers, ImageState{});
  error.Reset();
  return true;
}

// An unknown handle is ignored.
void ImageTracker::Unregister(VkImage image) {
  std::lock_guard lock(mutex_);
  images_.erase(image);
}

// One shared aspect bit is enough here, whereas Transition wants the exact mask. States are stored
// layer by layer: with 3 mips, mip 1 of layer 2 is at 1 + 2 x 3 = 7. The result is a copy, so it
// stays valid after the lock is released.
ImageState ImageTracker::Find(VkImage image, uint32_t aspectMask, uint32_t mip, uint32_t layer) const {
  {
    std::lock_guard lock(mutex_);
    auto it = images_.find(image);
    if (it != images_.end() && (it->second.aspect & aspectMask) && mip < it->second.mips && layer < it->second.layers)
      return it->second.states[mip + size_t(layer) * it->second.mips];
  }
  throw std::out_of_range("Untracked image subresource");
}

// Each failure returns before a barrier is recorded or a state changed, so the table still matches
// the command buffer afterwards.
bool ImageTracker::Transition(VkCommandBuffer cmd, VkImage image, VkImageSubresourceRange& range, const ImageState& target,
                              Error& error) {
  std::lock_guard lock(mutex_);
  auto it = images_.find(image);
  if (it == images_.end() || !cmd || !dispatch_->vkCmdPipelineBarrier) {
    SetError(error, "Image transition", "Missing recording command or tracked image");
    return false;
  }
  Tracked& t = it->second;
  if (range.baseMipLevel >= t.mips || range.baseArrayLayer >= t.layers || range.aspectMask != t.aspect || target.stages == 0) {
    SetError(error, "Image transition", "Invalid subresource or separate depth/stencil transition without feature");
    return false;
  }
  // The "remaining" counts are resolved in the caller's own range: base mip 2 of 5 becomes a count
  // of 3. The base was checked above, so the subtraction cannot wrap.
  if (range.levelCount == VK_REMAINING_MIP_LEVELS) range.levelCount = t.mips - range.baseMipLevel;
  if (range.layerCount == VK_REMAINING_ARRAY_LAYERS) range.layerCount = t.layers - range.baseArrayLayer;
  if (range.levelCount == 0 || range.layerCount == 0 || uint64_t(range.baseMipLevel) + range.levelCount > t.mips ||
      uint64_t(range.baseArrayLayer) + range.layerCount > t.layers) {
    SetError(error, "Image transition", "Subresource range exceeds tracked image");
    return false;
  }
  // An equal state is skipped only when it has no write access. Two shader reads in a row need
  // nothing, but two transfer writes in a row still need a barrier to keep their order.
  constexpr VkAccessFlags kWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_MEMORY_WRITE_BIT;
  barriers_.clear();
  VkPipelineStageFlags sourceStages = 0;
  for (uint32_t layer = range.baseArrayLayer; layer < range.baseArrayLayer + range.layerCount; ++layer) {
    for (uint32_t mip = range.baseMipLevel; mip < range.baseMipLevel + range.levelCount; ++mip) {
      ImageState& s = t.states[mip + size_t(layer) * t.mips];
      if (s.layout == target.layout && s.stages == target.stages && s.access == target.access && !(s.access & kWrites)) {
        continue;
      }
      VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b.srcAccessMask = s.access;
      b.dstAccessMask = target.access;
      // An old layout of UNDEFINED lets the driver discard the contents, which is what a
      // subresource gets on its first transition.
      b.oldLayout = s.layout;
      b.newLayout = target.layout;
      b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = image;
      b.subresourceRange = {range.aspectMask, mip, 1, layer, 1};
      barriers_.push_back(b);
      // The single barrier call takes one source mask, so it has to wait for the stages of all the
      // subresources gathered.
      sourceStages |= s.stages;
    }
  }
  if (!barriers_.empty()) {
    if (preBarrier) preBarrier(cmd);
    dispatch_->vkCmdPipelineBarrier(cmd, sourceStages, target.stages, 0, 0, nullptr, 0, nullptr, uint32_t(barriers_.size()),
                                    barriers_.data());
  }
  // Skipped subresources already equal the target, so writing the whole range is harmless.
  for (uint32_t layer = range.baseArrayLayer; layer < range.baseArrayLayer + range.layerCount; ++layer) {
    for (uint32_t mip = range.baseMipLevel; mip < range.baseMipLevel + range.levelCount; ++mip) {
      t.states[mip + size_t(layer) * t.mips] = target;
    }
  }
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
