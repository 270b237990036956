// The Vulkan side of the DXGI stand-in and of device creation: the loader, opened at run time, and the physical
// devices it offers, described once per enumeration.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aerolith::d3d12::detail {

// libvulkan.so.1's vkGetInstanceProcAddr, or null when the loader cannot be opened. Opened once.
PFN_vkGetInstanceProcAddr LoaderEntry();

// Keeps the Vulkan drivers and layers the loader has opened so far loaded until the process ends. Called once an
// instance exists: a device made again later (a provider made anew) then does not load them again (lavapipe's
// start-up is long), and leak checkers can still name their allocations at exit.
void PinLoadedDrivers();

// What tells a physical device from the others with Vulkan 1.0 queries alone, so that one found through another
// instance (vkd3d's) can be matched: its core properties, and its place among devices with equal ones.
struct DeviceKey {
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t driver_version = 0;
  std::array<uint8_t, VK_UUID_SIZE> pipeline_cache_uuid{};
  std::string name;
  uint32_t ordinal = 0;
  bool operator==(const DeviceKey&) const = default;
};

// The keys of an instance's physical devices, in enumeration order.
std::vector<DeviceKey> DeviceKeys(VkInstance instance, PFN_vkGetInstanceProcAddr get_proc,
                                  std::vector<VkPhysicalDevice>* devices);

struct AdapterInfo {
  DeviceKey key;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  std::array<uint8_t, VK_UUID_SIZE> device_uuid{};
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  uint64_t device_local_bytes = 0;
  uint64_t other_bytes = 0;
  bool memory_budget = false;
};

// An instance of our own and what it found. Shared by a factory and the adapters it handed out.
class VulkanAdapters {
 public:
  // Null when there is no loader or no instance.
  static std::shared_ptr<VulkanAdapters> Enumerate();
  ~VulkanAdapters();

  const std::vector<AdapterInfo>& adapters() const { return adapters_; }
  // Budget and usage of a device's device-local (local) or other heaps; budget = heap size and usage 0 without
  // VK_EXT_memory_budget.
  void MemoryInfo(const AdapterInfo& adapter, bool local, uint64_t* budget, uint64_t* usage) const;

 private:
  VulkanAdapters() = default;
  VkInstance instance_ = VK_NULL_HANDLE;
  PFN_vkGetInstanceProcAddr get_proc_ = nullptr;
  std::vector<AdapterInfo> adapters_;
};

}  // namespace aerolith::d3d12::detail
