// The hook-call capture: counts per role, a few distinct sample arguments, the swapped devices and the guest
// globals that hold the device pointer, written to a JSON file at the 30th swap, every 150 swaps and at exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/logging.h"
#include "filesystem/atomic_file.h"
#include "cvar/flag_definition.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/game_profile.h"
#include "native_renderer/front_end/native_bridge.h"

ZIV_DEFINE_FLAG_BOOL(kx_native_capture, false, "Aerolith Native",
                     "Record what the confirmed D3D hooks see (calls, sample arguments, device pointer globals) into "
                     "kx_native_capture_out; works with any kx_renderer");
ZIV_DEFINE_FLAG_STRING(kx_native_capture_out, "native_capture.json", "Aerolith Native",
                       "JSON written at exit by kx_native_capture");

namespace aerolith::native {

std::atomic<int64_t> FirstSwapTimeNs{0};

namespace {

struct HookCallStats {
  uint64_t calls = 0;
  std::vector<uint64_t> samples;
};

// Everything but the mutex itself is read and written under it. The transparent comparators let a
// role be looked up by string_view without building a string.
struct HookCaptureState {
  std::mutex mutex;
  std::string path;
  std::map<std::string, HookCallStats, std::less<>> calls_by_role;
  std::map<std::string, std::set<uint32_t>, std::less<>> anomalies;
  std::set<uint32_t> devices;
  std::vector<uint32_t> device_pointer_globals;
  uint64_t swaps = 0;
  bool globals_scanned = false;
};

HookCaptureState& State() {
  static HookCaptureState* state = new HookCaptureState();  // guest threads may report until the process ends
  return *state;
}

struct ExitFlushes {
  std::mutex mutex;
  std::vector<std::function<void()>> functions;
};
// Never destroyed, so functions running at process exit can still reach the list.
ExitFlushes& Flushes() {
  static ExitFlushes* flushes = new ExitFlushes();
  return *flushes;
}

void RunExitFlushes() {
  std::vector<std::function<void()>> functions;
  {
    auto& f = Flushes();
    std::lock_guard lock(f.mutex);
    // The list is taken out under the lock and run without it, so a flush function may itself call
    // AddExitFlush without deadlock. What it adds then waits for another run.
    functions.swap(f.functions);
  }
  for (auto& fn : functions) fn();
}

// The range scanned for the device pointer, end excluded: 0x9E0000 bytes, or 2,588,672 words.
constexpr uint32_t kScanBegin = 0x82000000;
constexpr uint32_t kScanEnd = 0x829E0000;

std::string Hex8(uint64_t value) { return fmt::format("\"{:08X}\"", uint32_t(value)); }

// The caller must hold the state's mutex. Roles come from the profile table, so a role that was
// never called still appears with zero calls, and a recorded name outside the table does not
// appear.
std::string BuildJson(const HookCaptureState& s) {
  std::string out = fmt::format("{{\n  \"swaps\": {},\n  \"profile_confirmed\": true,\n  \"roles\": [\n", s.swaps);
  for (size_t i = 0; i < GameProfileRoles.size(); ++i) {
    const GameProfileRole& role = GameProfileRoles[i];
    uint64_t calls = 0;
    std::string samples;
    if (auto it = s.calls_by_role.find(role.role); it != s.calls_by_role.end()) {
      calls = it->second.calls;
      for (size_t k = 0; k < it->second.samples.size(); ++k) {
        const uint64_t sample = it->second.samples[k];
        if (k) samples += ", ";
        // The low half is the first argument and the high half the second, as RecordHookCall
        // packed them.
        samples += "[" + Hex8(sample & 0xFFFFFFFFu) + ", " + Hex8(sample >> 32) + "]";
      }
    }
    const double per_swap = s.swaps ? double(calls) / double(s.swaps) : 0.0;
    out += fmt::format(
        "    {{\"role\": \"{}\", \"address\": {}, \"confirmed\": {}, \"absent\": {}, \"calls\": {}, "
        "\"calls_per_swap\": {:.2f}, \"samples\": [{}]}}",
        role.role, Hex8(role.address), role.confirmed, role.absent, calls, per_swap, samples);
    out += i + 1 < GameProfileRoles.size() ? ",\n" : "\n";
  }
  out += "  ],\n  \"devices\": [";
  bool first = true;
  for (uint32_t device : s.devices) {
    out += (first ? "" : ", ") + Hex8(device);
    first = false;
  }
  out += "],\n  \"device_pointer_globals\": [";
  for (size_t i = 0; i < s.device_pointer_globals.size(); ++i) {
    out += (i ? ", " : "") + Hex8(s.device_pointer_globals[i]);
  }
  out += "],\n  \"anomalies\": [";
  first = true;
  for (const auto& [text, values] : s.anomalies) {
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format("    {{\"what\": \"{}\", \"values\": [", text);
    bool first_value = true;
    for (uint32_t value : values) {
      out += (first_value ? "" : ", ") + Hex8(value);
      first_value = false;
    }
    out += "]}";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace

void AddExitFlush(std::function<void()> fn) {
  // The static initialiser registers the exit handler once, however many functions are added or
  // threads call.
  static const bool registered = [] {
    std::atexit(&RunExitFlushes);
    return true;
  }();
  (void)registered;
  auto& f = Flushes();
  std::lock_guard lock(f.mutex);
  f.functions.push_back(std::move(fn));
}

bool CaptureActive() {
  // The flag is read at the first call and the answer kept, so changing it later neither starts
  // nor stops a capture.
  static const bool active = [] {
    if (!FLAGS_kx_native_capture) return false;
    {
      auto& s = State();
      std::lock_guard lock(s.mutex);
      s.path = FLAGS_kx_native_capture_out_storage_();
    }
    AddExitFlush(&WriteCaptureJson);
    // Also straight on the exit list, so the file is rewritten at exit whoever ran the flushes before.
    std::atexit(&WriteCaptureJson);
    ZIV_INFO(ziv::log::core(), "kx_native_capture: recording hook calls to '{}'", FLAGS_kx_native_capture_out_storage_());
    return true;
  }();
  return active;
}

void RecordHookCall(const char* role, uint32_t first, uint32_t second) {
  if (!CaptureActive()) return;
  auto& s = State();
  // Both arguments form one key, so samples are distinct as pairs: first 0x10 and second 0x20
  // become 0x0000002000000010.
  const uint64_t sample = (uint64_t(second) << 32) | first;
  std::lock_guard lock(s.mutex);
  auto it = s.calls_by_role.find(std::string_view(role));
  if (it == s.calls_by_role.end()) it = s.calls_by_role.emplace(role, HookCallStats{}).first;
  HookCallStats& stats = it->second;
  ++stats.calls;
  // Calls are counted without limit, but the linear search stays short because at most eight
  // samples are kept.
  if (stats.samples.size() < 8 && std::find(stats.samples.begin(), stats.samples.end(), sample) == stats.samples.end()) {
    stats.samples.push_back(sample);
  }
}

// Works with the capture off as well, since the warning is useful without the file. The log call
// is made after the lock is released.
void LogCaptureAnomalyOnce(const char* text, uint32_t value) {
  bool log = false;
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    auto& values = s.anomalies[std::string(text)];
    // The size is tested first, so a seventeenth distinct value for a text is neither stored nor
    // logged.
    if (values.size() < 16 && values.insert(value).second) log = true;
  }
  if (log) ZIV_WARN(ziv::log::core(), "native hooks: {} ({:08X}); check game_profile", text, value);
}

void SwapCapture(uint8_t* base, uint32_t r3, uint32_t r4) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t expected = 0;
  // The exchange succeeds only while the value is 0, so later swaps keep the first time. It comes
  // before the capture check and so works without a capture.
  FirstSwapTimeNs.compare_exchange_strong(expected, now);
  NoteGuestDevice(r3);
  // Called before the lock below: it takes the same mutex, which is not recursive.
  RecordHookCall("Swap", r3, r4);
  if (!CaptureActive()) return;
  uint64_t swaps;
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    swaps = ++s.swaps;
    if (r3 != 0) {
      s.devices.insert(r3);
      // The scan runs once, at swap 30 or the first later swap with a device and a base. It stops
      // after 32 matches and holds the mutex throughout, so other recording hooks wait.
      if (s.swaps >= 30 && !s.globals_scanned && base) {
        s.globals_scanned = true;
        for (uint32_t address = kScanBegin; address < kScanEnd && s.device_pointer_globals.size() < 32; address += 4) {
          // Guest threads and the GPU's interrupt callback may write these words meanwhile.
          const uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(base + address), __ATOMIC_RELAXED);
          // Guest words are big-endian, hence the swap before comparing.
          if (__builtin_bswap32(word) == r3) s.device_pointer_globals.push_back(address);
        }
      }
    }
  }
  // Written at swaps 30, 150, 300 and so on. The local count is used because the lock has been
  // released, as WriteCaptureJson needs to take it.
  if (swaps == 30 || swaps % 150 == 0) WriteCaptureJson();
}

std::string CaptureJsonText() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return BuildJson(s);
}

void WriteCaptureJson() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // The path is empty until CaptureActive has switched the capture on. Holding the lock through
  // the write also keeps two threads from writing the file at once.
  if (s.path.empty()) return;
  // Rewritten whole at every write, so it goes through a temporary file: a reader never sees half a document.
  // A path that cannot be written leaves the capture counting, silently.
  const std::string text = BuildJson(s);
  ziv::filesystem::WriteFileAtomic(std::filesystem::path(s.path),
                                   {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace aerolith::native
