/*
 * Plays scripted gamepad input read from a command file. Each state query may poll the file, at
 * most once per 100 ms; an accepted command holds its buttons and sticks for its duration, after
 * which the pad reads neutral. InstallBenchmarkInput adds one driver for the first pad and, under
 * co-op, a second one. It also sets the flag by which MakeCoopDeviceAssignment chooses its result,
 * so it has to run before that call.
 */
#include "benchmark_input_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/clock.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "input/input_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"

namespace aerolith::benchmark {
namespace {

using namespace ziv::input;

constexpr uint64_t kPollIntervalMs = 100;
// One byte more than a command may have, so an overlong file is told apart from one that fits.
constexpr size_t kReadLimit = 129;
constexpr size_t kMaxCommandBytes = 127;
constexpr uint32_t kMaxDurationMs = 30'000;

std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<bool> g_p2_installed{false};

uint64_t NowMs() {
  // A clock set for testing replaces the host clock; setting null brings the host clock back.
  if (auto clock = g_clock.load()) return clock();
  return ziv::chrono::Clock::QueryHostNanoseconds() / 1'000'000;
}

uint16_t Big16(uint16_t value) { return __builtin_bswap16(value); }
int16_t Big16(int16_t value) { return int16_t(__builtin_bswap16(uint16_t(value))); }

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of a command, each a decimal number: unsigned with no sign, signed with an optional leading '-'.
class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}

  bool AtEnd() {
    SkipSeparators();
    return pos_ == text_.size();
  }
  bool Unsigned(uint64_t max, uint64_t& out) {
    SkipSeparators();
    return Digits(max, out);
  }
  bool Signed(int16_t& out) {
    SkipSeparators();
    bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    uint64_t magnitude = 0;
    // The negative range is one larger: "-32768" is accepted and "32768" is refused. A leading '+'
    // is refused because it is not a digit.
    if (!Digits(negative ? 32'768 : 32'767, magnitude)) return false;
    out = int16_t(negative ? -int64_t(magnitude) : int64_t(magnitude));
    return true;
  }

 private:
  void SkipSeparators() {
    while (pos_ < text_.size() && IsSeparator(text_[pos_])) ++pos_;
  }
  bool Digits(uint64_t max, uint64_t& out) {
    size_t start = pos_;
    uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      uint64_t digit = uint64_t(text_[pos_] - '0');
      // Tested before multiplying, so the value cannot wrap: 18446744073709551615 still passes,
      // and 18446744073709551616 is refused at its last digit.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start || value > max) return false;
    // A number has to end at a separator or at the end of the text, so "12a" is refused as a
    // whole.
    if (pos_ < text_.size() && !IsSeparator(text_[pos_])) return false;
    out = value;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Packs the seven letters and the port into 64 bits, with the port in the lowest byte: port 1
// gives 0x4B5842454E434801.
uint64_t BenchmarkDeviceId(uint32_t port) {
  uint64_t id = 0;
  for (char c : std::string_view("KXBENCH")) id = (id << 8) | uint8_t(c);
  return (id << 8) | uint8_t(port);
}

// Four words are required: sequence, duration, buttons and left_y. Then come right_x with right_y,
// both triggers, and left_x, each group allowed only after the one before, so 4, 6, 8 or 9 words
// are valid. "7 500 4096 32767" is command 7, lasting 500 ms, with buttons 0x1000 and left_y at
// its maximum. The output is written only when the whole text is valid.
bool ParseBenchmarkCommand(std::string_view text, BenchmarkCommand& out) {
  Words words(text);
  BenchmarkCommand command;
  uint64_t value = 0;
  if (!words.Unsigned(std::numeric_limits<uint64_t>::max(), command.sequence)) return false;
  if (!words.Unsigned(kMaxDurationMs, value) || value == 0) return false;
  command.duration_ms = uint32_t(value);
  if (!words.Unsigned(0xFFFF, value)) return false;
  command.buttons = uint16_t(value);
  if (!words.Signed(command.left_y)) return false;
  if (!words.AtEnd()) {
    if (!words.Signed(command.right_x) || !words.Signed(command.right_y)) return false;
    if (!words.AtEnd()) {
      if (!words.Unsigned(0xFF, value)) return false;
      command.left_trigger = uint8_t(value);
      if (!words.Unsigned(0xFF, value)) return false;
      command.right_trigger = uint8_t(value);
      if (!words.AtEnd()) {
        if (!words.Signed(command.left_x) || !words.AtEnd()) return false;
      }
    }
  }
  out = command;
  return true;
}

BenchmarkDriver::BenchmarkDriver(std::string path, uint32_t port)
    : path_(std::move(path)), port_(port), id_(BenchmarkDeviceId(port)) {}

void BenchmarkDriver::AppendDevices(std::vector<DeviceInfo>& out) {
  DeviceInfo info;
  info.id = id_;
  info.kind = 0;
  info.name = port_ == 0 ? "Local benchmark" : "Local benchmark P2";
  info.connected = true;
  out.push_back(std::move(info));
}

void BenchmarkDriver::Poll(uint64_t now_ms) {
  // Set before the file is opened, so a missing file is also retried only after the interval. Any
  // early return below leaves the current command running.
  next_poll_ms_ = now_ms + kPollIntervalMs;
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  if (!file) return;
  char bytes[kReadLimit];
  size_t read = std::fread(bytes, 1, sizeof(bytes), file);
  std::fclose(file);
  // A file of 128 bytes or more is ignored entirely, not cut to a shorter command that might still
  // parse.
  if (read == 0 || read > kMaxCommandBytes) return;
  std::string_view text(bytes, read);
  BenchmarkCommand command;
  // The script leaves each command in place, so only a newer sequence number counts.
  if (!ParseBenchmarkCommand(text, command) || command.sequence <= command_.sequence) return;
  // The duration counts from acceptance, and a newer command replaces a running one at once.
  command.start_ms = now_ms;
  command_ = command;
  ZIV_INFO(ziv::log::core(), "benchmark input: accepted {}port={}", text, port_);
}

uint32_t BenchmarkDriver::GetDeviceState(uint64_t device, X_INPUT_STATE* out) {
  if (device != id_) return kDeviceNotConnected;
  std::lock_guard lock(mutex_);
  const uint64_t now = NowMs();
  if (now >= next_poll_ms_) Poll(now);
  PadState state;
  // The first test keeps the unsigned subtraction from wrapping. A command accepted at 1000 with a
  // duration of 500 is active from 1000 to 1499 and released at 1500.
  if (command_.start_ms <= now && now - command_.start_ms < command_.duration_ms) {
    state = {command_.buttons,      command_.left_y,        command_.right_x, command_.right_y,
             command_.left_trigger, command_.right_trigger, command_.left_x};
  }
  // The packet number moves only when the pad state changes, which is how XInput callers detect
  // new input.
  if (!(state == last_)) {
    last_ = state;
    ++packet_number_;
  }
  if (out) {
    const X_INPUT_GAMEPAD pad{last_.buttons, last_.left_trigger, last_.right_trigger,
                              last_.left_x,  last_.left_y,       last_.right_x,
                              last_.right_y};
    StoreGuestPadState(packet_number_, pad, out);
  }
  return kInputSuccess;
}

uint32_t BenchmarkDriver::GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) {
  if (device != id_) return kDeviceNotConnected;
  if (!out) return kInputSuccess;
  *out = {};
  out->type = 1;
  out->sub_type = 1;
  out->gamepad.buttons = 0xFFFF;
  // Guest memory is big-endian, so the two bytes are swapped before they are stored.
  out->gamepad.thumb_ly = Big16(int16_t(0x7FFF));
  out->gamepad.thumb_rx = Big16(int16_t(0x7FFF));
  out->gamepad.thumb_ry = Big16(int16_t(0x7FFF));
  return kInputSuccess;
}

uint32_t BenchmarkDriver::SetVibration(uint64_t device, const X_INPUT_VIBRATION*) {
  return device == id_ ? kInputSuccess : kDeviceNotConnected;
}

uint32_t BenchmarkDriver::GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE*) {
  return device == id_ ? kInputEmpty : kDeviceNotConnected;
}

