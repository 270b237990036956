// Direct3D 12 devices on vkd3d. D3D12CreateDevice (declared by d3d12.h) is ours: it makes the device on the
// adapter's Vulkan physical device (the first one for a null adapter), with the adapter's LUID and with fence
// events of d3d12/event.h. The other D3D12* exports (root-signature serialisation and deserialisation) are
// vkd3d-utils' own.
#pragma once

#include <cstdint>

#include "d3d12/prelude.h"

namespace aerolith::d3d12 {

// The Vulkan loader can be opened and gives an instance with at least one physical device.
bool IsAvailable();

// Vulkan validation messages (warnings and errors) reported for the devices of this process so far. Each is also
// written to the error stream. Counted when the instance has VK_EXT_debug_utils, i.e. when a layer or the driver
// offers it (the validation layer does).
uint64_t ValidationMessageCount();

// Blocks until the fence reaches `value`: WAIT_OBJECT_0, or WAIT_TIMEOUT after `milliseconds` (INFINITE: no
// limit), WAIT_FAILED when the fence refuses the wait. What SetEventOnCompletion(value, no event) does on Windows;
// vkd3d 1.2 returns from that call at once without waiting, so callers use this instead.
DWORD WaitForFenceValue(ID3D12Fence* fence, UINT64 value, DWORD milliseconds);

}  // namespace aerolith::d3d12
