// What a source of controller input gives the input system: its devices, their state and capabilities, and the
// records the guest reads them in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ziv::ui {
class Window;
}  // namespace ziv::ui

namespace ziv::input {

// Result codes of the guest's input calls.
inline constexpr uint32_t kInputSuccess = 0;
inline constexpr uint32_t kDeviceNotConnected = 1167;
inline constexpr uint32_t kInputEmpty = 4306;

// The guest's records. Multi-byte fields hold big-endian values, as the guest reads them from its memory.
struct X_INPUT_GAMEPAD {
  uint16_t buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t thumb_lx;
  int16_t thumb_ly;
  int16_t thumb_rx;
  int16_t thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

struct X_INPUT_STATE {
  uint32_t packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);

struct X_INPUT_VIBRATION {
  uint16_t left_motor_speed;
  uint16_t right_motor_speed;
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

struct X_INPUT_CAPABILITIES {
  uint8_t type;
  uint8_t sub_type;
  uint16_t flags;
  X_INPUT_GAMEPAD gamepad;
  X_INPUT_VIBRATION vibration;
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);

struct X_INPUT_KEYSTROKE {
  uint16_t virtual_key;
  uint16_t unicode;
  uint16_t flags;
  uint8_t user_index;
  uint8_t hid_code;
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);

// What a device is (DeviceInfo::kind).
enum DeviceKind : uint32_t { kGamepadDevice = 0, kKeyboardMouseDevice = 1 };

// A pad kept in host order as the guest reads it: big-endian, with its packet number.
inline void StoreGuestPadState(uint32_t packet_number, const X_INPUT_GAMEPAD& pad, X_INPUT_STATE* out) {
  const auto big16 = [](int16_t value) { return int16_t(__builtin_bswap16(uint16_t(value))); };
  out->packet_number = __builtin_bswap32(packet_number);
  out->gamepad.buttons = __builtin_bswap16(pad.buttons);
  out->gamepad.left_trigger = pad.left_trigger;
  out->gamepad.right_trigger = pad.right_trigger;
  out->gamepad.thumb_lx = big16(pad.thumb_lx);
  out->gamepad.thumb_ly = big16(pad.thumb_ly);
  out->gamepad.thumb_rx = big16(pad.thumb_rx);
  out->gamepad.thumb_ry = big16(pad.thumb_ry);
}

// One device as a driver lists it.
struct DeviceInfo {
  uint64_t id = 0;
  uint32_t kind = 0;
  std::string name;
  std::string detail;
  bool connected = false;
};

class InputDriver {
 public:
  virtual ~InputDriver() = default;
  virtual uint32_t Setup() = 0;
  // The window the input system reads keyboard and mouse from (null: none any more); the device list is read again
  // afterwards.
  virtual void AttachWindow(ui::Window*) {}
  virtual void AppendDevices(std::vector<DeviceInfo>& out) = 0;
  virtual uint32_t GetDeviceState(uint64_t device, X_INPUT_STATE* out) = 0;
  virtual uint32_t GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) = 0;
  virtual uint32_t SetVibration(uint64_t device, const X_INPUT_VIBRATION* vibration) = 0;
  virtual uint32_t GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE* out) = 0;
};

// Which devices feed which user.
class DeviceAssignment {
 public:
  virtual ~DeviceAssignment() = default;
  virtual void OnDevicesChanged(const std::vector<DeviceInfo>& devices) = 0;
  virtual void DevicesForUser(uint32_t user, std::vector<uint64_t>& out) = 0;
};

// Controller i of the list (in list order, keyboard and mouse left out) feeds user i; keyboard and mouse feed user 0
// beside its controller.
class SlotAssignment final : public DeviceAssignment {
 public:
  void OnDevicesChanged(const std::vector<DeviceInfo>& devices) override;
  void DevicesForUser(uint32_t user, std::vector<uint64_t>& out) override;

 private:
  std::vector<uint64_t> controllers_;
  std::vector<uint64_t> keyboard_mouse_;
};

}  // namespace ziv::input
