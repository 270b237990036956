/*
 * Passes debug-layer messages from the device's info queue to the log. Registration hands the
 * queue a plain function without context, so the callback and DebugMessageCount share their state
 * through one file-level atomic counter.
 */
#include "native_renderer/d3d12/debug_messages.h"

#include <atomic>

#include "base/logging.h"

namespace aerolith::native {
namespace {

constexpr uint64_t kLoggedMessages = 200;
std::atomic<uint64_t> g_messages{0};

}  // namespace

bool RegisterDebugMessageLogger(ID3D12Device* device) {
  if (!device) return false;
  Microsoft::WRL::ComPtr<ID3D12InfoQueue1> info_queue;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&info_queue))) || !info_queue) return false;
  DWORD cookie = 0;
  if (FAILED(info_queue->RegisterMessageCallback(&D3D12DebugMessageLogger, D3D12_MESSAGE_CALLBACK_FLAG_NONE, nullptr,
                                                 &cookie))) {
    return false;
  }
  ZIV_INFO(ziv::log::core(), "native: D3D12 debug message callback registered");
  return true;
}

void STDMETHODCALLTYPE D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY severity,
                                               D3D12_MESSAGE_ID id, LPCSTR description, void*) {
  // Lower values are more severe: corruption is 0, error 1, warning 2, so info (3) and message (4)
  // leave before they are counted.
  if (severity > D3D12_MESSAGE_SEVERITY_WARNING) return;
  const uint64_t number = g_messages.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the value before the increment: numbers 0 to 199 are logged, and later
  // messages only raise the count.
  if (number >= kLoggedMessages) return;
  ZIV_ERROR(ziv::log::core(), "native: D3D12 [{}] id {}: {}", int(severity), int(id), description ? description : "");
}

uint64_t DebugMessageCount() { return g_messages.load(std::memory_order_relaxed); }

}  // namespace aerolith::native
