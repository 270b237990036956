/*
 * Lists the Vulkan physical devices with the identity, LUID and memory sizes that DXGI adapters
 * report. Enumerate finds the loader, creates an instance, pins the drivers this loaded and fills
 * one AdapterInfo for each device, using DeviceKeys for identity. The resulting object owns the
 * instance: the physical device handles in its records are valid only while it lives, and
 * MemoryInfo queries them again on demand. Entry points are looked up by name through the loader's
 * vkGetInstanceProcAddr, as nothing links against Vulkan.
 */
#include "vulkan_adapters.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace aerolith::d3d12::detail {
namespace {

// The cast is unchecked, so Fn has to be the type that belongs to `name`. The result is null when
// the function is not found.
template <typename Fn>
Fn Get(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance, const char* name) {
  return reinterpret_cast<Fn>(get_proc(instance, name));
}

// The LUID of a device without one of its own: folded from the device UUID, never 0 (which reads as "none").
void DerivedLuid(const std::array<uint8_t, VK_UUID_SIZE>& uuid, uint32_t* low, int32_t* high) {
  // The same UUID gives the same LUID each time. Setting bit 0 keeps the low half from being 0,
  // and the mask keeps the high half from being negative: a hash of 0x8000000000000002 would give
  // low 3 and high 0.
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (uint8_t byte : uuid) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  *low = static_cast<uint32_t>(hash) | 1u;
  *high = static_cast<int32_t>((hash >> 32) & 0x7FFFFFFF);
}

}  // namespace

PFN_vkGetInstanceProcAddr LoaderEntry() {
  // Runs once, and a failure is remembered too: if the library is not found, later calls return
  // null without another attempt. The library stays open because the returned pointer leads into
  // it.
  static PFN_vkGetInstanceProcAddr entry = [] {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr")) : nullptr;
  }();
  return entry;
}

// Has to run after an instance is created, since that is what loads the drivers. RTLD_NOLOAD
// limits this to libraries already in the process, and RTLD_NODELETE keeps them mapped when the
// loader closes them. The loader itself, libvulkan.so.1, does not match "libvulkan_".
void PinLoadedDrivers() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const char* name = info->dlpi_name;
        if (name && (std::strstr(name, "libvulkan_") || std::strstr(name, "libVkLayer_"))) {
          dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed: that is the point
        }
        // A nonzero value would stop the walk at this library.
        return 0;
      },
      nullptr);
}

