/*
 * Creates Direct3D 12 devices through vkd3d on a Vulkan driver, and answers whether one is
 * available, how many validation messages came in and when a fence reaches a value.
 * D3D12CreateDevice forwards to CreateDevice, which goes from the adapter's record to a new vkd3d
 * instance, finds the same physical device there and creates the device with a DeviceParent behind
 * it. That parent holds the instance and the debug messenger, whose callback adds to the shared
 * message counter. The fence wait is independent of this path and keeps one event per thread.
 */
#include "d3d12/device.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>
#include <cstdio>
#include <memory>

#include "d3d12/event.h"
#include "dxgi_internal.h"
#include "vkd3d_bridge.h"
#include "vulkan_adapters.h"

namespace aerolith::d3d12 {
namespace {

using detail::AdapterInfo;
using detail::VulkanAdapters;

// Validation callbacks can arrive on different threads, hence the atomic; relaxed order is enough
// because the count guards no other data.
std::atomic<uint64_t> g_validation_messages{0};

// Turns the BOOL of SetEvent into the HRESULT-style code that the vkd3d signal callback returns.
int32_t SignalEvent(void* event) { return SetEvent(event) ? S_OK : E_INVALIDARG; }

VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT types,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  g_validation_messages.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "d3d12 (vulkan validation): %s\n", data && data->pMessage ? data->pMessage : "");
  // VK_FALSE lets the Vulkan call that triggered the message carry on.
  return VK_FALSE;
}

// The device's parent: keeps vkd3d's instance alive for as long as the device lives, so that the validation
// messenger made on that instance is destroyed before it, whatever order vkd3d releases the two in.
class DeviceParent final : public IUnknown {
 public:
  // Takes an instance reference of its own, so the creator can drop its reference afterwards.
  DeviceParent(aerolith_vkd3d_instance* instance, PFN_vkGetInstanceProcAddr get_proc) : instance_(instance) {
    aerolith_vkd3d_instance_incref(instance_);
    vk_instance_ = static_cast<VkInstance>(aerolith_vkd3d_vk_instance(instance_));
    auto create =
        reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(get_proc(vk_instance_, "vkCreateDebugUtilsMessengerEXT"));
    destroy_ = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        get_proc(vk_instance_, "vkDestroyDebugUtilsMessengerEXT"));
    // Both entry points are null when the debug utils extension is not there. The messenger then
    // stays null, and the parent still does its job of holding the instance.
    if (!create || !destroy_) return;
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = OnValidationMessage;
    if (create(vk_instance_, &info, nullptr, &messenger_) != VK_SUCCESS) messenger_ = VK_NULL_HANDLE;
  }

  // Answers to IUnknown only; for any other interface the output is null and no reference is
  // added.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (std::memcmp(&riid, &__uuidof(IUnknown), sizeof(IID)) != 0) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // The messenger goes first, because giving up the instance reference may destroy the VkInstance
  // it was made on.
  ~DeviceParent() {
    if (messenger_ != VK_NULL_HANDLE) destroy_(vk_instance_, messenger_, nullptr);
    aerolith_vkd3d_instance_decref(instance_);
  }

  // Starts at 1 for the creator, which CreateDevice gives back with Release once the device call
  // has returned.
  std::atomic<ULONG> references_{1};
  aerolith_vkd3d_instance* instance_;
  VkInstance vk_instance_ = VK_NULL_HANDLE;
  PFN_vkDestroyDebugUtilsMessengerEXT destroy_ = nullptr;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

