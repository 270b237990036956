// Scripted controller input for unattended runs: an outside script writes one command at a time into a small text
// file (KX_BENCH_INPUT); a driver polls it and presents the commanded pad as a connected controller. A second
// driver, for guest port 1 (KX_BENCH_INPUT_P2), serves scripted co-op tests outside benchmark runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_driver.h"

namespace ziv {
class Runtime;
}

namespace aerolith::benchmark {

// "KXBENCH" and the port number, most significant byte first.
uint64_t BenchmarkDeviceId(uint32_t port);

struct BenchmarkCommand {
  uint64_t sequence = 0;
  uint64_t start_ms = 0;
  uint32_t duration_ms = 0;
  uint16_t buttons = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t left_x = 0;
};

// A command's words: sequence, duration (1..30000 ms), buttons, left stick Y, then optionally the right stick pair,
// the trigger pair (only after the stick pair) and left stick X (only after the triggers). False for anything else.
bool ParseBenchmarkCommand(std::string_view text, BenchmarkCommand& out);

class BenchmarkDriver final : public ziv::input::InputDriver {
 public:
  BenchmarkDriver(std::string path, uint32_t port);

  uint32_t Setup() override { return ziv::input::kInputSuccess; }
  void AppendDevices(std::vector<ziv::input::DeviceInfo>& out) override;
  uint32_t GetDeviceState(uint64_t device, ziv::input::X_INPUT_STATE* out) override;
  uint32_t GetCapabilities(uint64_t device, ziv::input::X_INPUT_CAPABILITIES* out) override;
  uint32_t SetVibration(uint64_t device, const ziv::input::X_INPUT_VIBRATION* vibration) override;
  uint32_t GetKeystroke(uint64_t device, ziv::input::X_INPUT_KEYSTROKE* out) override;

 private:
  struct PadState {
    uint16_t buttons = 0;
    int16_t left_y = 0, right_x = 0, right_y = 0;
    uint8_t left_trigger = 0, right_trigger = 0;
    int16_t left_x = 0;
    bool operator==(const PadState&) const = default;
  };
  void Poll(uint64_t now_ms);

  std::string path_;
  uint32_t port_;
  uint64_t id_;
  std::mutex mutex_;
  BenchmarkCommand command_;
  PadState last_;
  uint64_t next_poll_ms_ = 0;
  uint32_t packet_number_ = 0;
};

// Called once the runtime is set up, before co-op starts.
void InstallBenchmarkInput(ziv::Runtime* runtime);

// Routes the port-1 benchmark device to user 1 and every other device by slot.
class CoopBenchmarkAssignment final : public ziv::input::DeviceAssignment {
 public:
  void OnDevicesChanged(const std::vector<ziv::input::DeviceInfo>& devices) override;
  void DevicesForUser(uint32_t user, std::vector<uint64_t>& out) override;

 private:
  ziv::input::SlotAssignment slots_;
  bool p2_present_ = false;
};

// The co-op routing when the port-1 driver is installed, else plain slots.
std::unique_ptr<ziv::input::DeviceAssignment> MakeCoopDeviceAssignment();

namespace benchmark_input_testing {
// A clean state (no port-1 driver installed) and a millisecond clock in place of the monotonic one.
void Reset();
void SetClock(uint64_t (*now_ms)());
}  // namespace benchmark_input_testing

}  // namespace aerolith::benchmark
