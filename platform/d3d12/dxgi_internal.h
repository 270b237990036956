// What device creation needs to know of an adapter of ours.
#pragma once

#include <memory>

#include "d3d12/dxgi.h"
#include "vulkan_adapters.h"

namespace aerolith::d3d12::detail {

// The record behind an adapter made by our factories, and the enumeration that owns it; false for any other
// object (asked through QueryInterface, so any COM object may be passed).
bool AdapterRecord(IUnknown* adapter, std::shared_ptr<const VulkanAdapters>* owner, const AdapterInfo** info);

}  // namespace aerolith::d3d12::detail
