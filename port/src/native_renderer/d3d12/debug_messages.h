// Messages of the Direct3D 12 debug layer in the renderer's log: a callback on ID3D12InfoQueue1, which only a device
// with the debug layer exposes.
#pragma once

#include <cstdint>

#include "d3d12/prelude.h"

namespace aerolith::native {

// Registers D3D12DebugMessageLogger (no filter flags, no context) and logs that it did; false, silently, when the
// device has no ID3D12InfoQueue1 or refuses the callback. The cookie is not kept: the callback stays for the
// device's life.
bool RegisterDebugMessageLogger(ID3D12Device* device);

// Counts corruption, error and warning messages and logs the first 200 of them; info and plain messages are
// ignored.
void STDMETHODCALLTYPE D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY category, D3D12_MESSAGE_SEVERITY severity,
                                               D3D12_MESSAGE_ID id, LPCSTR description, void* context);
uint64_t DebugMessageCount();

}  // namespace aerolith::native