// A null adapter selects the first one enumerated. A null device asks only whether the adapter can
// do it: the device is created, released again and reported as S_FALSE.
HRESULT CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_feature_level, REFIID riid, void** device) {
  // Cleared before anything can fail, so the early returns leave the caller with null.
  if (device) *device = nullptr;
  PFN_vkGetInstanceProcAddr get_proc = detail::LoaderEntry();
  if (!get_proc) return DXGI_ERROR_UNSUPPORTED;

  // The adapter's record, or the first adapter's for none.
  std::shared_ptr<const VulkanAdapters> adapters;
  // Points into the list that adapters owns, so that shared pointer has to stay in scope for as
  // long as info is read.
  const AdapterInfo* info = nullptr;
  if (adapter) {
    if (!detail::AdapterRecord(adapter, &adapters, &info)) return E_INVALIDARG;
  } else {
    adapters = VulkanAdapters::Enumerate();
    if (!adapters || adapters->adapters().empty()) return DXGI_ERROR_UNSUPPORTED;
    info = &adapters->adapters().front();
  }

  static const char* const kOptionalExtensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  aerolith_vkd3d_instance* instance = nullptr;
  HRESULT hr = aerolith_vkd3d_create_instance(reinterpret_cast<aerolith_vk_get_instance_proc_addr_fn>(get_proc),
                                              SignalEvent, kOptionalExtensions, 1, &instance);
  if (FAILED(hr)) return hr;
  detail::PinLoadedDrivers();

  // The same physical device as seen through vkd3d's own instance.
  auto vk_instance = static_cast<VkInstance>(aerolith_vkd3d_vk_instance(instance));
  std::vector<VkPhysicalDevice> physical_devices;
  // Physical device handles belong to the instance they were enumerated from, so the adapter's own
  // handle cannot be used here. The key identifies the device across instances, and keys[i]
  // describes physical_devices[i].
  std::vector<detail::DeviceKey> keys = detail::DeviceKeys(vk_instance, get_proc, &physical_devices);
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == info->key) physical_device = physical_devices[i];
  }
  if (physical_device == VK_NULL_HANDLE) {
    aerolith_vkd3d_instance_decref(instance);
    return DXGI_ERROR_DEVICE_REMOVED;  // the adapter is gone
  }

  auto* parent = new DeviceParent(instance, get_proc);
  void* made = nullptr;
  hr = aerolith_vkd3d_create_device(instance, physical_device, minimum_feature_level, info->luid_low, info->luid_high,
                                    static_cast<IUnknown*>(parent), &made);
  // Both local references are dropped before hr is looked at, so the failure return has nothing
  // left to clean up.
  parent->Release();
  aerolith_vkd3d_instance_decref(instance);
  if (FAILED(hr)) return hr;
  auto* unknown = static_cast<IUnknown*>(made);
  if (!device) {
    unknown->Release();
    return S_FALSE;  // the adapter can run the feature level
  }
  // The caller's reference comes from QueryInterface. Releasing ours afterwards leaves the caller
  // as owner, or lets the device go if the interface was refused.
  hr = unknown->QueryInterface(riid, device);
  unknown->Release();
  return hr;
}

}  // namespace

bool IsAvailable() {
  // Enumerated once, on the first call; the answer then holds for the life of the process.
  static const bool available = [] {
    std::shared_ptr<VulkanAdapters> adapters = VulkanAdapters::Enumerate();
    return adapters && !adapters->adapters().empty();
  }();
  return available;
}

uint64_t ValidationMessageCount() { return g_validation_messages.load(std::memory_order_relaxed); }

// Returns at once when the value is already reached, so a timeout of 0 works as a plain poll.
DWORD WaitForFenceValue(ID3D12Fence* fence, UINT64 value, DWORD milliseconds) {
  if (fence->GetCompletedValue() >= value) return WAIT_OBJECT_0;
  // One event per thread, kept: waits are frequent and a thread waits for one fence at a time.
  thread_local struct ThreadEvent {
    // Auto-reset and not signalled at the start: a wait that wakes uses up the signal, leaving the
    // event ready for the next one.
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~ThreadEvent() { CloseHandle(handle); }
  } event;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (fence->GetCompletedValue() < value) {
    // Registered again on each turn, since a wake by an old signal says nothing about this value.
    if (FAILED(fence->SetEventOnCompletion(value, event.handle))) return WAIT_FAILED;
    DWORD wait = milliseconds;
    if (milliseconds != INFINITE) {
      // Rounded up so that the wait does not end early: with 10 ms asked and 3.2 ms gone, 6.8 ms
      // are left and 7 are waited. At the deadline the fence is read once more, so a value reached
      // just then still counts as success.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fence->GetCompletedValue() >= value ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      wait = DWORD(left.count());
    }
    // A signal left from an earlier, abandoned wait may wake this one: the fence decides.
    if (WaitForSingleObject(event.handle, wait) == WAIT_FAILED) return WAIT_FAILED;
  }
  return WAIT_OBJECT_0;
}

}  // namespace aerolith::d3d12

HRESULT WINAPI D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_feature_level, REFIID riid,
                                 void** device) {
  return aerolith::d3d12::CreateDevice(adapter, minimum_feature_level, riid, device);
}
