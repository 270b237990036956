/*
 * Drives the benchmark from the guest's present: OnGuestPresent reads the clock, takes the marker
 * state left by NotePresentedFrame, advances StepPhase and, at phase 3, lets Finish compute, save
 * and log the result. NoteVideoStarted is the other way into Finish; the finished flag, guarded by
 * the module's mutex, lets one of them do it per run. Independently of the benchmark, the same
 * present polls a command file and logs how far the cache counters moved between a begin and an
 * end command.
 */
#include "title_benchmark.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "filesystem/atomic_file.h"

ZIV_DEFINE_FLAG_BOOL(kx_benchmark, false, "Aerolith",
                     "Title-screen benchmark: skip the intro, hide the title UI, measure and report")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_benchmark_exit, false, "Aerolith",
                     "Close after saving the benchmark result (exit code 0 valid, 1 invalid)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_benchmark_headless, false, "Aerolith",
                     "Benchmark without a visible window: the window is moved off-screen without focus, the run "
                     "closes after saving and prints its summary to stdout")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_window_offscreen, false, "Aerolith",
                     "Development: move the game window off-screen and give the focus back once frames are presented "
                     "(automated runs that should not disturb the desktop)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_DOUBLE(kx_benchmark_warmup_s, 5.0, "Aerolith",
                       "Diagnostic: benchmark warm-up seconds after the title scene appears")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_DOUBLE(kx_benchmark_measure_s, 60.0, "Aerolith", "Diagnostic: benchmark measurement seconds")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(kx_benchmark_cache_route, "title", "Aerolith",
                       "Diagnostic cache evidence route token for the title benchmark")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// Has no restart lifecycle, unlike the flags above: OnGuestPresent reads it at each call, so a
// path can be set while the game runs.
ZIV_DEFINE_FLAG_STRING(kx_native_cache_audit_commands, "", "Aerolith",
                       "Diagnostic: consume begin/end route tokens from this command file during gameplay");

PPC_EXTERN_FUNC(sub_8235F2D0_original);

