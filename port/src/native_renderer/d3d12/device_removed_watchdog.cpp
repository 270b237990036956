/*
 * Polls the device from a background thread and logs the reason once it has been removed, then
 * ends. Start and Stop steer that thread through stop_, guarded by mutex_.
 */
#include "native_renderer/d3d12/device_removed_watchdog.h"

#include "base/logging.h"

namespace aerolith::native {

void DeviceRemovedWatchdog::Start(ID3D12Device* device) {
  // Joins any earlier thread first, since assigning to a joinable std::thread terminates the
  // process.
  Stop();
  if (!device) return;
  Microsoft::WRL::ComPtr<ID3D12Device> reference(device);
  std::lock_guard lock(mutex_);
  stop_ = false;
  thread_ = std::thread(&DeviceRemovedWatchdog::Main, this, std::move(reference));
}

void DeviceRemovedWatchdog::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeviceRemovedWatchdog::Main(Microsoft::WRL::ComPtr<ID3D12Device> device) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Sleeps for one interval, but a Stop wakes it early; the predicate also catches a stop set
      // before the wait began.
      if (stop_cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
    }
    const HRESULT reason = device->GetDeviceRemovedReason();
    if (reason != S_OK) {
      ZIV_ERROR(ziv::log::core(), "native: D3D12 DEVICE REMOVED, reason {:08X}", static_cast<uint32_t>(reason));
      ziv::FlushLogging();
      return;
    }
  }
}

}  // namespace aerolith::native
