// The runtime's input system: the window it reads keyboard input from, whether the game may have input now, the
// drivers that supply devices and the assignment of those devices to users.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "input/input_driver.h"
#include "runtime/system_interfaces.h"

namespace ziv::input {

class InputSystem final : public system::IInputSystem {
 public:
  // Becomes the process's input system (Current) until it is destroyed.
  explicit InputSystem(bool no_host_drivers);
  ~InputSystem() override;
  // The input system the guest's input calls reach, or null.
  static InputSystem* Current();

  // The drivers hear of it, and the assignment sees the device list it gives (a keyboard and mouse come with a
  // window). Null detaches: the window must not be used once it is going away.
  void AttachWindow(ui::Window* window) override;
  void SetActiveCallback(std::function<bool()> is_active) override { is_active_ = std::move(is_active); }

  ui::Window* window() const { return window_.load(); }
  // False while an overlay holds the input, and always when the system was made without host drivers.
  bool IsActive() const { return !no_host_drivers_ && (!is_active_ || is_active_()); }
  bool no_host_drivers() const { return no_host_drivers_; }

  // Sets the driver up and keeps it when that succeeds; the assignment then sees the new device list.
  void AddDriver(std::unique_ptr<InputDriver> driver);
  void SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment);
  std::vector<DeviceInfo> Devices();
  // The devices that feed a user, by the current assignment (a slot assignment until one is set).
  std::vector<uint64_t> DevicesForUser(uint32_t user);
  // The state from the driver that owns the device; kDeviceNotConnected when none does.
  uint32_t GetDeviceState(uint64_t device, X_INPUT_STATE* out);
  // A user's pad: the states of its connected devices together (buttons of any, each trigger and stick axis from
  // the device that moves it most); kDeviceNotConnected when none is connected or while an overlay holds the input.
  uint32_t GetUserState(uint32_t user, X_INPUT_STATE* out);

 private:
  std::vector<DeviceInfo> DevicesLocked();

  bool no_host_drivers_;
  std::atomic<ui::Window*> window_{nullptr};
  std::function<bool()> is_active_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<InputDriver>> drivers_;
  std::unique_ptr<DeviceAssignment> assignment_;
};

// The default input system, with the host's game controllers (SDL); with no_host_drivers the host's keyboard and
// controllers never reach the game.
std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers);

}  // namespace ziv::input
