// The title-screen benchmark: with kx_benchmark on, every guest present is watched; the run waits for the title
// scene, warms up, records the frame intervals for the measurement time, then writes the report (JSON and frame CSV
// in "benchmarks" next to the program), logs and, headless, prints the summary, and can end the process with the
// verdict as exit code. Also the diagnostic cache-route audit over the renderer's counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_BOOL(kx_benchmark);
ZIV_DECLARE_FLAG_BOOL(kx_benchmark_exit);
ZIV_DECLARE_FLAG_BOOL(kx_benchmark_headless);
ZIV_DECLARE_FLAG_BOOL(kx_window_offscreen);
ZIV_DECLARE_FLAG_DOUBLE(kx_benchmark_warmup_s);
ZIV_DECLARE_FLAG_DOUBLE(kx_benchmark_measure_s);
ZIV_DECLARE_FLAG_STRING(kx_benchmark_cache_route);
ZIV_DECLARE_FLAG_STRING(kx_native_cache_audit_commands);

namespace ziv::ui {
class ImGuiDialog;
class ImGuiDrawer;
}  // namespace ziv::ui

namespace aerolith::benchmark {

// frames, draws, pso_runtime_creates, shader_runtime_compiles, shader_misses.
struct CacheRouteCounters {
  uint64_t frames = 0;
  uint64_t draws = 0;
  uint64_t pso_runtime_creates = 0;
  uint64_t shader_runtime_compiles = 0;
  uint64_t shader_misses = 0;
};
using CacheRouteProvider = CacheRouteCounters (*)();

struct BenchmarkResult {
  int32_t phase = 0;
  bool valid = false;
  std::string reason;
  double avg_fps = 0, min_fps = 0, low1_fps = 0, low01_fps = 0;
  double p50_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0;
  double seconds = 0;
  uint32_t frames = 0;
  std::string settings;
  std::string saved_path;
  bool saved = false;
};

// The run's phases: 0 waiting for the title scene, 1 warm-up, 2 measuring, 3 done.
struct RunState {
  double warmup_s = 5.0;
  double measure_s = 60.0;
  double title_timeout_s = 120.0;
  double title_seen_s = 0, measure_start_s = 0, last_frame_s = 0;
  int32_t phase = 0;
  bool valid = false;
  std::string reason;
  std::vector<double> frame_ms;
};
inline constexpr const char* kNoTitleReason = "a cena do título não apareceu";
inline constexpr const char* kInterruptedReason =
    "a cena 3D foi interrompida (vídeo de demonstração ou carregamento)";

// One present's step: elapsed seconds since the run started and whether the title scene's marker was seen.
void StepPhase(RunState& run, double elapsed_s, bool marker_seen);
// The statistics of the recorded frame times (milliseconds) into the result's numbers.
void ComputeStatistics(const std::vector<double>& frame_ms, BenchmarkResult& result);
// The report's texts.
std::string ReportJson(const BenchmarkResult& result, const std::string& timestamp);
std::string ReportCsv(const std::vector<double>& frame_ms);
std::string JsonString(const std::string& text);
// A route name from the setting: "title" when empty, every character outside [0-9A-Za-z._-] becomes '_'.
std::string SanitizeRouteName(const std::string& name);

bool IsActive();
void SetCacheRouteProvider(CacheRouteProvider provider);
void RememberForegroundWindow();
// Moves the program's windows off-screen (set by the application; nothing moves without one).
void SetOffscreenMover(std::function<void()> mover);
void NotePresentedFrame(bool reached_marker);
void NoteGpuName(std::string name);
void OnGuestPresent();
void NoteVideoStarted();
BenchmarkResult CurrentResult();
[[noreturn]] void ExitProcessNow(int code);

// The results dialog: draws the finished result; closing it calls on_close. Null without a drawer.
std::unique_ptr<ziv::ui::ImGuiDialog> CreateResultsDialog(ziv::ui::ImGuiDrawer* drawer, std::function<void()> on_close);

namespace benchmark_testing {
// A clean state for the next run, and a clock and report folder in place of the real ones.
void Reset();
void SetClock(int64_t (*now_ns)());
void SetReportFolder(const std::string& folder);
}  // namespace benchmark_testing

}  // namespace aerolith::benchmark
