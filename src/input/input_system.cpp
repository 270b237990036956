#include "input/input_system.h"

namespace ziv::input {

std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers) {
  return std::make_unique<InputSystem>(no_host_drivers);
}

}  // namespace ziv::input
