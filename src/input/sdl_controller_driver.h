// The host's game controllers through SDL's game controller API: every controller SDL knows, in SDL's device order
// (its ordinal), presented in the guest's pad record.
#pragma once

#include <mutex>
#include <vector>

#include "input/input_driver.h"

struct _SDL_GameController;

namespace ziv::input {

class SdlControllerDriver final : public InputDriver {
 public:
  // Device identifiers are this tag with SDL's instance id in the low 32 bits.
  static constexpr uint64_t kDeviceTag = 0x53444C4700000000ull;  // "SDLG", most significant byte first

  SdlControllerDriver() = default;
  ~SdlControllerDriver() override;

  uint32_t Setup() override;
  // Opens the controllers that appeared since the last call and forgets those that went.
  void AppendDevices(std::vector<DeviceInfo>& out) override;
  uint32_t GetDeviceState(uint64_t device, X_INPUT_STATE* out) override;
  uint32_t GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) override;
  uint32_t SetVibration(uint64_t device, const X_INPUT_VIBRATION* vibration) override;
  uint32_t GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE* out) override;

 private:
  struct Controller {
    int32_t instance = -1;
    _SDL_GameController* handle = nullptr;
    X_INPUT_GAMEPAD last{};  // host order
    uint32_t packet_number = 0;
  };
  Controller* Find(uint64_t device);

  bool set_up_ = false;
  std::mutex mutex_;
  std::vector<Controller> controllers_;
};

}  // namespace ziv::input