std::vector<DeviceKey> DeviceKeys(VkInstance instance, PFN_vkGetInstanceProcAddr get_proc,
                                  std::vector<VkPhysicalDevice>* devices) {
  auto enumerate = Get<PFN_vkEnumeratePhysicalDevices>(get_proc, instance, "vkEnumeratePhysicalDevices");
  auto properties = Get<PFN_vkGetPhysicalDeviceProperties>(get_proc, instance, "vkGetPhysicalDeviceProperties");
  std::vector<DeviceKey> keys;
  devices->clear();
  if (!enumerate || !properties) return keys;
  uint32_t count = 0;
  if (enumerate(instance, &count, nullptr) != VK_SUCCESS) return keys;
  devices->resize(count);
  // Errors are negative, so VK_INCOMPLETE passes and the devices that were written are kept. The
  // second resize drops slots that were not filled if the count shrank between the calls.
  if (enumerate(instance, &count, devices->data()) < 0) {
    devices->clear();
    return keys;
  }
  devices->resize(count);
  for (VkPhysicalDevice device : *devices) {
    VkPhysicalDeviceProperties props;
    properties(device, &props);
    DeviceKey key;
    key.vendor_id = props.vendorID;
    key.device_id = props.deviceID;
    key.driver_version = props.driverVersion;
    std::memcpy(key.pipeline_cache_uuid.data(), props.pipelineCacheUUID, VK_UUID_SIZE);
    key.name = props.deviceName;
    // Tells identical devices apart by number. The probe borrows the earlier ordinal so that the
    // comparison rests on the other fields; the last match wins, so if the first of three equal
    // cards has 0, the others get 1 and 2.
    for (const DeviceKey& earlier : keys) {
      DeviceKey probe = key;
      probe.ordinal = earlier.ordinal;
      if (probe == earlier) key.ordinal = earlier.ordinal + 1;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

std::shared_ptr<VulkanAdapters> VulkanAdapters::Enumerate() {
  PFN_vkGetInstanceProcAddr get_proc = LoaderEntry();
  if (!get_proc) return nullptr;
  auto create = Get<PFN_vkCreateInstance>(get_proc, VK_NULL_HANDLE, "vkCreateInstance");
  if (!create) return nullptr;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "aerolith dxgi";
  // Version 1.1 makes vkGetPhysicalDeviceProperties2 and vkGetPhysicalDeviceMemoryProperties2 core
  // functions, so no instance extension has to be enabled for them.
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS) return nullptr;
  PinLoadedDrivers();

  // Takes ownership of the instance before the queries, so the destructor releases it if one of
  // the steps below throws. The destructor needs both fields, so they are set at once.
  std::shared_ptr<VulkanAdapters> result(new VulkanAdapters());
  result->instance_ = instance;
  result->get_proc_ = get_proc;

  std::vector<VkPhysicalDevice> devices;
  std::vector<DeviceKey> keys = DeviceKeys(instance, get_proc, &devices);
  auto properties = Get<PFN_vkGetPhysicalDeviceProperties>(get_proc, instance, "vkGetPhysicalDeviceProperties");
  auto properties2 = Get<PFN_vkGetPhysicalDeviceProperties2>(get_proc, instance, "vkGetPhysicalDeviceProperties2");
  auto memory = Get<PFN_vkGetPhysicalDeviceMemoryProperties>(get_proc, instance, "vkGetPhysicalDeviceMemoryProperties");
  auto extensions =
      Get<PFN_vkEnumerateDeviceExtensionProperties>(get_proc, instance, "vkEnumerateDeviceExtensionProperties");
  // `keys` and `devices` run in parallel; on failure DeviceKeys leaves both empty, and the result
  // is a valid object without adapters.
  for (size_t i = 0; i < devices.size(); ++i) {
    AdapterInfo adapter;
    adapter.key = keys[i];
    adapter.physical_device = devices[i];
    VkPhysicalDeviceProperties props;
    properties(devices[i], &props);
    adapter.type = props.deviceType;
    bool luid_valid = false;
    uint8_t luid[VK_LUID_SIZE] = {};
    // The ID properties are Vulkan 1.1; a 1.0 device is known by its pipeline cache UUID instead.
    if (properties2 && props.apiVersion >= VK_API_VERSION_1_1) {
      VkPhysicalDeviceIDProperties id{};
      id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
      VkPhysicalDeviceProperties2 props2{};
      props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      props2.pNext = &id;
      properties2(devices[i], &props2);
      std::memcpy(adapter.device_uuid.data(), id.deviceUUID, VK_UUID_SIZE);
      luid_valid = id.deviceLUIDValid;
      std::memcpy(luid, id.deviceLUID, VK_LUID_SIZE);
    } else {
      adapter.device_uuid = adapter.key.pipeline_cache_uuid;
    }
    // The first four bytes are the low half: on x86-64, bytes 05 00 00 00 01 00 00 00 read as low
    // 5 and high 1.
    if (luid_valid) {
      std::memcpy(&adapter.luid_low, luid, 4);
      std::memcpy(&adapter.luid_high, luid + 4, 4);
    } else {
      DerivedLuid(adapter.device_uuid, &adapter.luid_low, &adapter.luid_high);
    }
    // Two devices whose derived LUIDs meet keep distinct ones.
    for (bool clash = true; clash;) {
      // Each change restarts the scan, because the new value may equal one already passed. Steps
      // of 2 keep a derived low half odd and so never 0: if 5 and 7 are taken with the same high
      // half, 5 becomes 9.
      clash = false;
      for (const AdapterInfo& earlier : result->adapters_) {
        if (earlier.luid_low == adapter.luid_low && earlier.luid_high == adapter.luid_high) {
          adapter.luid_low += 2;
          clash = true;
        }
      }
    }
    VkPhysicalDeviceMemoryProperties mem;
    memory(devices[i], &mem);
    // Heaps are summed by kind: 8 GiB device-local and 16 GiB of system memory give 8 and 16. If
    // all heaps are device-local, other_bytes gains nothing.
    for (uint32_t h = 0; h < mem.memoryHeapCount; ++h) {
      if (mem.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
        adapter.device_local_bytes += mem.memoryHeaps[h].size;
      } else {
        adapter.other_bytes += mem.memoryHeaps[h].size;
      }
    }
    uint32_t extension_count = 0;
    if (extensions(devices[i], nullptr, &extension_count, nullptr) == VK_SUCCESS) {
      std::vector<VkExtensionProperties> list(extension_count);
      // VK_INCOMPLETE is accepted here as well, and what was returned is searched. The flag set
      // below decides whether MemoryInfo asks the driver.
      if (extensions(devices[i], nullptr, &extension_count, list.data()) >= 0) {
        for (uint32_t e = 0; e < extension_count && e < list.size(); ++e) {
          if (std::strcmp(list[e].extensionName, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) == 0) {
            adapter.memory_budget = true;
          }
        }
      }
    }
    result->adapters_.push_back(std::move(adapter));
  }
  return result;
}

// Runs when the last shared_ptr goes. The physical device handles end with the instance, so none
// may be used beyond this point.
VulkanAdapters::~VulkanAdapters() {
  auto destroy = Get<PFN_vkDestroyInstance>(get_proc_, instance_, "vkDestroyInstance");
  if (destroy) destroy(instance_, nullptr);
}

// Both outputs get their fallback values before the first return, so the caller has the heap sizes
// and a usage of 0 whenever the driver cannot be asked.
void VulkanAdapters::MemoryInfo(const AdapterInfo& adapter, bool local, uint64_t* budget, uint64_t* usage) const {
  *budget = local ? adapter.device_local_bytes : adapter.other_bytes;
  *usage = 0;
  if (!adapter.memory_budget) return;
  auto memory2 =
      Get<PFN_vkGetPhysicalDeviceMemoryProperties2>(get_proc_, instance_, "vkGetPhysicalDeviceMemoryProperties2");
  if (!memory2) return;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budgets{};
  budgets.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  props.pNext = &budgets;
  memory2(adapter.physical_device, &props);
  *budget = 0;
  for (uint32_t h = 0; h < props.memoryProperties.memoryHeapCount; ++h) {
    // Budgets are reported for each heap, so those of the wanted kind are added up: local heaps of
    // 6 and 1 GiB beside a 12 GiB system heap give 7 for local and 12 for non-local.
    const bool is_local = props.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    if (is_local != local) continue;
    *budget += budgets.heapBudget[h];
    *usage += budgets.heapUsage[h];
  }
}

}  // namespace aerolith::d3d12::detail
