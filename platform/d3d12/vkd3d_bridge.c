/*
 * Passes a few calls on to vkd3d, turning opaque and void pointers into vkd3d's types and back. An
 * instance comes first, then a device on one of that instance's physical devices. VK_NO_PROTOTYPES
 * has to precede the headers to take effect; it leaves out the Vulkan function declarations, as
 * entry points come through the caller's loader function.
 */
#define VK_NO_PROTOTYPES
#include "vkd3d_bridge.h"

#include <vkd3d.h>

// Kept here rather than taken from a GUID library, which also defines it for the C++ side.
static const IID kIidD3D12Device = {0x189819f1, 0x1db6, 0x4b57, {0xbe, 0x54, 0x18, 0x21, 0x33, 0x9b, 0x85, 0xf7}};

int32_t aerolith_vkd3d_create_instance(aerolith_vk_get_instance_proc_addr_fn get_instance_proc_addr,
                                       aerolith_vkd3d_signal_event_fn signal_event,
                                       const char* const* optional_extensions, uint32_t optional_extension_count,
                                       aerolith_vkd3d_instance** instance) {
  // Extensions named here are enabled where available, and a missing one does not fail the
  // instance. The structure lives on the stack, which is enough as it is needed just for the call
  // below.
  struct vkd3d_optional_instance_extensions_info optional = {
      .type = VKD3D_STRUCTURE_TYPE_OPTIONAL_INSTANCE_EXTENSIONS_INFO,
      .next = NULL,
      .extensions = optional_extensions,
      .extension_count = optional_extension_count,
  };
  // With no thread callbacks given, vkd3d starts its own threads, so `signal_event` may run on a
  // thread the program did not create.
  struct vkd3d_instance_create_info info = {
      .type = VKD3D_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
      .next = optional_extension_count ? &optional : NULL,
      .pfn_signal_event = (PFN_vkd3d_signal_event)signal_event,
      .pfn_create_thread = NULL,
      .pfn_join_thread = NULL,
      .wchar_size = sizeof(wchar_t),
      .pfn_vkGetInstanceProcAddr = (PFN_vkGetInstanceProcAddr)get_instance_proc_addr,
      .instance_extensions = NULL,
      .instance_extension_count = 0,
  };
  return vkd3d_create_instance(&info, (struct vkd3d_instance**)instance);
}

void aerolith_vkd3d_instance_incref(aerolith_vkd3d_instance* instance) {
  vkd3d_instance_incref((struct vkd3d_instance*)instance);
}

void aerolith_vkd3d_instance_decref(aerolith_vkd3d_instance* instance) {
  vkd3d_instance_decref((struct vkd3d_instance*)instance);
}

void* aerolith_vkd3d_vk_instance(aerolith_vkd3d_instance* instance) {
  return vkd3d_instance_get_vk_instance((struct vkd3d_instance*)instance);
}

int32_t aerolith_vkd3d_create_device(aerolith_vkd3d_instance* instance, void* vk_physical_device,
                                     uint32_t minimum_feature_level, uint32_t luid_low, int32_t luid_high,
                                     void* parent, void** device) {
  // vkd3d takes either a ready instance or the information to make one; the instance is given, so
  // the other stays null.
  struct vkd3d_device_create_info info = {
      .type = VKD3D_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
      .next = NULL,
      .minimum_feature_level = (D3D_FEATURE_LEVEL)minimum_feature_level,
      .instance = (struct vkd3d_instance*)instance,
      .instance_create_info = NULL,
      .vk_physical_device = (VkPhysicalDevice)vk_physical_device,
      .device_extensions = NULL,
      .device_extension_count = 0,
      .parent = (IUnknown*)parent,
  };
  // These are the two halves that the adapter description reports, so both must come from the same
  // adapter record for the device and adapter to match.
  info.adapter_luid.LowPart = luid_low;
  info.adapter_luid.HighPart = luid_high;
  return vkd3d_create_device(&info, &kIidD3D12Device, device);
}

// Expects the ID3D12Device interface pointer, which is what the create call above asks for by IID.
void* aerolith_vkd3d_vk_physical_device(void* device) {
  return vkd3d_get_vk_physical_device((ID3D12Device*)device);
}
