/*
 * Collects key, button and motion events from the attached window and turns them into a pad when
 * the state is read. Events and reads may come from different threads, so mutex_ guards everything
 * they share. Keys and buttons persist until released, while mouse motion accumulates between
 * reads and is used up by the next one. Detaching, by a null window or destruction, must happen
 * while the window still exists, because it unregisters both listeners there.
 */
#include "input/keyboard_mouse_driver.h"

#include <algorithm>
#include <cstring>

#include "ui/window.h"

namespace ziv::input {
namespace {

using ui::VirtualKey;

// Letters share one index space with VirtualKey values, so this relies on a letter key's code
// being its uppercase character.
constexpr uint16_t Key(char c) { return uint16_t(c); }
constexpr uint16_t Key(VirtualKey k) { return uint16_t(k); }

struct KeyButton {
  uint16_t key;
  uint16_t bit;
};
// Also the source of the buttons GetCapabilities reports. The keys index held_ directly, so each
// must be below 256.
constexpr KeyButton kKeyButtons[] = {
    {Key(VirtualKey::kReturn), 0x0010}, {Key(VirtualKey::kTab), 0x0020}, {Key('Q'), 0x0100},
    {Key('Z'), 0x0200},                 {Key(VirtualKey::kSpace), 0x1000}, {Key('E'), 0x2000},
    {Key('R'), 0x4000},                 {Key('F'), 0x8000},
};

// Full deflection one way or the other, none with both keys or neither held.
int16_t Axis(const std::bitset<256>& held, uint16_t negative, uint16_t positive) {
  return int16_t((held[positive] ? 32767 : 0) - (held[negative] ? 32767 : 0));
}

// Integer division gives 32767 / 16 = 2047 per pixel, so 16 pixels reach 32752 and the 17th meets
// the clamp.
constexpr int32_t kPixelsPerFullDeflection = 16;
int16_t WithMotion(int16_t axis, int32_t motion) {
  return int16_t(std::clamp<int32_t>(int32_t(axis) + motion * (32767 / kPixelsPerFullDeflection), -32768, 32767));
}

uint16_t Big16(uint16_t value) { return __builtin_bswap16(value); }

}  // namespace

KeyboardMouseDriver::~KeyboardMouseDriver() { Detach(); }

// Takes no lock: AttachWindow already holds mutex_ when it calls this.
void KeyboardMouseDriver::Detach() {
  if (!window_) return;
  window_->RemoveInputListener(this);
  window_->RemoveListener(this);
  window_ = nullptr;
}

void KeyboardMouseDriver::AttachWindow(ui::Window* window) {
  std::lock_guard lock(mutex_);
  // Attaching the same window again keeps the held keys and avoids registering the listeners
  // twice.
  if (window == window_) return;
  Detach();
  // Releases of keys held in the old window would not arrive from the new one, so the state starts
  // empty. last_ and packet_number_ carry on, and the next read counts any change this makes.
  held_.reset();
  left_button_ = right_button_ = have_position_ = false;
  motion_x_ = motion_y_ = 0;
  window_ = window;
  if (window_) {
    window_->AddInputListener(this, kListenerOrder);
    window_->AddListener(this);
  }
}

void KeyboardMouseDriver::AppendDevices(std::vector<DeviceInfo>& out) {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  DeviceInfo info;
  info.id = kDeviceId;
  info.kind = kKeyboardMouseDevice;
  info.name = "Keyboard and mouse";
  info.detail = "host keyboard and mouse";
  info.connected = true;
  out.push_back(std::move(info));
}

X_INPUT_GAMEPAD KeyboardMouseDriver::PadLocked() {
  X_INPUT_GAMEPAD pad{};
  for (const KeyButton& b : kKeyButtons) {
    if (held_[b.key]) pad.buttons |= b.bit;
  }
  pad.left_trigger = right_button_ ? 255 : 0;
  pad.right_trigger = left_button_ ? 255 : 0;
  pad.thumb_lx = Axis(held_, Key('A'), Key('D'));
  pad.thumb_ly = Axis(held_, Key('S'), Key('W'));
  // Window y grows downwards, the stick's upwards.
  pad.thumb_rx = WithMotion(Axis(held_, Key(VirtualKey::kLeft), Key(VirtualKey::kRight)), motion_x_);
  // Eight pixels downwards with no arrow key held give -8 * 2047 = -16376.
  pad.thumb_ry = WithMotion(Axis(held_, Key(VirtualKey::kDown), Key(VirtualKey::kUp)), -motion_y_);
  // Reading consumes the motion, so a second read without new movement gives the arrow keys'
  // deflection alone. Each call therefore has to be a real read of the pad.
  motion_x_ = motion_y_ = 0;
  return pad;
}

uint32_t KeyboardMouseDriver::GetDeviceState(uint64_t device, X_INPUT_STATE* out) {
  std::lock_guard lock(mutex_);
  if (device != kDeviceId || !window_) return kDeviceNotConnected;
  const X_INPUT_GAMEPAD pad = PadLocked();
  // Comparing bytes works because the record's fields fill its 12 bytes without padding. The
  // number steps once per changed read, not per event: a key pressed and released between two
  // reads goes unnoticed.
  if (std::memcmp(&pad, &last_, sizeof(pad)) != 0) {
    last_ = pad;
    ++packet_number_;
  }
  if (out) StoreGuestPadState(packet_number_, pad, out);
  return kInputSuccess;
}

uint32_t KeyboardMouseDriver::GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) {
  std::lock_guard lock(mutex_);
  if (device != kDeviceId || !window_) return kDeviceNotConnected;
  if (!out) return kInputSuccess;
  *out = {};
  out->type = 1;      // gamepad
  out->sub_type = 1;  // standard
  uint16_t buttons = 0;
  // The table's bits add up to 0xF330, so the d-pad and stick buttons are reported as absent.
  for (const KeyButton& b : kKeyButtons) buttons |= b.bit;
  out->gamepad.buttons = Big16(buttons);
  out->gamepad.left_trigger = out->gamepad.right_trigger = 0xFF;
  for (int16_t* axis : {&out->gamepad.thumb_lx, &out->gamepad.thumb_ly, &out->gamepad.thumb_rx,
                        &out->gamepad.thumb_ry}) {
    *axis = int16_t(Big16(0x7FFF));
  }
  return kInputSuccess;  // no motors: the vibration capability stays 0
}

