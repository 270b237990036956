#include "input/input_system.h"

namespace ziv::input {

void SlotAssignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  devices_.clear();
  for (const auto& device : devices) devices_.push_back(device.id);
}

void SlotAssignment::DevicesForUser(uint32_t user, std::vector<uint64_t>& out) {
  if (user < devices_.size()) out.push_back(devices_[user]);
}

InputSystem::InputSystem(bool no_host_drivers)
    : no_host_drivers_(no_host_drivers), assignment_(std::make_unique<SlotAssignment>()) {}

InputSystem::~InputSystem() = default;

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

std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool no_host_drivers) {
  return std::make_unique<InputSystem>(no_host_drivers);
}

}  // namespace ziv::input
