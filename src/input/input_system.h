// The runtime's input system: the window it reads keyboard input from, and whether the game may have input now.
// Controllers and scripted drivers come with the subsystems that need them.
#pragma once

#include <functional>
#include <memory>

#include "runtime/system_interfaces.h"

namespace ziv::input {

class InputSystem final : public system::IInputSystem {
 public:
  explicit InputSystem(bool no_host_drivers) : no_host_drivers_(no_host_drivers) {}

  void AttachWindow(ui::Window* window) override { window_ = window; }
  void SetActiveCallback(std::function<bool()> is_active) override { is_active_ = std::move(is_active); }

  ui::Window* window() const { return window_; }
  // False while an overlay holds the input, and always when the system was made without host drivers.
  bool IsActive() const { return !no_host_drivers_ && (!is_active_ || is_active_()); }
  bool no_host_drivers() const { return no_host_drivers_; }

 private:
  bool no_host_drivers_;
  ui::Window* window_ = nullptr;
  std::function<bool()> is_active_;
};

// The default input system; with no_host_drivers the host's keyboard and controllers never reach the game.
std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers);

}  // namespace ziv::input
