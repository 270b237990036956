/*
 * Brings up Vulkan in two stages and tears it down again. InitializeInstance loads the library and
 * creates the instance; the caller then makes a surface from that instance and hands it to
 * InitializeDevice. That call lists the GPUs through EnumerateGpus, lets SelectGpu pick one with
 * its queue families, and creates the device with the requested extensions and features. Handles
 * are stored in the Context as soon as they exist, so after a failure at any stage the destructor
 * releases what was made.
 */
#include "graphics/vulkan/vulkan_context.h"

#include <cstring>
#include <iostream>

namespace aerolith::graphics::vulkan {
namespace {

bool HasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// Two lowercase hex digits per byte without dashes, 32 characters in all; the byte 0x0A gives
// "0a". SelectGpu compares this text exactly, so a requested UUID must be written the same way.
std::string UuidText(const uint8_t (&uuid)[VK_UUID_SIZE]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : uuid) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace

// Works on plain data and makes no Vulkan calls. A candidate needs Vulkan 1.1, the swapchain
// extension and queue families for graphics and presentation; the highest score among those wins.
// With a requested UUID the other GPUs are skipped, and there is no fallback to them.
GpuSelection SelectGpu(std::span<const GpuCandidate> candidates, std::string_view requestedUuid) {
  GpuSelection selection;
  // The failure text is filled in up front and cleared when a candidate is accepted.
  selection.errorText =
      requestedUuid.empty() ? "No Vulkan 1.1 GPU supports graphics and presentation" : "Requested GPU unavailable or unsupported";
  int bestScore = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const GpuCandidate& c = candidates[i];
    if (!requestedUuid.empty() && c.uuidText != requestedUuid) continue;
    if (c.apiVersion < VK_API_VERSION_1_1 || !c.hasSwapchain) continue;
    bool found = false;
    uint32_t graphics = 0, present = 0;
    bool anyGraphics = false, anyPresentOnly = false;
    uint32_t lastGraphics = 0, lastPresentOnly = 0;
    for (uint32_t f = 0; f < c.queueFamilies.size(); ++f) {
      const auto& family = c.queueFamilies[f];
      const bool isGraphics = family.queueFlags & VK_QUEUE_GRAPHICS_BIT;
      // One family that can do both is preferred and ends the search, because a single queue then
      // serves both purposes.
      if (isGraphics && family.presentSupported) {
        found = true;
        graphics = present = f;
        break;
      }
      if (isGraphics) anyGraphics = true, lastGraphics = f;
      if (!isGraphics && family.presentSupported) anyPresentOnly = true, lastPresentOnly = f;
    }
    // Otherwise the last graphics family is paired with the last present-only one. With families
    // {graphics, graphics, present-only} the result is graphics 1 and present 2.
    if (!found && anyGraphics && anyPresentOnly) {
      found = true;
      graphics = lastGraphics;
      present = lastPresentOnly;
    }
    if (!found) continue;
    const int score = c.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                      : c.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                               : 1;
    // Strictly greater, so the first of several equal GPUs wins: discrete, integrated, discrete
    // scores 3, 2, 3 and picks index 0. Starting from 0 lets a GPU of any other type, with score
    // 1, be chosen when it is the only one.
    if (score > bestScore) {
      bestScore = score;
      selection.candidateIndex = i;
      selection.found = true;
      selection.graphicsFamily = graphics;
      selection.presentFamily = present;
      selection.errorText.clear();
    }
  }
  return selection;
}

// The order matters: the device goes first, after its work has finished, then the surface and
// messenger, which belong to the instance, then the instance. The library is unloaded last because
// the dispatch pointers lead into it. Each step tests its handle and function pointer, since
// initialization may have stopped anywhere.
Context::~Context() {
  if (device && dispatch.vkDeviceWaitIdle) dispatch.vkDeviceWaitIdle(device);
  if (device && dispatch.vkDestroyDevice) dispatch.vkDestroyDevice(device, nullptr);
  if (surface && instance && dispatch.vkDestroySurfaceKHR) dispatch.vkDestroySurfaceKHR(instance, surface, nullptr);
  if (messenger && dispatch.vkDestroyDebugUtilsMessengerEXT)
    dispatch.vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  if (instance && dispatch.vkDestroyInstance) dispatch.vkDestroyInstance(instance, nullptr);
  physicalDevices.clear();
  loader.Unload();
}

void Context::Log(const std::string& line) const {
  if (logSink) {
    logSink(line);
  } else {
    std::cerr << line << '\n';
  }
}

// Called by Vulkan with the Context as user pointer. The messenger subscribes only to warnings and
// errors, so whatever lacks the error bit is labelled a warning. Returning VK_FALSE lets the
// Vulkan call that triggered the message go on.
VkBool32 Context::ValidationCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  std::string line = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ? "validation ERROR: " : "validation WARNING: ";
  line += (data && data->pMessage) ? data->pMessage : "unknown";
  if (user) static_cast<const Context*>(user)->Log(line);
  return VK_FALSE;
}

