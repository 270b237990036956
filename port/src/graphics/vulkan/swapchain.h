// The window's swapchain: its images, one render pass that clears and presents them, and a framebuffer each.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

struct Swapchain {
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  VkExtent2D extent{};
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;
  uint32_t imageCount() const { return uint32_t(images.size()); }
};

// Makes the swapchain of the context's surface at about width x height (the surface may fix its own size).
bool CreateSwapchain(Context& context, uint32_t width, uint32_t height, bool vsync, Swapchain& out, Error& error);
void DestroySwapchain(Context& context, Swapchain& swapchain);

}  // namespace aerolith::graphics::vulkan
