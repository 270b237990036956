// Waits for a fence through an event. The renderer's fence event is auto-reset and shared by all its waits: a wait
// that timed out leaves its completion request armed, and the signal that request gives later would end the next
// wait early. So every wake re-reads the fence and waits again until the value is really reached.
#pragma once

#include <cstdint>

#include "d3d12/event.h"
#include "d3d12/prelude.h"

namespace aerolith::native {

// WAIT_OBJECT_0 once the fence reached `value` (a removed device, which completes everything with UINT64_MAX,
// included); WAIT_TIMEOUT when it did not within `timeout_ms` (INFINITE: no limit); WAIT_FAILED when the fence
// refuses the request or the event is not one.
DWORD WaitForFenceEvent(ID3D12Fence* fence, uint64_t value, HANDLE event, DWORD timeout_ms);

// The bounded drain wait: false when the device was removed, the wait failed or did not end within 5 s.
bool WaitForFence(ID3D12Fence* fence, uint64_t value, HANDLE event);

}  // namespace aerolith::native