namespace aerolith::benchmark {
namespace {

// A test clock replaces the steady clock for both the run and the command-file polling. Steady
// time does not jump when the system's date is changed, which would distort the frame intervals.
std::atomic<int64_t (*)()> g_test_clock{nullptr};
int64_t NowNs() {
  if (auto* clock = g_test_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The installed provider is set by the renderer and read by the guest thread that presents: one atomic pointer.
std::atomic<CacheRouteProvider> g_provider{nullptr};

// An open measurement over the cache counters: who supplies them and their values at the start. A
// null provider means that no route is open.
struct Route {
  CacheRouteProvider provider = nullptr;
  std::string name;
  CacheRouteCounters start;
};

// The counters are unsigned, so a smaller end value would wrap to a huge number. Both callers
// first check that no counter went backwards.
CacheRouteCounters Difference(const CacheRouteCounters& end, const CacheRouteCounters& start) {
  return {end.frames - start.frames, end.draws - start.draws, end.pso_runtime_creates - start.pso_runtime_creates,
          end.shader_runtime_compiles - start.shader_runtime_compiles, end.shader_misses - start.shader_misses};
}
bool NoneSmaller(const CacheRouteCounters& end, const CacheRouteCounters& start) {
  return end.frames >= start.frames && end.draws >= start.draws &&
         end.pso_runtime_creates >= start.pso_runtime_creates &&
         end.shader_runtime_compiles >= start.shader_runtime_compiles && end.shader_misses >= start.shader_misses;
}

struct Module {
  std::mutex mutex;  // the run, the published result, the GPU name and the benchmark route
  RunState run;
  // Set once run holds its settings; a video that starts before that is ignored.
  bool built = false;
  bool started = false;
  int64_t start_ns = 0;
  // Stays set after the run, so later presents and videos leave the result as it is.
  bool finished = false;
  BenchmarkResult result;
  std::string gpu_name;
  Route benchmark_route;
  std::string report_folder;  // tests only; empty: beside the program
  std::function<void()> mover;
};
// Never deleted, so the mutex and strings stay usable for threads that still run while static
// objects are destroyed at exit.
Module& State() {
  static Module* module = new Module;
  return *module;
}

// Written by the renderer's present path, consumed by the presenting guest thread.
std::atomic<uint8_t> g_missed_marker{0};
std::atomic<uint32_t> g_last_frame_reached{0};
std::atomic<bool> g_mover_started{false};

// The observed route of the command file: the polling guest thread only.
Route g_observed;
// A deadline on the time line of NowNs. Each poll moves it on by 0.1 s.
int64_t g_next_poll_ns = 0;

// Runs a copy of the callback on a detached thread, so a slow mover holds up neither the present
// nor the mutex. The caller must not hold the mutex, which is not recursive.
void StartMover() {
  std::function<void()> mover;
  {
    std::lock_guard lock(State().mutex);
    mover = State().mover;
  }
  if (mover) std::thread(std::move(mover)).detach();
}

// Rejects a bad name where SanitizeRouteName would repair it. The unsigned char parameter matters:
// isalnum is undefined for negative values, which bytes above 0x7F would give as signed char.
bool ValidRouteName(const std::string& name) {
  if (name.empty() || name.size() > 96) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// Handles one command of the form "begin name" or "end name"; a missing file is the normal idle
// case. A begin while a route is open reports the old route as invalid and then starts the new
// one. An end whose name differs from the open route's is ignored and leaves that route open.
void RouteStep(const std::string& path) {
  std::string command, name, extra;
  {
    std::ifstream file(path);
    if (!file) return;
    file >> command >> name >> extra;
  }
  std::error_code error;
  // Removed before the command is acted on, so a command runs at most once. If the file cannot be
  // removed, the command is skipped, as it would otherwise repeat at each poll. Malformed commands
  // are consumed too.
  std::filesystem::remove(path, error);
  if (error) return;
  if (!ValidRouteName(name) || !extra.empty()) return;
  if (command == "begin") {
    if (g_observed.provider) {
      ZIV_WARN(ziv::log::core(), "native cache audit: route_invalid name={} reason=nested_begin", g_observed.name);
      g_observed = {};
    }
    if (CacheRouteProvider provider = g_provider.load()) {
      g_observed = {provider, name, provider()};
      ZIV_INFO(ziv::log::core(), "native cache audit: route_begin name={}", name);
    } else {
      ZIV_WARN(ziv::log::core(), "native cache audit: route_invalid name={} reason=missing_provider", name);
    }
  } else if (command == "end" && g_observed.provider && name == g_observed.name) {
    const CacheRouteCounters end = g_observed.provider();
    const CacheRouteCounters& start = g_observed.start;
    // Stricter than NoneSmaller: frames and draws must have grown, because zero misses mean
    // nothing where nothing was drawn. The provider must also still be the installed one, or start
    // and end could come from different counters.
    const bool good = g_provider.load() == g_observed.provider && end.frames > start.frames &&
                      end.draws > start.draws && end.pso_runtime_creates >= start.pso_runtime_creates &&
                      end.shader_runtime_compiles >= start.shader_runtime_compiles &&
                      end.shader_misses >= start.shader_misses;
    if (good) {
      const CacheRouteCounters d = Difference(end, start);
      ZIV_INFO(ziv::log::core(),
               "native cache audit: route_end name={} frames={} draws={} pso_runtime_creates={} "
               "shader_runtime_compiles={} shader_misses={} valid=1",
               g_observed.name, d.frames, d.draws, d.pso_runtime_creates, d.shader_runtime_compiles, d.shader_misses);
    } else {
      ZIV_WARN(ziv::log::core(), "native cache audit: route_invalid name={} reason=provider_or_counter_failure",
               g_observed.name);
    }
    g_observed = {};
  }
}

// Six significant digits without trailing zeros: 16.6666667 becomes 16.6667 and 60.0 becomes 60.
std::string Number(double value) { return fmt::sprintf("%.6g", value); }

// Looks the flags up by name when the run ends, so the text shows the values of that moment. Date
// and time are those of this file's compilation.
std::string SettingsText(const std::string& gpu) {
  auto text = [](const char* name) { return ziv::cvar::GetFlagByName(name); };
  return "API " + text("kx_native_api") + " | GPU " + (gpu.empty() ? std::string("desconhecida") : gpu) + " | janela " +
         text("window_width") + "x" + text("window_height") + " | escala " + text("kx_native_render_scale") +
         " | sombra " + text("kx_native_shadow_quality") + " | MSAA " + text("kx_native_msaa_samples") +
         " | VSync " + text("vsync") + " | limite FPS " + text("kx_native_fps_limit") + " | build " + __DATE__ +
         " " + __TIME__;
}

// A forced folder is used as it is, without "benchmarks" appended. If the program's own path
// cannot be read or has 260 bytes or more, the folder goes under the working directory.
std::filesystem::path ReportFolder(const std::string& forced) {
  if (!forced.empty()) return forced;
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.native().size() >= 260) return std::filesystem::current_path(error) / "benchmarks";
  return exe.parent_path() / "benchmarks";
}

// Both files whole or neither: each goes through a temporary name.
void SaveReport(Module& m, const std::string& timestamp) {
  // Cleared first, so each early return below leaves the result marked as not saved.
  m.result.saved = false;
  m.result.saved_path.clear();
  // Building paths and strings can throw. Catching it here lets the run still be logged and, if
  // asked for, end the process.
  try {
    const std::filesystem::path folder = ReportFolder(m.report_folder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return;
    const std::filesystem::path stem = folder / ("benchmark-" + timestamp);
    const std::string json = ReportJson(m.result, timestamp), csv = ReportCsv(m.run.frame_ms);
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    const std::filesystem::path json_path = stem.string() + ".json", csv_path = stem.string() + ".csv";
    if (ziv::filesystem::WriteFileAtomic(json_path, bytes(json)) != ziv::filesystem::AtomicWriteResult::kOk) return;
    if (ziv::filesystem::WriteFileAtomic(csv_path, bytes(csv)) != ziv::filesystem::AtomicWriteResult::kOk) {
      // A report without its frame times is not kept.
      std::filesystem::remove(json_path, error);
      return;
    }
    m.result.saved_path = json_path.string();
    m.result.saved = true;
  } catch (...) {
    m.result.saved = false;
    m.result.saved_path.clear();
  }
}

// The end of a run, with the mutex held.
void Finish(Module& m) {
  // A run ended by a video has not had its phase copied to the result yet. Readers use
  // CurrentResult, which waits for the same mutex, so they see phase 3 only together with the
  // finished numbers.
  m.result.phase = 3;
  m.result.valid = m.run.valid;
  m.result.reason = m.run.reason;
  ComputeStatistics(m.run.frame_ms, m.result);
  m.result.settings = SettingsText(m.gpu_name);
  // The route opens when measuring starts, so a run that ended earlier has no provider here and
  // logs no route. The provider is called with the mutex held and must not call functions of this
  // module that lock it.
  if (m.benchmark_route.provider) {
    const CacheRouteCounters end = m.benchmark_route.provider();
    if (NoneSmaller(end, m.benchmark_route.start)) {
      const CacheRouteCounters d = Difference(end, m.benchmark_route.start);
      ZIV_INFO(ziv::log::core(),
               "native cache audit: route_end name={} frames={} draws={} pso_runtime_creates={} "
               "shader_runtime_compiles={} shader_misses={} valid={}",
               m.benchmark_route.name, d.frames, d.draws, d.pso_runtime_creates, d.shader_runtime_compiles,
               d.shader_misses, m.result.valid ? 1 : 0);
    } else {
      ZIV_WARN(ziv::log::core(), "native cache audit: route_invalid name={} reason=counter_reset",
               m.benchmark_route.name);
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char timestamp[32];
  std::strftime(timestamp, sizeof(timestamp), "%Y%m%d-%H%M%S", &local);
  SaveReport(m, timestamp);
  const BenchmarkResult& r = m.result;
  ZIV_INFO(ziv::log::core(),
           "benchmark: {} avg_fps={:.1f} min_fps={:.1f} low1_fps={:.1f} low01_fps={:.1f} frames={} seconds={:.1f}{}{} "
           "| {} | {}",
           r.valid ? "valid" : "invalid", r.avg_fps, r.min_fps, r.low1_fps, r.low01_fps, r.frames, r.seconds,
           r.reason.empty() ? "" : " reason=", r.reason, r.settings, r.saved ? r.saved_path : "not saved");
  if (FLAGS_kx_benchmark_headless) {
    std::printf("benchmark %s avg_fps=%.1f min_fps=%.1f low1_fps=%.1f low01_fps=%.1f frames=%u seconds=%.1f json=%s%s%s\n",
                r.valid ? "valid" : "invalid", r.avg_fps, r.min_fps, r.low1_fps, r.low01_fps, r.frames, r.seconds,
                r.saved ? r.saved_path.c_str() : "-", r.reason.empty() ? "" : " reason=", r.reason.c_str());
    // Needed because ExitProcessNow ends with _exit, which does not flush stdio buffers.
    std::fflush(stdout);
  }
}

}  // namespace

// Makes at most one transition per call. With the default times, a marker first seen at 3.00 s
// allows measuring from 8.00 s; if the next present comes at 8.01 s, measuring starts there and
// ends at the first present at or after 68.01 s.
void StepPhase(RunState& run, double x, bool m) {
  switch (run.phase) {
    case 0:
      if (m) {
        run.phase = 1;
        run.title_seen_s = x;
      } else if (x > run.title_timeout_s) {
        run.phase = 3;
        run.valid = false;
        run.reason = kNoTitleReason;
      }
      break;
    case 1:
      if (!m) {
        run.phase = 3;
        run.valid = false;
        run.reason = kInterruptedReason;
      } else if (x - run.title_seen_s >= run.warmup_s) {
        run.phase = 2;
        // The present that ends the warm-up is only the reference point. The first recorded
        // interval runs from it to the next present, so no warm-up time enters the statistics.
        run.measure_start_s = run.last_frame_s = x;
      }
      break;
    case 2:
      if (!m) {
        run.phase = 3;
        run.valid = false;
        run.reason = kInterruptedReason;
        break;
      }
      // Presents at 8.010 s and 8.026 s record 16 ms. The interval that reaches the measuring time
      // is recorded too, so the intervals add up to the whole span since measure_start_s. A
      // present without the marker ends the run above, before its interval is recorded.
      run.frame_ms.push_back((x - run.last_frame_s) * 1000.0);
      run.last_frame_s = x;
      if (x - run.measure_start_s >= run.measure_s) {
        run.phase = 3;
        run.valid = true;
      }
      break;
    default:
      break;
  }
}

// Fills in the numbers only and leaves phase, verdict and texts alone. They are zeroed first, so
// an empty list gives zeros; an interrupted run gets statistics over the frames it had.
void ComputeStatistics(const std::vector<double>& frame_ms, BenchmarkResult& r) {
  r.avg_fps = r.min_fps = r.low1_fps = r.low01_fps = r.p50_ms = r.p95_ms = r.p99_ms = r.max_ms = r.seconds = 0;
  r.frames = 0;
  const size_t n = frame_ms.size();
  if (n == 0) return;
  // Sorts a copy, because the CSV needs the frames in the order in which they were recorded.
  std::vector<double> sorted = frame_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  r.seconds = sum / 1000.0;
  r.frames = uint32_t(n);
  r.max_ms = sorted[n - 1];
  // Frames over total time, not the mean of the single rates: frames of 10 ms and 30 ms give 2 /
  // 0.04 = 50, while the rates 100 and 33.3 would average 66.7.
  r.avg_fps = r.seconds > 0 ? double(n) / r.seconds : 0;
  r.min_fps = r.max_ms > 0 ? 1000.0 / r.max_ms : 0;
  // The slowest k frames' mean; a sum of 0 gives 0, never an infinity that would not be a JSON number.
  auto low = [&](double fraction) {
    // With 250 frames, 0.01 gives ceil(2.5) = 3. If the three slowest take 20, 20 and 40 ms, their
    // mean is 26.67 ms and the result 37.5. For 0.001 it is ceil(0.25) = 1, so the value equals
    // min_fps.
    size_t k = size_t(std::ceil(fraction * double(n)));
    k = std::max<size_t>(k, 1);
    double slowest = 0;
    for (size_t i = n - k; i < n; ++i) slowest += sorted[i];
    return slowest > 0 ? 1000.0 / (slowest / double(k)) : 0.0;
  };
  r.low1_fps = low(0.01);
  r.low01_fps = low(0.001);
  auto rank = [&](double p) {
    // Picks a time that was really recorded, without interpolation. With 10 frames, 0.5 gives rank
    // 5 and index 4, while 0.95 gives ceil(9.5) = 10 and index 9, the slowest frame.
    const size_t c = size_t(std::ceil(p * double(n)));
    return sorted[c == 0 ? 0 : c - 1];
  };
  r.p50_ms = rank(0.5);
  r.p95_ms = rank(0.95);
  r.p99_ms = rank(0.99);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20) out += fmt::format("\\u{:04x}", unsigned(c));
    else out += char(c);
  }
  return out + "\"";
}

std::string ReportJson(const BenchmarkResult& r, const std::string& timestamp) {
  // The values are finished JSON text: strings must go through JsonString, while numbers and
  // booleans stay bare. The order here is the order in the file.
  const std::pair<const char*, std::string> members[] = {
      {"timestamp", JsonString(timestamp)},
      {"valid", r.valid ? "true" : "false"},
      {"reason", JsonString(r.reason)},
      {"avg_fps", Number(r.avg_fps)},
      {"min_fps", Number(r.min_fps)},
      {"low1_fps", Number(r.low1_fps)},
      {"low01_fps", Number(r.low01_fps)},
      {"p50_ms", Number(r.p50_ms)},
      {"p95_ms", Number(r.p95_ms)},
      {"p99_ms", Number(r.p99_ms)},
      {"max_ms", Number(r.max_ms)},
      {"seconds", Number(r.seconds)},
      {"frames", fmt::format("{}", r.frames)},
      {"settings", JsonString(r.settings)},
  };
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(members); ++i) {
    out += fmt::format("  \"{}\": {}{}\n", members[i].first, members[i].second, i + 1 < std::size(members) ? "," : "");
  }
  return out + "}\n";
}

std::string ReportCsv(const std::vector<double>& frame_ms) {
  std::string out = "frame_ms\n";
  for (double v : frame_ms) out += fmt::sprintf("%.6g\n", v);
  return out;
}

// Replaces byte by byte, so the length stays the same: "intro 1" becomes "intro_1", and a two-byte
// UTF-8 character gives two underscores in the C locale. The limit of 96 characters is not applied
// here.
std::string SanitizeRouteName(const std::string& name) {
  if (name.empty()) return "title";
  std::string out = name;
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) c = '_';
  }
  return out;
}

bool IsActive() { return FLAGS_kx_benchmark; }

// Changing the provider while a command-file route is open makes that route's end invalid. The
// benchmark's route keeps the provider with which it began.
void SetCacheRouteProvider(CacheRouteProvider provider) { g_provider.store(provider); }

// No foreground-window handle exists to give the focus back to on this platform; the mover only moves.
void RememberForegroundWindow() {}

// Has to come before the present that starts the mover: that start is tried once, and a mover set
// afterwards is not picked up.
void SetOffscreenMover(std::function<void()> mover) {
  std::lock_guard lock(State().mutex);
  State().mover = std::move(mover);
}

void NotePresentedFrame(bool reached_marker) {
  // A miss sticks until the next guest present takes it, even if later frames reach the marker.
  if (!reached_marker) g_missed_marker.store(1);
  g_last_frame_reached.store(reached_marker ? 1 : 0);
}

void NoteGpuName(std::string name) {
  std::lock_guard lock(State().mutex);
  State().gpu_name = std::move(name);
}

// The polling and the mover come before the benchmark check, so they work with kx_benchmark off.
// The polling state has no lock, so this must be called from one thread only.
void OnGuestPresent() {
  const std::string commands = FLAGS_kx_native_cache_audit_commands_storage_();
  if (!commands.empty()) {
    const int64_t now = NowNs();
    if (now >= g_next_poll_ns) {
      // At most ten polls a second, so the file is not looked for at every frame.
      g_next_poll_ns = now + 100'000'000;
      RouteStep(commands);
    }
  }
  if (FLAGS_kx_window_offscreen && !g_mover_started.exchange(true)) StartMover();
  if (!FLAGS_kx_benchmark) return;
  Module& m = State();
  std::unique_lock lock(m.mutex);
  if (m.finished) return;
  const int64_t now = NowNs();
  int32_t before = m.run.phase;
  // The first present is time zero of the run, and the durations are read from the flags here,
  // once.
  if (!m.started) {
    m.started = true;
    m.start_ns = now;
    if (FLAGS_kx_benchmark_headless && m.mover) std::thread(m.mover).detach();
    m.run = RunState{};
    m.run.warmup_s = FLAGS_kx_benchmark_warmup_s;
    m.run.measure_s = FLAGS_kx_benchmark_measure_s;
    m.built = true;
    before = 0;
  }
  const double elapsed = double(now - m.start_ns) / 1e9;
  // True if the latest frame reached the marker and none missed it since the last check. Frames
  // that reach, miss and reach again give false, although the last one was good. If no frame came
  // in between, the last frame's value still counts.
  const bool marker_seen = g_missed_marker.exchange(0) == 0 && g_last_frame_reached.load() == 1;
  StepPhase(m.run, elapsed, marker_seen);
  m.result.phase = m.run.phase;
  // Holds only at the step that enters measuring, so the route's counters start together with the
  // first frame interval.
  if (m.run.phase == 2 && before != 2) {
    m.benchmark_route = {};
    if (CacheRouteProvider provider = g_provider.load()) {
      m.benchmark_route = {provider, SanitizeRouteName(FLAGS_kx_benchmark_cache_route_storage_()), provider()};
      ZIV_INFO(ziv::log::core(), "native cache audit: route_begin name={}", m.benchmark_route.name);
    } else {
      ZIV_WARN(ziv::log::core(), "native cache audit: missing_route_provider; zero misses cannot be certified");
    }
  }
  // Phase 3 is left out because Finish logs the end with the result.
  if (m.run.phase != before && m.run.phase != 3) {
    ZIV_INFO(ziv::log::core(), "benchmark: phase {} at {:.1f} s", m.run.phase, elapsed);
  }
  if (m.run.phase == 3) {
    m.finished = true;
    Finish(m);
    const bool exit = FLAGS_kx_benchmark_exit || FLAGS_kx_benchmark_headless, valid = m.result.valid;
    lock.unlock();
    if (exit) ExitProcessNow(valid ? 0 : 1);
  }
}

// While the run waits for the title scene, a video changes nothing and the wait goes on. During
// warm-up or measuring it ends the run as invalid at once, without waiting for the next present,
// and the frames recorded so far are still reported.
void NoteVideoStarted() {
  if (!FLAGS_kx_benchmark) return;
  Module& m = State();
  std::unique_lock lock(m.mutex);
  if (m.finished || !m.built) return;
  if (m.run.phase == 1 || m.run.phase == 2) {
    m.run.phase = 3;
    m.run.valid = false;
    m.run.reason = kInterruptedReason;
  }
  if (m.run.phase != 3) return;
  ZIV_INFO(ziv::log::core(), "benchmark: a video started during the run");
  m.finished = true;
  Finish(m);
  const bool exit = FLAGS_kx_benchmark_exit || FLAGS_kx_benchmark_headless, valid = m.result.valid;
  lock.unlock();
  if (exit) ExitProcessNow(valid ? 0 : 1);
}

BenchmarkResult CurrentResult() {
  std::lock_guard lock(State().mutex);
  return State().result;
}

// _exit runs no exit handlers and no static destructors, so nothing is torn down under threads
// that still run. The log therefore has to be flushed by hand first.
void ExitProcessNow(int code) {
  ziv::FlushLogging();
  _exit(code);
}

namespace benchmark_testing {
// Leaves the test clock, the report folder and the mover as they are. g_mover_started also stays,
// so the mover for kx_window_offscreen is not started again.
void Reset() {
  Module& m = State();
  std::lock_guard lock(m.mutex);
  m.run = RunState{};
  m.built = m.started = m.finished = false;
  m.start_ns = 0;
  m.result = BenchmarkResult{};
  m.gpu_name.clear();
  m.benchmark_route = {};
  g_missed_marker.store(0);
  g_last_frame_reached.store(0);
  g_observed = {};
  g_next_poll_ns = 0;
  g_provider.store(nullptr);
}
void SetClock(int64_t (*now_ns)()) { g_test_clock.store(now_ns); }
void SetReportFolder(const std::string& folder) {
  std::lock_guard lock(State().mutex);
  State().report_folder = folder;
}
}  // namespace benchmark_testing

}  // namespace aerolith::benchmark

// The game's start of a video (reached from six places): a video during warm-up or measurement ends the run.
PPC_FUNC(sub_8235F2D0) {
  // Comes before the original, so an interrupted run is reported before the video begins. If the
  // run is set to exit, the original is not reached.
  aerolith::benchmark::NoteVideoStarted();
  sub_8235F2D0_original(ctx, base);
}
