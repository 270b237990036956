// The interfaces through which the runtime holds the audio and input systems the application's factories make.
#pragma once

#include <cstdint>
#include <functional>

namespace ziv::ui {
class Window;
}

namespace ziv::system {

class KernelState;

class IAudioSystem {
 public:
  virtual ~IAudioSystem() = default;
  // Called once by the runtime's set-up, after the kernel state exists; a status, failures at 0x40000000 and up.
  virtual uint32_t Setup(KernelState* kernel_state) { return 0; }
  // Called once before the runtime lets go of the system.
  virtual void Shutdown() {}
};

class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  virtual void AttachWindow(ui::Window* window) = 0;
  // Whether input may reach the game now (false while an overlay has it).
  virtual void SetActiveCallback(std::function<bool()> is_active) = 0;
};

}  // namespace ziv::system
