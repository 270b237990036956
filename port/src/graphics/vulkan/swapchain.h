// The window's swapchain: its images, one render pass that clears and presents them, and a framebuffer each. It is
// bound to one context for its whole life; Create also recreates it after the surface changed.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

class Swapchain {
 public:
  Swapchain() = default;
  Swapchain(const Swapchain&) = delete;
  Swapchain& operator=(const Swapchain&) = delete;
  ~Swapchain();

  // A zero extent (a minimised window) succeeds without images: there is nothing to present into until the next
  // Create. A failure leaves the object reset with the error filled.
  bool Create(Context& context, VkExtent2D extent, bool vsync, Error& error);
  // Destroys the framebuffers, the render pass and the views.
  void Reset();
  // Reset and the swapchain itself.
  void Destroy();

  uint32_t imageCount() const { return uint32_t(images.size()); }
  uint64_t generation() const { return generation_; }

  VkSwapchainKHR handle = VK_NULL_HANDLE;
  VkExtent2D extent{};
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkColorSpaceKHR colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;

 private:
  bool Fail(Error& error);

  Context* context_ = nullptr;
  uint64_t generation_ = 0;
};

}  // namespace aerolith::graphics::vulkan