uint32_t KeyboardMouseDriver::SetVibration(uint64_t device, const X_INPUT_VIBRATION*) {
  std::lock_guard lock(mutex_);
  // Accepts the request without acting on it, since there are no motors to drive.
  return device == kDeviceId && window_ ? kInputSuccess : kDeviceNotConnected;
}

uint32_t KeyboardMouseDriver::GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE*) {
  std::lock_guard lock(mutex_);
  return device == kDeviceId && window_ ? kInputEmpty : kDeviceNotConnected;
}

void KeyboardMouseDriver::OnKeyEvent(ui::KeyEvent& e) {
  std::lock_guard lock(mutex_);
  // The mask keeps the index inside the 256 bits; key repeat merely sets the same bit again.
  held_[uint16_t(e.virtual_key()) & 0xFF] = true;
}

void KeyboardMouseDriver::OnKeyUp(ui::KeyEvent& e) {
  std::lock_guard lock(mutex_);
  held_[uint16_t(e.virtual_key()) & 0xFF] = false;
}

void KeyboardMouseDriver::OnMouseDown(ui::MouseEvent& e) {
  std::lock_guard lock(mutex_);
  if (e.button() == ui::MouseEvent::Button::kLeft) left_button_ = true;
  if (e.button() == ui::MouseEvent::Button::kRight) right_button_ = true;
}

void KeyboardMouseDriver::OnMouseUp(ui::MouseEvent& e) {
  std::lock_guard lock(mutex_);
  if (e.button() == ui::MouseEvent::Button::kLeft) left_button_ = false;
  if (e.button() == ui::MouseEvent::Button::kRight) right_button_ = false;
}

void KeyboardMouseDriver::OnMouseMove(ui::MouseEvent& e) {
  std::lock_guard lock(mutex_);
  // The first position only anchors the motion: where the pointer entered the window is no movement.
  if (have_position_) {
    // Moving from (100, 50) to (108, 46) adds 8 and -4. The clamp bounds what builds up while
    // nobody reads the pad.
    motion_x_ = std::clamp(motion_x_ + (e.x() - last_x_), -4096, 4096);
    motion_y_ = std::clamp(motion_y_ + (e.y() - last_y_), -4096, 4096);
  }
  have_position_ = true;
  last_x_ = e.x(), last_y_ = e.y();
}

void KeyboardMouseDriver::OnLostFocus(ui::UIEvent&) {
  std::lock_guard lock(mutex_);
  held_.reset();
  // Dropping the anchor keeps the pointer's jump to wherever it returns from counting as motion.
  left_button_ = right_button_ = have_position_ = false;
  motion_x_ = motion_y_ = 0;
}

}  // namespace ziv::input
