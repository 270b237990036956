/*
 * Gathers devices from the drivers, lets an assignment decide which of them feed a user, and
 * merges their states into one pad. The assignment sees a fresh device list when a window is
 * attached, a driver is added or the assignment is replaced. One non-recursive mutex guards the
 * drivers and the assignment, and it stays held while they are called, so they must not call back
 * into the locking methods here.
 */
#include "input/input_system.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "input/keyboard_mouse_driver.h"
#include "input/sdl_controller_driver.h"

namespace ziv::input {
namespace {
std::atomic<InputSystem*> g_current{nullptr};
}  // namespace

// Rebuilds both lists from scratch, so a user's controller can change with the list. Given pad A,
// keyboard, pad B, user 0 gets A and user 1 gets B.
void SlotAssignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  controllers_.clear();
  keyboard_mouse_.clear();
  for (const auto& device : devices) {
    (device.kind == kKeyboardMouseDevice ? keyboard_mouse_ : controllers_).push_back(device.id);
  }
}

void SlotAssignment::DevicesForUser(uint32_t user, std::vector<uint64_t>& out) {
  if (user < controllers_.size()) out.push_back(controllers_[user]);
  if (user == 0) out.insert(out.end(), keyboard_mouse_.begin(), keyboard_mouse_.end());
}

InputSystem::InputSystem(bool no_host_drivers)
    : no_host_drivers_(no_host_drivers), assignment_(std::make_unique<SlotAssignment>()) {
  g_current.store(this);
}

InputSystem::~InputSystem() {
  InputSystem* self = this;
  // Clears the pointer only while it still names this object; a system constructed later has
  // replaced it and stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

InputSystem* InputSystem::Current() { return g_current.load(); }

void InputSystem::AttachWindow(ui::Window* window) {
  std::lock_guard lock(mutex_);
  window_.store(window);
  for (auto& driver : drivers_) driver->AttachWindow(window);
  // Must follow the loop above: the keyboard and mouse driver lists its device only once it has a
  // window.
  assignment_->OnDevicesChanged(DevicesLocked());
}

void InputSystem::AddDriver(std::unique_ptr<InputDriver> driver) {
  // Setup runs before the lock is taken, and a driver that fails it is destroyed here without ever
  // being listed.
  if (!driver || driver->Setup() != kInputSuccess) return;
  std::lock_guard lock(mutex_);
  drivers_.push_back(std::move(driver));
  assignment_->OnDevicesChanged(DevicesLocked());
}

void InputSystem::SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment) {
  if (!assignment) return;
  std::lock_guard lock(mutex_);
  assignment_ = std::move(assignment);
  assignment_->OnDevicesChanged(DevicesLocked());
}

std::vector<DeviceInfo> InputSystem::Devices() {
  std::lock_guard lock(mutex_);
  return DevicesLocked();
}

// The caller holds mutex_; locking it again here would deadlock.
std::vector<DeviceInfo> InputSystem::DevicesLocked() {
  std::vector<DeviceInfo> devices;
  for (auto& driver : drivers_) driver->AppendDevices(devices);
  return devices;
}

std::vector<uint64_t> InputSystem::DevicesForUser(uint32_t user) {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> out;
  assignment_->DevicesForUser(user, out);
  return out;
}

uint32_t InputSystem::GetDeviceState(uint64_t device, X_INPUT_STATE* out) {
  std::lock_guard lock(mutex_);
  for (auto& driver : drivers_) {
    uint32_t result = driver->GetDeviceState(device, out);
    // A driver answers kDeviceNotConnected for an id it does not own, which passes the question
    // on; any other result ends the search.
    if (result != kDeviceNotConnected) return result;
  }
  return kDeviceNotConnected;
}

uint32_t InputSystem::GetUserState(uint32_t user, X_INPUT_STATE* out) {
  // An overlay that holds the input keeps it from the game; drivers of a system without host drivers (scripted
  // input) still reach it.
  if (is_active_ && !is_active_()) return kDeviceNotConnected;
  bool any = false;
  X_INPUT_STATE merged{};
  uint32_t packets = 0;
  // DevicesForUser and GetDeviceState each take mutex_ for themselves, so this method must run
  // without it.
  for (uint64_t device : DevicesForUser(user)) {
    X_INPUT_STATE state{};
    if (GetDeviceState(device, &state) != kInputSuccess) continue;
    // Each device counts its own changes; their sum changes whenever one of them does.
    packets += __builtin_bswap32(state.packet_number);
    if (!any) {
      merged = state;
      any = true;
      continue;
    }
    X_INPUT_GAMEPAD& to = merged.gamepad;
    const X_INPUT_GAMEPAD& from = state.gamepad;
    // OR works bit by bit, so the big-endian values need no swap here.
    to.buttons |= from.buttons;
    to.left_trigger = std::max(to.left_trigger, from.left_trigger);
    to.right_trigger = std::max(to.right_trigger, from.right_trigger);
    const auto stronger = [](int16_t& into, int16_t big_endian) {
      // Magnitudes need host order, and 32 bits let abs(-32768) be 32768. With 8000 stored and
      // -32767 arriving, -32767 wins; on a tie the earlier device keeps the axis.
      const int32_t a = int16_t(__builtin_bswap16(uint16_t(into))), b = int16_t(__builtin_bswap16(uint16_t(big_endian)));
      if (std::abs(b) > std::abs(a)) into = big_endian;
    };
    stronger(to.thumb_lx, from.thumb_lx);
    stronger(to.thumb_ly, from.thumb_ly);
    stronger(to.thumb_rx, from.thumb_rx);
    stronger(to.thumb_ry, from.thumb_ry);
  }
  if (!any) return kDeviceNotConnected;
  merged.packet_number = __builtin_bswap32(packets);
  if (out) *out = merged;
  return kInputSuccess;
}

std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers) {
  auto input = std::make_unique<InputSystem>(no_host_drivers);
  if (!no_host_drivers) {
    // A failed SDL setup drops only this driver; the keyboard and mouse are still added.
    input->AddDriver(std::make_unique<SdlControllerDriver>());
    input->AddDriver(std::make_unique<KeyboardMouseDriver>());
  }
  return input;
}

}  // namespace ziv::input
