#include "input/input_system.h"

#include <atomic>

#include "input/sdl_controller_driver.h"

namespace ziv::input {
namespace {
std::atomic<InputSystem*> g_current{nullptr};
}  // namespace

void SlotAssignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  devices_.clear();
  for (const auto& device : devices) devices_.push_back(device.id);
}

void SlotAssignment::DevicesForUser(uint32_t user, std::vector<uint64_t>& out) {
  if (user < devices_.size()) out.push_back(devices_[user]);
}

InputSystem::InputSystem(bool no_host_drivers)
    : no_host_drivers_(no_host_drivers), assignment_(std::make_unique<SlotAssignment>()) {
  g_current.store(this);
}

InputSystem::~InputSystem() {
  InputSystem* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

InputSystem* InputSystem::Current() { return g_current.load(); }

void InputSystem::AddDriver(std::unique_ptr<InputDriver> driver) {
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
    if (result != kDeviceNotConnected) return result;
  }
  return kDeviceNotConnected;
}

uint32_t InputSystem::GetUserState(uint32_t user, X_INPUT_STATE* out) {
  // An overlay that holds the input keeps it from the game; drivers of a system without host drivers (scripted
  // input) still reach it.
  if (is_active_ && !is_active_()) return kDeviceNotConnected;
  for (uint64_t device : DevicesForUser(user)) {
    if (GetDeviceState(device, out) == kInputSuccess) return kInputSuccess;
  }
  return kDeviceNotConnected;
}

std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers) {
  auto input = std::make_unique<InputSystem>(no_host_drivers);
  if (!no_host_drivers) input->AddDriver(std::make_unique<SdlControllerDriver>());
  return input;
}

}  // namespace ziv::input
