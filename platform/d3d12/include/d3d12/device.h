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

}  // namespace aerolith::d3d12
