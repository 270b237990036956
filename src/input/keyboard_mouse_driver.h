// The host's keyboard and mouse as one pad, from the key and mouse events of the window the input system reads:
// W A S D the left stick, the arrow keys the right stick, mouse motion the right stick as well (the motion since the
// pad was last read, 16 pixels a full deflection), the left and right mouse buttons the right and left triggers,
// Space A, E B, R X, F Y, Q and Z the shoulders, Return Start and Tab Back. Keys that the application's own
// bindings take (F2 and the like) never reach the pad: the driver hears a window's events after the application.
// Without a window there is no keyboard and mouse, so the driver lists no device.
#pragma once

#include <bitset>
#include <mutex>
#include <vector>

#include "input/input_driver.h"
#include "ui/window_listener.h"

namespace ziv::input {

class KeyboardMouseDriver final : public InputDriver, public ui::WindowInputListener, public ui::WindowListener {
 public:
  static constexpr uint64_t kDeviceId = 0x4B424D5300000000ull;  // "KBMS", most significant byte first
  // Below the application's listener (order 0): a key it handled goes no further.
  static constexpr int32_t kListenerOrder = -10;

  KeyboardMouseDriver() = default;
  ~KeyboardMouseDriver() override;

  uint32_t Setup() override { return kInputSuccess; }
  void AttachWindow(ui::Window* window) override;
  void AppendDevices(std::vector<DeviceInfo>& out) override;
  uint32_t GetDeviceState(uint64_t device, X_INPUT_STATE* out) override;
  uint32_t GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) override;
  uint32_t SetVibration(uint64_t device, const X_INPUT_VIBRATION* vibration) override;
  uint32_t GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE* out) override;

  // The window's events (UI thread).
  void OnKeyEvent(ui::KeyEvent& e) override;
  void OnKeyUp(ui::KeyEvent& e) override;
  void OnMouseDown(ui::MouseEvent& e) override;
  void OnMouseUp(ui::MouseEvent& e) override;
  void OnMouseMove(ui::MouseEvent& e) override;
  // A window that loses the focus hears no key going up: everything held is let go.
  void OnLostFocus(ui::UIEvent& e) override;

 private:
  void Detach();
  X_INPUT_GAMEPAD PadLocked();

  std::mutex mutex_;
  ui::Window* window_ = nullptr;
  std::bitset<256> held_;  // by virtual key
  bool left_button_ = false, right_button_ = false;
  bool have_position_ = false;
  int32_t last_x_ = 0, last_y_ = 0, motion_x_ = 0, motion_y_ = 0;
  X_INPUT_GAMEPAD last_{};  // host order
  uint32_t packet_number_ = 0;
};

}  // namespace ziv::input