// Creates the instance and, if wanted and available, the validation messenger. Missing required
// extensions are an error, while missing validation support is only logged. Once the instance
// exists a second call is refused, even if a later step here failed.
bool Context::InitializeInstance(std::span<const char* const> requiredExtensions, bool validation, Error& error) {
  if (instance) {
    SetError(error, "CreateInstance", "Context already initialized");
    return false;
  }
  if (!loader.Load(error) || !loader.LoadGlobalFunctions(dispatch, error)) return false;
  // Vulkan 1.0 loaders lack vkEnumerateInstanceVersion. The version then stays at 1.0 and the
  // check below rejects it.
  uint32_t version = VK_API_VERSION_1_0;
  if (dispatch.vkEnumerateInstanceVersion &&
      !CheckVk(dispatch.vkEnumerateInstanceVersion(&version), "EnumerateInstanceVersion", error))
    return false;
  if (version < VK_API_VERSION_1_1) {
    SetError(error, "Instance version", VK_ERROR_INCOMPATIBLE_DRIVER, "Vulkan 1.1 required");
    return false;
  }
  std::vector<VkExtensionProperties> extensions;
  if (!EnumerateWithRetry(
          "Instance extensions",
          [&](uint32_t* n, VkExtensionProperties* p) { return dispatch.vkEnumerateInstanceExtensionProperties(nullptr, n, p); },
          extensions, error))
    return false;
  for (const char* name : requiredExtensions) {
    if (!HasExtension(extensions, name)) {
      SetError(error, "Instance extensions", VK_ERROR_EXTENSION_NOT_PRESENT, std::string("Required extension unavailable: ") + name);
      return false;
    }
  }
  std::vector<VkLayerProperties> layers;
  if (!EnumerateWithRetry(
          "Instance layers", [&](uint32_t* n, VkLayerProperties* p) { return dispatch.vkEnumerateInstanceLayerProperties(n, p); },
          layers, error))
    return false;
  bool hasLayer = false;
  for (const auto& l : layers) hasLayer |= std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
  // Both the layer and the debug-utils extension are needed: the layer finds the problems, the
  // extension delivers them to the callback.
  validationEnabled = validation && hasLayer && HasExtension(extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (validation && !validationEnabled) Log("Validation layers/debug-utils unavailable; GPU validation not executed");

  std::vector<const char*> enabled(requiredExtensions.begin(), requiredExtensions.end());
  const char* layerName = "VK_LAYER_KHRONOS_validation";
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messengerInfo.pfnUserCallback = &Context::ValidationCallback;
  // Vulkan keeps this address for as long as the messenger lives, so the Context must stay where
  // it is; its copy operations are deleted.
  messengerInfo.pUserData = this;

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Skyguard Vulkan Foundation";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  if (validationEnabled) {
    enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &layerName;
    // Chaining the messenger info here reports problems in vkCreateInstance and vkDestroyInstance
    // themselves, which the messenger object created below cannot cover.
    info.pNext = &messengerInfo;
  }
  info.enabledExtensionCount = uint32_t(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();
  VkInstance created = VK_NULL_HANDLE;
  if (!CheckVk(dispatch.vkCreateInstance(&info, nullptr, &created), "CreateInstance", error)) return false;
  // Stored before the instance functions are loaded, so that the destructor knows about the
  // instance if loading fails.
  instance = created;
  if (!loader.LoadInstanceFunctions(dispatch, instance, error)) return false;
  if (validationEnabled) {
    if (!dispatch.vkCreateDebugUtilsMessengerEXT || !dispatch.vkDestroyDebugUtilsMessengerEXT) {
      SetError(error, "DebugUtils", VK_ERROR_EXTENSION_NOT_PRESENT, "Validation callback unavailable");
      return false;
    }
    if (!CheckVk(dispatch.vkCreateDebugUtilsMessengerEXT(instance, &messengerInfo, nullptr, &messenger), "Debug messenger", error))
      return false;
  }
  return true;
}

bool Context::EnumerateDeviceExtensions(std::vector<VkExtensionProperties>& out, Error& error, const char* operation) const {
  return EnumerateWithRetry(
      operation,
      [&](uint32_t* n, VkExtensionProperties* p) {
        return dispatch.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, n, p);
      },
      out, error);
}