void InstallBenchmarkInput(ziv::Runtime* runtime) {
  const char* path = std::getenv("KX_BENCH_INPUT");
  if (!path || !*path || !runtime) return;
  auto* input = dynamic_cast<InputSystem*>(runtime->input_system());
  if (!input) return;
  input->AddDriver(std::make_unique<BenchmarkDriver>(path, 0));
  ZIV_INFO(ziv::log::core(), "benchmark input: enabled local command file {}", path);

  const char* path2 = std::getenv("KX_BENCH_INPUT_P2");
  // The second pad needs the first path as well, no active title benchmark, and the co-op setting
  // checked below.
  if (!path2 || !*path2 || IsActive()) return;
  // Co-op registers this setting; without co-op the name is unknown and reads empty, which is off.
  if (ziv::cvar::GetFlagByName("kx_coop_input") != "true") return;
  input->AddDriver(std::make_unique<BenchmarkDriver>(path2, 1));
  g_p2_installed.store(true);
  ZIV_INFO(ziv::log::core(), "benchmark input: enabled isolated guest port 1 command file {}", path2);
}

void CoopBenchmarkAssignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  // Presence is worked out afresh from each device list, so a pad that disappears is dropped. The
  // second benchmark pad is kept out of the normal slots, where it could take another device's
  // place.
  p2_present_ = false;
  std::vector<DeviceInfo> others;
  for (const auto& device : devices) {
    if (device.id == BenchmarkDeviceId(1)) {
      p2_present_ = true;
    } else {
      others.push_back(device);
    }
  }
  slots_.OnDevicesChanged(others);
}

void CoopBenchmarkAssignment::DevicesForUser(uint32_t user, std::vector<uint64_t>& out) {
  slots_.DevicesForUser(user, out);
  // Added after the slot's own devices, so user 1 can have a regular pad and the benchmark pad
  // together.
  if (user == 1 && p2_present_) out.push_back(BenchmarkDeviceId(1));
}

std::unique_ptr<DeviceAssignment> MakeCoopDeviceAssignment() {
  if (g_p2_installed.load()) return std::make_unique<CoopBenchmarkAssignment>();
  return std::make_unique<SlotAssignment>();
}

namespace benchmark_input_testing {
// Clears only the second-pad flag; a test clock stays in place until SetClock changes it.
void Reset() { g_p2_installed.store(false); }
void SetClock(uint64_t (*now_ms)()) { g_clock.store(now_ms); }
}  // namespace benchmark_input_testing

}  // namespace aerolith::benchmark
