/*
 * Opens the Vulkan loader with dlopen and fills the dispatch table in stages, each resting on the
 * one before. Load gives vkGetInstanceProcAddr, which yields the global group without an instance
 * and the instance group with one; that group holds vkGetDeviceProcAddr, through which the device
 * group is read. A stage stops at the first required name it cannot find, so a failure may leave
 * the table partly filled.
 */
#include "graphics/vulkan/vulkan_loader.h"

#include <dlfcn.h>

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kDefaultLoader = "libvulkan.so.1";

// Returns false so that the load macros can record the error and leave in one statement.
bool MissingRequired(const char* name, Error& error) {
  SetError(error, name, "Required Vulkan function unavailable");
  return false;
}

}  // namespace

bool VulkanLibrary::Load(Error& error, const std::string& path) {
  // A second call keeps the open module and ignores `path`; Unload must come first to switch
  // loaders.
  if (module && getInstanceProcAddr) return true;
  const std::string name = path.empty() ? kDefaultLoader : path;
  // Only the system's library search: an absolute path when given, else the default directories.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto gipa = handle ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr")) : nullptr;
  if (!gipa) {
    if (handle) dlclose(handle);
    SetError(error, "Vulkan loader", ("Vulkan loader unavailable: " + name).c_str());
    return false;
  }
  module = handle;
  getInstanceProcAddr = gipa;
  return true;
}

bool VulkanLibrary::LoadGlobalFunctions(DispatchTable& table, Error& error) const {
  if (!getInstanceProcAddr) return MissingRequired("vkGetInstanceProcAddr", error);
#define AEROLITH_VK_LOAD(name, required)                                                         \
  table.name = reinterpret_cast<PFN_##name>(getInstanceProcAddr(VK_NULL_HANDLE, #name));         \
  if (required && !table.name) return MissingRequired(#name, error);
  AEROLITH_VK_GLOBAL_FUNCTIONS(AEROLITH_VK_LOAD)
  return true;
}

// The surface commands are required here, so the instance must have been created with the surface
// extension enabled.
bool VulkanLibrary::LoadInstanceFunctions(DispatchTable& table, VkInstance instance, Error& error) const {
  if (!getInstanceProcAddr) return MissingRequired("vkGetInstanceProcAddr", error);
#undef AEROLITH_VK_LOAD
#define AEROLITH_VK_LOAD(name, required)                                                 \
  table.name = reinterpret_cast<PFN_##name>(getInstanceProcAddr(instance, #name));       \
  if (required && !table.name) return MissingRequired(#name, error);
  AEROLITH_VK_INSTANCE_FUNCTIONS(AEROLITH_VK_LOAD)
#undef AEROLITH_VK_LOAD
  return true;
}

bool LoadDeviceFunctions(DispatchTable& table, VkDevice device, Error& error) {
  if (!table.vkGetDeviceProcAddr) return MissingRequired("vkGetDeviceProcAddr", error);
// The pointers fetched here belong to this one `device`, and a null one fails the load, so the
// swapchain extension must be enabled on the device.
#define AEROLITH_VK_LOAD(name)                                                                 \
  table.name = reinterpret_cast<PFN_##name>(table.vkGetDeviceProcAddr(device, #name));         \
  if (!table.name) return MissingRequired(#name, error);
  AEROLITH_VK_DEVICE_FUNCTIONS(AEROLITH_VK_LOAD)
#undef AEROLITH_VK_LOAD
  return true;
}

// Entry points already copied into a DispatchTable are not cleared and must not be called after
// this.
void VulkanLibrary::Unload() {
  if (module) dlclose(module);
  module = nullptr;
  getInstanceProcAddr = nullptr;
}

}  // namespace aerolith::graphics::vulkan
