// What the Direct3D 12 device the native renderer runs on can do: the inline-raytracing test that picks the shader
// profile and starts the buffer stock, and the adapter and feature answers written to the log at start-up.
#pragma once

#include <cstddef>
#include <string>

#include "d3d12/prelude.h"

namespace aerolith::graphics::d3d12 {

// DXR 1.1 (raytracing tier 1.1 and ID3D12Device5) with shader model 6.5. A null device is false.
bool SupportsDxr11(ID3D12Device* device);

// Logs the adapter (name, LUID, vendor, device, dedicated memory) and the raw answers of the raytracing, Device5
// and shader-model queries. Never fails: failed queries appear as their HRESULTs.
void LogDeviceCapabilities(ID3D12Device* device);

// A DXGI description (UTF-16 text in WCHAR units, wider here, so a unit may also hold a whole code point) as
// UTF-8, up to its first null or `capacity` units.
std::string Utf16ToUtf8(const WCHAR* text, size_t capacity);

}  // namespace aerolith::graphics::d3d12
