/*
 * Builds what the window is presented through, in dependency order: the swapchain, a view for each
 * of its images, one render pass, then a framebuffer for each view. Create first waits for the
 * device and tears the previous set down, so it serves both the first build and a rebuild. Later
 * failures go through Fail, which destroys whatever had been made by then. A zero extent is a
 * success that leaves no handle and no images, so callers must look at these and not just at the
 * result.
 */
#include "graphics/vulkan/swapchain.h"

#include <fmt/format.h>

#include "graphics/vulkan/device_selection.h"
#include "graphics/vulkan/fixed_pipeline.h"

namespace aerolith::graphics::vulkan {

Swapchain::~Swapchain() { Destroy(); }

// The context is touched only when there is something to destroy: an empty swapchain may outlive it.
void Swapchain::Reset() {
  if ((renderPass || !views.empty() || !framebuffers.empty()) && context_ && context_->device) {
    const auto& d = context_->dispatch;
    // Framebuffers refer to the views and the render pass, so they go first.
    for (VkFramebuffer fb : framebuffers) d.vkDestroyFramebuffer(context_->device, fb, nullptr);
    for (VkImageView view : views) d.vkDestroyImageView(context_->device, view, nullptr);
    if (renderPass) d.vkDestroyRenderPass(context_->device, renderPass, nullptr);
  }
  framebuffers.clear();
  views.clear();
  // The images belong to the swapchain and are freed with it; only the list is dropped here.
  images.clear();
  renderPass = VK_NULL_HANDLE;
}

void Swapchain::Destroy() {
  // The views must be gone before the swapchain that owns their images.
  Reset();
  if (handle && context_ && context_->device) context_->dispatch.vkDestroySwapchainKHR(context_->device, handle, nullptr);
  handle = VK_NULL_HANDLE;
  extent = {};
}

// Cleans up and gives false, so that a caller can return it directly. The error is not touched:
// the caller has already filled it.
bool Swapchain::Fail(Error&) {
  Destroy();
  return false;
}

bool Swapchain::Create(Context& context, VkExtent2D requested, bool vsync, Error& error) {
  // The handles held here came from the first context's device and can only be destroyed through
  // it, so a second context is refused before anything is changed.
  if (context_ && context_ != &context) {
    SetError(error, "Swapchain", -3, "Cannot change owning context");
    return false;
  }
  context_ = &context;
  const auto& d = context.dispatch;
  // Submitted work may still use the old framebuffers and views, so the device must be idle before
  // they are destroyed.
  if (!CheckVk(d.vkDeviceWaitIdle(context.device), "Swapchain retirement", error)) return Fail(error);
  Reset();
  // The old swapchain goes before the new one is made: a window has at most one.
  Destroy();
  if (requested.width == 0 || requested.height == 0) {
    context.Log("swapchain suspended (zero extent)");
    error.Reset();
    return true;
  }
  VkSurfaceCapabilitiesKHR caps{};
  if (!CheckVk(d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physicalDevice, context.surface, &caps),
               "Surface capabilities", error)) {
    return Fail(error);
  }
  // Both sides at 0xFFFFFFFF mean that the surface has no size of its own and takes the
  // swapchain's. This must not be mistaken for a real size, while a zero side means there is
  // nothing to present into.
  const bool anySize = caps.currentExtent.width == 0xFFFFFFFFu && caps.currentExtent.height == 0xFFFFFFFFu;
  if (!anySize && (caps.currentExtent.width == 0 || caps.currentExtent.height == 0)) {
    context.Log("swapchain suspended (surface zero extent)");
    error.Reset();
    return true;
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
          "Present modes",
          [&](uint32_t* n, VkPresentModeKHR* p) {
            return d.vkGetPhysicalDeviceSurfacePresentModesKHR(context.physicalDevice, context.surface, n, p);
          },
          modes, error)) {
    return Fail(error);
  }
  // The requested size travels as one 64-bit number, width in the low half and height in the high
  // half: 1280x720 is 1280 | (720 << 32).
  const SurfaceConfiguration config = ChooseSurfaceConfiguration(
      caps, formats, modes, uint64_t(requested.width) | (uint64_t(requested.height) << 32), vsync);
  if (!config.valid) {
    SetError(error, "Swapchain policy", -3, "Surface has no usable format/mode/extent");
    return Fail(error);
  }
  if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
    SetError(error, "Surface usage", -11, "Surface lacks color attachment support");
    return Fail(error);
  }
  // The first supported mode in the list wins, so an opaque window is preferred and inheriting the
  // window system's setting is the last resort.
  VkCompositeAlphaFlagBitsKHR alpha = VkCompositeAlphaFlagBitsKHR(0);
  for (VkCompositeAlphaFlagBitsKHR candidate :
       {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR}) {
    if (caps.supportedCompositeAlpha & candidate) {
      alpha = candidate;
      break;
    }
  }
  if (!alpha) {
    SetError(error, "Surface alpha", -3, "No composite alpha mode");
    return Fail(error);
  }
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = context.surface;
  info.minImageCount = config.imageCount;
  info.imageFormat = config.format;
  info.imageColorSpace = config.colorSpace;
  info.imageExtent = {config.width, config.height};
  info.imageArrayLayers = 1;
  // Transfer source as well: the window's picture can be read back.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  const uint32_t families[2] = {context.graphicsFamily, context.presentFamily};
  // With two queue families the images are shared concurrently, which spares ownership transfers
  // between drawing and presenting. With one family the zero-initialised mode, exclusive, stays.
  if (context.graphicsFamily != context.presentFamily) {
    info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    info.queueFamilyIndexCount = 2;
    info.pQueueFamilyIndices = families;
  }
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = alpha;
  info.presentMode = config.presentMode;
  info.clipped = VK_TRUE;
  if (!CheckVk(d.vkCreateSwapchainKHR(context.device, &info, nullptr, &handle), "CreateSwapchain", error)) {
    // Cleared so that Destroy, called by Fail, does not pass on a handle from a failed creation.
    handle = VK_NULL_HANDLE;
    return Fail(error);
  }
  extent = {config.width, config.height};
  format = config.format;
  colorSpace = config.colorSpace;
  presentMode = config.presentMode;
  if (!EnumerateWithRetry(
          "Swapchain images",
          [&](uint32_t* n, VkImage* p) { return d.vkGetSwapchainImagesKHR(context.device, handle, n, p); }, images,
          error)) {
    return Fail(error);
  }
  for (VkImage image : images) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView made = VK_NULL_HANDLE;
    if (!CheckVk(d.vkCreateImageView(context.device, &view, nullptr, &made), "CreateImageView", error)) {
      return Fail(error);
    }
    // Stored one by one: if a later view fails, Fail finds the earlier ones in the list and
    // destroys them.
    views.push_back(made);
  }
  if (!CreatePresentRenderPass(context, format, "CreateRenderPass", renderPass, error)) {
    renderPass = VK_NULL_HANDLE;
    return Fail(error);
  }
  for (VkImageView view : views) {
    VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer.renderPass = renderPass;
    framebuffer.attachmentCount = 1;
    framebuffer.pAttachments = &view;
    framebuffer.width = extent.width;
    framebuffer.height = extent.height;
    framebuffer.layers = 1;
    VkFramebuffer made = VK_NULL_HANDLE;
    if (!CheckVk(d.vkCreateFramebuffer(context.device, &framebuffer, nullptr, &made), "CreateFramebuffer", error)) {
      return Fail(error);
    }
    framebuffers.push_back(made);
  }
  // Counts complete builds only; a suspended or failed Create leaves the number as it was.
  ++generation_;
  context.Log(fmt::format("swapchain generation={} extent={}x{} images={} format={}", generation_, extent.width,
                          extent.height, images.size(), int(format)));
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
