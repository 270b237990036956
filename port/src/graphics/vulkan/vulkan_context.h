// The shared state of the Vulkan backend: loader, instance, chosen GPU, logical device and queues.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/vulkan/vulkan_loader.h"

namespace aerolith::graphics::vulkan {

// What SelectGpu needs to know about one queue family; its position in GpuCandidate::queueFamilies
// is the Vulkan family index.
struct QueueFamilyCandidate {
  uint32_t queueFlags = 0;
  bool presentSupported = false;
};

// A GPU described without Vulkan handles, so that selection can run on hand-made lists as well.
struct GpuCandidate {
  std::string name;
  std::string uuidText;
  uint32_t apiVersion = 0;
  uint32_t deviceType = 0;
  bool hasSwapchain = false;
  std::vector<QueueFamilyCandidate> queueFamilies;
};

// Index and families mean something only when found is true; otherwise errorText holds the reason.
struct GpuSelection {
  uint64_t candidateIndex = 0;
  bool found = false;
  uint32_t graphicsFamily = 0;
  uint32_t presentFamily = 0;
  std::string errorText;
};

GpuSelection SelectGpu(std::span<const GpuCandidate> candidates, std::string_view requestedUuid);

// The two-call enumeration with its retry rule: `call(count*, data*)` is asked for the count, then for the data;
// VK_INCOMPLETE starts over, and the fourth one gives up.
template <typename T, typename Call>
bool EnumerateWithRetry(const char* operation, Call&& call, std::vector<T>& out, Error& error) {
  for (int incomplete = 0;;) {
    uint32_t count = 0;
    VkResult result = call(&count, nullptr);
    // Only real errors stop here; VK_INCOMPLETE from the count call is let through, and the data
    // call decides.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) return CheckVk(result, operation, error);
    out.assign(count, T{});
    result = call(&count, out.data());
    if (result == VK_SUCCESS) {
      // The list can shrink between the two calls. If 5 were counted and 4 written, the blank
      // fifth entry is cut off.
      out.resize(count);
      return true;
    }
    if (result != VK_INCOMPLETE) return CheckVk(result, operation, error);
    if (++incomplete == 4) {
      SetError(error, operation, VK_INCOMPLETE, "Enumeration changed repeatedly");
      return false;
    }
  }
}

// Owns the instance, surface, device and messenger and destroys them in its destructor. Objects
// made from the device must be gone before that. The handles are public for the rest of the
// backend to read.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool InitializeInstance(std::span<const char* const> requiredExtensions, bool validation, Error& error);
  bool InitializeDevice(VkSurfaceKHR surface, std::string_view requestedGpuUuid, Error& error,
                        const VkPhysicalDeviceFeatures* requestedFeatures, bool requireMirrorClamp,
                        bool wantTimelineSemaphores, bool globalResources);
  void Log(const std::string& line) const;
  bool EnumerateGpus(VkSurfaceKHR surface, std::vector<GpuCandidate>& out, Error& error);
  bool EnumerateDeviceExtensions(std::vector<VkExtensionProperties>& out, Error& error,
                                 const char* operation = "Device extensions") const;

  static VKAPI_ATTR VkBool32 VKAPI_CALL ValidationCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                           VkDebugUtilsMessageTypeFlagsEXT types,
                                                           const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                           void* user);

  // Receives each log line, including validation messages that arrive in the middle of a Vulkan
  // call. When empty, lines go to stderr.
  std::function<void(const std::string&)> logSink;
  DispatchTable dispatch;
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue graphicsQueue = VK_NULL_HANDLE;
  VkQueue presentQueue = VK_NULL_HANDLE;
  uint32_t graphicsFamily = 0;
  // Equals graphicsFamily when one family serves both, and presentQueue is then the same queue as
  // graphicsQueue.
  uint32_t presentFamily = 0;
  GpuCandidate chosenGpu;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  VkPhysicalDeviceFeatures enabledFeatures{};
  bool mirrorClampEnabled = false;
  bool timelineSemaphoresEnabled = false;
  // All zero unless the device was created with global resources; its pNext is null either way.
  VkPhysicalDeviceDescriptorIndexingFeatures descriptorIndexingFeatures{};
  // True only if validation was requested and both the layer and the extension were found.
  bool validationEnabled = false;
  VulkanLibrary loader;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  // Filled by EnumerateGpus, in the order of the candidates it returns.
  std::vector<VkPhysicalDevice> physicalDevices;
};

}  // namespace aerolith::graphics::vulkan