// Refills physicalDevices and adds exactly one candidate per entry in the same order;
// InitializeDevice relies on this when it uses one index for both lists. If a query fails, out may
// hold only the GPUs handled so far.
bool Context::EnumerateGpus(VkSurfaceKHR surfaceToAsk, std::vector<GpuCandidate>& out, Error& error) {
  if (!EnumerateWithRetry(
          "Physical devices", [&](uint32_t* n, VkPhysicalDevice* p) { return dispatch.vkEnumeratePhysicalDevices(instance, n, p); },
          physicalDevices, error))
    return false;
  out.clear();
  for (VkPhysicalDevice gpu : physicalDevices) {
    // The UUID is not part of the basic properties; it arrives through the structure chained to
    // the query.
    VkPhysicalDeviceIDProperties id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id};
    dispatch.vkGetPhysicalDeviceProperties2(gpu, &props);
    GpuCandidate candidate;
    candidate.name = props.properties.deviceName;
    candidate.uuidText = UuidText(id.deviceUUID);
    candidate.apiVersion = props.properties.apiVersion;
    candidate.deviceType = props.properties.deviceType;
    std::vector<VkExtensionProperties> extensions;
    if (!EnumerateWithRetry(
            "Device extensions",
            [&](uint32_t* n, VkExtensionProperties* p) { return dispatch.vkEnumerateDeviceExtensionProperties(gpu, nullptr, n, p); },
            extensions, error))
      return false;
    candidate.hasSwapchain = HasExtension(extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    uint32_t familyCount = 0;
    dispatch.vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    dispatch.vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, families.data());
    for (uint32_t f = 0; f < familyCount; ++f) {
      QueueFamilyCandidate family;
      // A family without queues is given no flags, so SelectGpu does not take it for graphics.
      family.queueFlags = families[f].queueCount ? families[f].queueFlags : 0;
      // Without a surface presentSupported stays false for all families. Such a list can describe
      // the GPUs, but SelectGpu finds nothing usable in it.
      if (surfaceToAsk) {
        VkBool32 supported = VK_FALSE;
        if (!CheckVk(dispatch.vkGetPhysicalDeviceSurfaceSupportKHR(gpu, f, surfaceToAsk, &supported), "Surface support", error))
          return false;
        family.presentSupported = supported == VK_TRUE;
      }
      candidate.queueFamilies.push_back(family);
    }
    out.push_back(std::move(candidate));
  }
  return true;
}

