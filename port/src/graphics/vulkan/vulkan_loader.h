// The Vulkan loader, opened at run time, and the one table of entry points the backend calls Vulkan through.
#pragma once

#include <string>

#include "graphics/vulkan/vulkan_error.h"

namespace aerolith::graphics::vulkan {

// X(name, required): the three groups in their fixed order.
#define AEROLITH_VK_GLOBAL_FUNCTIONS(X)        \
  X(vkEnumerateInstanceVersion, false)         \
  X(vkEnumerateInstanceExtensionProperties, true) \
  X(vkEnumerateInstanceLayerProperties, true)  \
  X(vkCreateInstance, true)

// The two debug messenger commands are optional because they resolve only when the debug utils
// extension is enabled on the instance, so test them for null before a call. vkGetDeviceProcAddr
// must stay in this group: LoadDeviceFunctions fetches the whole device group through it.
#define AEROLITH_VK_INSTANCE_FUNCTIONS(X)               \
  X(vkDestroyInstance, true)                            \
  X(vkCreateDebugUtilsMessengerEXT, false)              \
  X(vkDestroyDebugUtilsMessengerEXT, false)             \
  X(vkDestroySurfaceKHR, true)                          \
  X(vkEnumeratePhysicalDevices, true)                   \
  X(vkGetPhysicalDeviceProperties2, true)               \
  X(vkGetPhysicalDeviceQueueFamilyProperties, true)     \
  X(vkGetPhysicalDeviceMemoryProperties, true)          \
  X(vkGetPhysicalDeviceFeatures, true)                  \
  X(vkGetPhysicalDeviceFeatures2, true)                 \
  X(vkGetPhysicalDeviceFormatProperties, true)          \
  X(vkGetPhysicalDeviceImageFormatProperties, true)     \
  X(vkGetPhysicalDeviceSurfaceSupportKHR, true)         \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, true)    \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR, true)         \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR, true)    \
  X(vkEnumerateDeviceExtensionProperties, true)         \
  X(vkCreateDevice, true)                               \
  X(vkGetDeviceProcAddr, true)

// X takes the name alone: there is no optional entry here, and one name that does not resolve
// makes LoadDeviceFunctions fail. Adding a command that some devices lack would therefore make the
// load fail on them.
#define AEROLITH_VK_DEVICE_FUNCTIONS(X)                                                                        \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR)    \
  X(vkGetSwapchainImagesKHR) X(vkAcquireNextImageKHR) X(vkQueuePresentKHR) X(vkCreateImageView)                 \
  X(vkDestroyImageView) X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkCreateFramebuffer)                     \
  X(vkDestroyFramebuffer) X(vkCreateCommandPool) X(vkDestroyCommandPool) X(vkAllocateCommandBuffers)            \
  X(vkResetCommandPool) X(vkBeginCommandBuffer) X(vkEndCommandBuffer) X(vkCreateSemaphore) X(vkDestroySemaphore) \
  X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences) X(vkResetFences) X(vkCreateQueryPool)                   \
  X(vkDestroyQueryPool) X(vkCmdResetQueryPool) X(vkCmdWriteTimestamp) X(vkGetQueryPoolResults) X(vkQueueSubmit) \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory)     \
  X(vkBindBufferMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkFlushMappedMemoryRanges)                            \
  X(vkInvalidateMappedMemoryRanges) X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements)          \
  X(vkBindImageMemory) X(vkCmdPipelineBarrier) X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage)                     \
  X(vkCmdCopyImageToBuffer) X(vkCmdCopyImage) X(vkCmdResolveImage) X(vkCreateDescriptorSetLayout)               \
  X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkResetDescriptorPool) \
  X(vkAllocateDescriptorSets) X(vkFreeDescriptorSets) X(vkUpdateDescriptorSets) X(vkCreateSampler)              \
  X(vkDestroySampler) X(vkCmdBindDescriptorSets) X(vkCmdBindIndexBuffer) X(vkCmdDrawIndexed)                    \
  X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage) X(vkCmdClearAttachments) X(vkCreateShaderModule)       \
  X(vkDestroyShaderModule) X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateGraphicsPipelines)    \
  X(vkDestroyPipeline) X(vkCmdBeginRenderPass) X(vkCmdEndRenderPass) X(vkCmdBindPipeline)                       \
  X(vkCmdBindVertexBuffers) X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdDraw) X(vkCmdSetBlendConstants)       \
  X(vkCmdSetStencilReference) X(vkCreatePipelineCache) X(vkDestroyPipelineCache) X(vkGetPipelineCacheData)      \
  X(vkCreateComputePipelines) X(vkCmdPushConstants) X(vkCmdDispatch)

// One pointer per listed command, each null until its group is loaded. The groups are filled in
// order: global, then instance once vkCreateInstance has made one, then device once vkCreateDevice
// has. Instance and device pointers belong to the handles they were loaded with, so a new device
// needs its group loaded again.
struct DispatchTable {
// The `...` swallows the `required` argument, which matters to loading and not to the layout. Each
// listed name needs a matching PFN_ type in the Vulkan headers.
#define AEROLITH_VK_MEMBER(name, ...) PFN_##name name = nullptr;
#define AEROLITH_VK_DEVICE_MEMBER(name) PFN_##name name = nullptr;
  AEROLITH_VK_GLOBAL_FUNCTIONS(AEROLITH_VK_MEMBER)
  AEROLITH_VK_INSTANCE_FUNCTIONS(AEROLITH_VK_MEMBER)
  AEROLITH_VK_DEVICE_FUNCTIONS(AEROLITH_VK_DEVICE_MEMBER)
#undef AEROLITH_VK_MEMBER
#undef AEROLITH_VK_DEVICE_MEMBER
};
// 4 global, 19 instance and 89 device entries make 112 pointers, 896 bytes where a pointer takes
// 8. Adding or removing a list entry breaks the build until this count is changed too.
static_assert(sizeof(DispatchTable) == 112 * sizeof(void*));

// Fills the device group through the table's vkGetDeviceProcAddr.
bool LoadDeviceFunctions(DispatchTable& table, VkDevice device, Error& error);

// Holds the dlopen handle and has no destructor to close it, so the owner must call Unload. A copy
// shares the handle without a reference of its own, so unload through one copy only.
struct VulkanLibrary {
  // The module handle (dlopen) and the loader's vkGetInstanceProcAddr; both null until Load succeeds.
  void* module = nullptr;
  PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;

  // An empty path means the system loader, libvulkan.so.1.
  bool Load(Error& error, const std::string& path = {});
  // This and the instance form need a successful Load first; without it they fail with an error
  // that names vkGetInstanceProcAddr. They write to the table and leave the library unchanged.
  bool LoadGlobalFunctions(DispatchTable& table, Error& error) const;
  bool LoadInstanceFunctions(DispatchTable& table, VkInstance instance, Error& error) const;
  // Does nothing to the module when none is open. Afterwards Load can open a loader again, from
  // another path if wanted.
  void Unload();
};

}  // namespace aerolith::graphics::vulkan
