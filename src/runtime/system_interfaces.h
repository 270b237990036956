// The interface through which the runtime holds the input system the application's factory makes.
#pragma once

#include <cstdint>
#include <functional>

namespace ziv::ui {
class Window;
}

namespace ziv::system {

class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  virtual void AttachWindow(ui::Window* window) = 0;
  // Whether input may reach the game now (false while an overlay has it).
  virtual void SetActiveCallback(std::function<bool()> is_active) = 0;
};

}  // namespace ziv::system
