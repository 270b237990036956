// The few vkd3d calls the device creation needs, with plain C types. vkd3d's own headers declare a second,
// conflicting set of Direct3D 12 types, so they are read by vkd3d_bridge.c alone and by nothing that includes the
// directx headers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aerolith_vkd3d_instance aerolith_vkd3d_instance;
typedef int32_t (*aerolith_vkd3d_signal_event_fn)(void* event);
typedef void (*(*aerolith_vk_get_instance_proc_addr_fn)(void* instance, const char* name))(void);

// Makes a vkd3d instance on the given loader entry point, asking for the optional instance extensions named.
int32_t aerolith_vkd3d_create_instance(aerolith_vk_get_instance_proc_addr_fn get_instance_proc_addr,
                                       aerolith_vkd3d_signal_event_fn signal_event,
                                       const char* const* optional_extensions, uint32_t optional_extension_count,
                                       aerolith_vkd3d_instance** instance);
void aerolith_vkd3d_instance_incref(aerolith_vkd3d_instance* instance);
void aerolith_vkd3d_instance_decref(aerolith_vkd3d_instance* instance);
// The instance's VkInstance.
void* aerolith_vkd3d_vk_instance(aerolith_vkd3d_instance* instance);

// Makes an ID3D12Device (returned as its IUnknown pointer) on the physical device, reporting the LUID, holding
// `parent` (an IUnknown, may be null) for its lifetime.
int32_t aerolith_vkd3d_create_device(aerolith_vkd3d_instance* instance, void* vk_physical_device,
                                     uint32_t minimum_feature_level, uint32_t luid_low, int32_t luid_high, void* parent,
                                     void** device);
// The VkPhysicalDevice of a device made by vkd3d.
void* aerolith_vkd3d_vk_physical_device(void* device);

#ifdef __cplusplus
}
#endif
