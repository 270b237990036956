// Polls the Direct3D 12 device once a second and logs the removal reason once when the device is lost. It holds
// its own reference to the device and is stopped (and joined) by its owner, so it never polls a device that was
// released at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "d3d12/prelude.h"

namespace aerolith::native {

class DeviceRemovedWatchdog {
 public:
  explicit DeviceRemovedWatchdog(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : interval_(interval) {}
  ~DeviceRemovedWatchdog() { Stop(); }
  DeviceRemovedWatchdog(const DeviceRemovedWatchdog&) = delete;
  DeviceRemovedWatchdog& operator=(const DeviceRemovedWatchdog&) = delete;

  // Starts polling `device` (a running watchdog is stopped first). A null device starts nothing.
  void Start(ID3D12Device* device);
  // Ends the polling thread and drops its reference; returns once the thread is gone.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Main(Microsoft::WRL::ComPtr<ID3D12Device> device);

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace aerolith::native