// Chooses the GPU and creates the device with its queues. Mirror clamp and global resources are
// hard requirements that fail the call when unsupported, whereas timeline semaphores are optional
// and their absence is only logged. InitializeInstance must have succeeded before.
bool Context::InitializeDevice(VkSurfaceKHR newSurface, std::string_view requestedGpuUuid, Error& error,
                               const VkPhysicalDeviceFeatures* requestedFeatures, bool requireMirrorClamp,
                               bool wantTimelineSemaphores, bool globalResources) {
  if (device || surface) {
    SetError(error, "OpenDevice", "Device already initialized");
    return false;
  }
  // From here the Context owns the surface and destroys it, even if a later step fails. Because
  // the surface stays set, a failed attempt cannot be repeated on the same Context.
  surface = newSurface;
  if (!surface) {
    SetError(error, "Surface", VK_ERROR_SURFACE_LOST_KHR, "Presentation surface required");
    return false;
  }
  std::vector<GpuCandidate> candidates;
  if (!EnumerateGpus(surface, candidates, error)) return false;
  GpuSelection selection = SelectGpu(candidates, requestedGpuUuid);
  if (!selection.found) {
    SetError(error, "GPU selection", VK_ERROR_FEATURE_NOT_PRESENT, selection.errorText);
    return false;
  }
  chosenGpu = candidates[selection.candidateIndex];
  physicalDevice = physicalDevices[selection.candidateIndex];
  graphicsFamily = selection.graphicsFamily;
  presentFamily = selection.presentFamily;
  const float priority = 1.0f;
  std::vector<VkDeviceQueueCreateInfo> queues;
  // Vulkan wants each queue family named once in the create info. Families 0 and 0 give one entry,
  // 1 and 2 give two.
  for (uint32_t family : {graphicsFamily, presentFamily}) {
    if (!queues.empty() && queues[0].queueFamilyIndex == family) continue;
    VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    q.queueFamilyIndex = family;
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    queues.push_back(q);
  }
  std::vector<const char*> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  std::vector<VkExtensionProperties> available;
  if (requireMirrorClamp) {
    if (!EnumerateDeviceExtensions(available, error)) return false;
    if (!HasExtension(available, VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME)) {
      SetError(error, "Device extension", VK_ERROR_EXTENSION_NOT_PRESENT,
               "VK_KHR_sampler_mirror_clamp_to_edge required by game samplers");
      return false;
    }
    extensions.push_back(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);
  }
  // The caller's features are const, so the extra feature for global resources goes into a local
  // copy. Without global resources the caller's pointer is passed on unchanged, and null means no
  // features.
  VkPhysicalDeviceFeatures globalFeatures{};
  const VkPhysicalDeviceFeatures* features = requestedFeatures;
  if (globalResources) {
    if (requestedFeatures) globalFeatures = *requestedFeatures;
    globalFeatures.shaderStorageBufferArrayDynamicIndexing = VK_TRUE;
    features = &globalFeatures;
  }
  VkPhysicalDeviceDescriptorIndexingFeatures indexing{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
  if (globalResources) {
    if (!EnumerateDeviceExtensions(available, error, "Global descriptor extensions")) return false;
    if (!HasExtension(available, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME)) {
      SetError(error, "Global descriptor extension", VK_ERROR_EXTENSION_NOT_PRESENT, "VK_EXT_descriptor_indexing required");
      return false;
    }
    VkPhysicalDeviceDescriptorIndexingFeatures supported{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &supported};
    // Listing the extension does not imply that each of its features is supported, so those needed
    // are queried one by one. Enabling an unsupported feature would make vkCreateDevice fail.
    dispatch.vkGetPhysicalDeviceFeatures2(physicalDevice, &query);
    if (!query.features.shaderStorageBufferArrayDynamicIndexing || !supported.shaderSampledImageArrayNonUniformIndexing ||
        !supported.shaderStorageBufferArrayNonUniformIndexing || !supported.descriptorBindingSampledImageUpdateAfterBind ||
        !supported.descriptorBindingStorageBufferUpdateAfterBind || !supported.descriptorBindingPartiallyBound ||
        !supported.runtimeDescriptorArray) {
      SetError(error, "Global descriptor features", VK_ERROR_FEATURE_NOT_PRESENT,
               "GPU does not support the requested global resource ABI");
      return false;
    }
    // Some GPUs support robust buffer access and update-after-bind descriptors but not both
    // together. The property matters only when the caller asked for robustness.
    if (requestedFeatures && requestedFeatures->robustBufferAccess) {
      VkPhysicalDeviceDescriptorIndexingProperties indexingProps{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
      VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &indexingProps};
      dispatch.vkGetPhysicalDeviceProperties2(physicalDevice, &props);
      if (!indexingProps.robustBufferAccessUpdateAfterBind) {
        SetError(error, "Global descriptor robustness", VK_ERROR_FEATURE_NOT_PRESENT,
                 "GPU cannot preserve robustBufferAccess with storage update-after-bind");
        return false;
      }
    }
    // A fresh structure enables just the features checked above, not everything the GPU reported
    // in supported.
    indexing.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
    indexing.shaderStorageBufferArrayNonUniformIndexing = VK_TRUE;
    indexing.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
    indexing.descriptorBindingStorageBufferUpdateAfterBind = VK_TRUE;
    indexing.descriptorBindingPartiallyBound = VK_TRUE;
    indexing.runtimeDescriptorArray = VK_TRUE;
    extensions.push_back(VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
  }
  VkPhysicalDeviceTimelineSemaphoreFeatures timeline{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
  bool timelineOn = false;
  if (wantTimelineSemaphores) {
    if (!EnumerateDeviceExtensions(available, error, "FG device extensions")) return false;
    if (HasExtension(available, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME)) {
      // The same structure receives the answer here and is later chained into device creation,
      // with timelineSemaphore already set to true if supported.
      VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &timeline};
      dispatch.vkGetPhysicalDeviceFeatures2(physicalDevice, &query);
      timeline.pNext = nullptr;
      timelineOn = timeline.timelineSemaphore == VK_TRUE;
    }
    if (timelineOn) {
      extensions.push_back(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    } else {
      Log("Frame generation unavailable: timeline semaphores not supported; using original Vulkan frames");
    }
  }
  // The chain is built from its tail. With both options on it runs from info to indexing to
  // timeline; with one, info points straight at that structure. Both are locals of this function,
  // so they are still alive at vkCreateDevice.
  void* next = nullptr;
  if (timelineOn) next = &timeline;
  if (globalResources) {
    indexing.pNext = next;
    next = &indexing;
  }
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, next};
  info.queueCreateInfoCount = uint32_t(queues.size());
  info.pQueueCreateInfos = queues.data();
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.pEnabledFeatures = features;
  VkDevice created = VK_NULL_HANDLE;
  if (!CheckVk(dispatch.vkCreateDevice(physicalDevice, &info, nullptr, &created), "CreateDevice", error)) return false;
  device = created;
  // What was enabled is recorded only after creation succeeded, so other code can consult these
  // fields instead of the original request.
  enabledFeatures = features ? *features : VkPhysicalDeviceFeatures{};
  mirrorClampEnabled = requireMirrorClamp;
  timelineSemaphoresEnabled = timelineOn;
  if (globalResources) {
    descriptorIndexingFeatures = indexing;
    // The chain pointer may lead to the local timeline structure, which is gone after this
    // function returns, so the stored copy drops it.
    descriptorIndexingFeatures.pNext = nullptr;
  }
  if (!LoadDeviceFunctions(dispatch, device, error)) return false;
  // One queue was created per family, hence index 0. When both families are equal, both calls
  // return the same queue.
  dispatch.vkGetDeviceQueue(device, graphicsFamily, 0, &graphicsQueue);
  dispatch.vkGetDeviceQueue(device, presentFamily, 0, &presentQueue);
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  dispatch.vkGetPhysicalDeviceProperties2(physicalDevice, &props);
  properties = props.properties;
  dispatch.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties);
  // The driver version is logged as a raw number because its encoding differs between vendors.
  Log("GPU: " + chosenGpu.name + " UUID=" + chosenGpu.uuidText + " API=" + std::to_string(VK_API_VERSION_MAJOR(properties.apiVersion)) +
      "." + std::to_string(VK_API_VERSION_MINOR(properties.apiVersion)) + " driver=" + std::to_string(properties.driverVersion));
  Log("Features: Vulkan 1.1, swapchain, graphics=" + std::to_string(graphicsFamily) + " present=" + std::to_string(presentFamily) +
      (requestedFeatures ? "; explicit optional device features requested" : "; no optional device features enabled"));
  return true;
}

}  // namespace aerolith::graphics::vulkan
