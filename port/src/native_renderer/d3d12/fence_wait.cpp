/*
 * WaitForFenceEvent loops until the fence value, not the event, says the wait is over;
 * WaitForFence adds a fixed limit and treats a removed device as failure.
 */
#include "native_renderer/d3d12/fence_wait.h"

#include <algorithm>
#include <chrono>

namespace aerolith::native {

DWORD WaitForFenceEvent(ID3D12Fence* fence, uint64_t value, HANDLE event, DWORD timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (fence->GetCompletedValue() >= value) return WAIT_OBJECT_0;
    if (FAILED(fence->SetEventOnCompletion(value, event))) return WAIT_FAILED;
    DWORD wait_ms = INFINITE;
    if (timeout_ms != INFINITE) {
      // Rounding up makes 0.4 ms left a 1 ms wait; rounding down would spin with zero waits until
      // the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::max<int64_t>(left, 0));
    }
    const DWORD result = WaitForSingleObject(event, wait_ms);
    if (result == WAIT_FAILED) return WAIT_FAILED;
    // The fence may have got there just as the wait ran out, so it is read once more.
    if (result == WAIT_TIMEOUT) return fence->GetCompletedValue() >= value ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
}

bool WaitForFence(ID3D12Fence* fence, uint64_t value, HANDLE event) {
  const uint64_t completed = fence->GetCompletedValue();
  if (completed == UINT64_MAX) return false;
  if (completed >= value) return true;
  if (WaitForFenceEvent(fence, value, event, 5000) != WAIT_OBJECT_0) return false;
  // Removal during the wait also ends it with WAIT_OBJECT_0, hence the second check.
  const uint64_t after = fence->GetCompletedValue();
  return after != UINT64_MAX && after >= value;
}

}  // namespace aerolith::native
