#include "graphics/vulkan/swapchain.h"

#include "graphics/vulkan/device_selection.h"

namespace aerolith::graphics::vulkan {

bool CreateSwapchain(Context& context, uint32_t width, uint32_t height, bool vsync, Swapchain& out, Error& error) {
  DestroySwapchain(context, out);
  const auto& d = context.dispatch;
  VkSurfaceCapabilitiesKHR caps{};
  if (!CheckVk(d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physicalDevice, context.surface, &caps),
               "Surface capabilities", error)) {
    return false;
  }
  std::vector<VkSurfaceFormatKHR> formats;
  std::vector<VkPresentModeKHR> modes;
  if (!EnumerateWithRetry(
          "Surface formats",
          [&](uint32_t* n, VkSurfaceFormatKHR* p) {
            return d.vkGetPhysicalDeviceSurfaceFormatsKHR(context.physicalDevice, context.surface, n, p);
          },
          formats, error) ||
      !EnumerateWithRetry(
          "Surface present modes",
          [&](uint32_t* n, VkPresentModeKHR* p) {
            return d.vkGetPhysicalDeviceSurfacePresentModesKHR(context.physicalDevice, context.surface, n, p);
          },
          modes, error)) {
    return false;
  }
  const SurfaceConfiguration config =
      ChooseSurfaceConfiguration(caps, formats, modes, uint64_t(width) | (uint64_t(height) << 32), vsync);
  if (!config.valid) return true;  // a zero-sized surface: nothing to present into for now
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = context.surface;
  info.minImageCount = config.imageCount;
  info.imageFormat = config.format;
  info.imageColorSpace = config.colorSpace;
  info.imageExtent = {config.width, config.height};
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const uint32_t families[2] = {context.graphicsFamily, context.presentFamily};
  if (context.graphicsFamily != context.presentFamily) {
    info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    info.queueFamilyIndexCount = 2;
    info.pQueueFamilyIndices = families;
  }
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = config.presentMode;
  info.clipped = VK_TRUE;
  if (!CheckVk(d.vkCreateSwapchainKHR(context.device, &info, nullptr, &out.handle), "Create swapchain", error)) {
    return false;
  }
  out.extent = {config.width, config.height};
  out.format = config.format;
  if (!EnumerateWithRetry(
          "Swapchain images",
          [&](uint32_t* n, VkImage* p) { return d.vkGetSwapchainImagesKHR(context.device, out.handle, n, p); },
          out.images, error)) {
    return false;
  }
  VkAttachmentDescription attachment{};
  attachment.format = out.format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour;
  // The acquire semaphore is waited at colour output: the image's layout change waits for it too.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  pass.attachmentCount = 1;
  pass.pAttachments = &attachment;
  pass.subpassCount = 1;
  pass.pSubpasses = &subpass;
  pass.dependencyCount = 1;
  pass.pDependencies = &dependency;
  if (!CheckVk(d.vkCreateRenderPass(context.device, &pass, nullptr, &out.renderPass), "Swapchain render pass", error)) {
    return false;
  }
  for (VkImage image : out.images) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = out.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView handle = VK_NULL_HANDLE;
    if (!CheckVk(d.vkCreateImageView(context.device, &view, nullptr, &handle), "Swapchain image view", error)) {
      return false;
    }
    out.views.push_back(handle);
    VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer.renderPass = out.renderPass;
    framebuffer.attachmentCount = 1;
    framebuffer.pAttachments = &handle;
    framebuffer.width = out.extent.width;
    framebuffer.height = out.extent.height;
    framebuffer.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (!CheckVk(d.vkCreateFramebuffer(context.device, &framebuffer, nullptr, &fb), "Swapchain framebuffer", error)) {
      return false;
    }
    out.framebuffers.push_back(fb);
  }
  error.Reset();
  return true;
}

void DestroySwapchain(Context& context, Swapchain& swapchain) {
  const auto& d = context.dispatch;
  if (context.device) {
    for (VkFramebuffer fb : swapchain.framebuffers) d.vkDestroyFramebuffer(context.device, fb, nullptr);
    for (VkImageView view : swapchain.views) d.vkDestroyImageView(context.device, view, nullptr);
    if (swapchain.renderPass) d.vkDestroyRenderPass(context.device, swapchain.renderPass, nullptr);
    if (swapchain.handle) d.vkDestroySwapchainKHR(context.device, swapchain.handle, nullptr);
  }
  swapchain = Swapchain{};
}

}  // namespace aerolith::graphics::vulkan
