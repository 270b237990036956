/*
 * Counts guest presents and derives frame rates from differences of that count. The hook at the
 * end raises the shared atomic counter, passes the new number to the optional log and the capture
 * code, runs the game's present, and only then calls the bridge, the benchmark and the costume
 * step. The overlay reads the same counter through a window object of its own.
 */
#include "frame_stats.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "base/logging.h"
#include "graphics/texture_mods/forced_costume.h"
#include "coop_camera_probe.h"
#include "title_benchmark.h"
#include "native_renderer/front_end/native_bridge.h"
#include "renderdoc_capture.h"

namespace aerolith {
namespace {

std::atomic<uint64_t> g_presented{0};

uint64_t SteadyNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

FrameStatsWindow::FrameStatsWindow(Clock clock) : clock_(std::move(clock)) {}

ziv::ui::FrameStats FrameStatsWindow::Sample(uint64_t presented) {
  std::lock_guard lock(mutex_);
  uint64_t now = clock_();
  if (!started_) {
    started_ = true;
    window_start_ns_ = now;
  }
  double elapsed = double(now - window_start_ns_) / 1e9;
  // 30 frames in 0.5 s give 60 frames per second and about 16.7 ms. A window without frames
  // reports 0 ms, which avoids dividing by zero.
  if (elapsed >= kWindowSeconds) {
    uint64_t frames = presented - window_start_count_;
    last_.frames_per_second = double(frames) / elapsed;
    last_.frame_time_ms = frames == 0 ? 0.0 : elapsed * 1000.0 / double(frames);
    window_start_ns_ = now;
    window_start_count_ = presented;
  }
  // The count is fresh on each call, while rate and time keep the last finished window's values.
  last_.frame_count = presented;
  return last_;
}

void FpsLog::OnPresent(uint64_t presented) {
  uint64_t now = clock_();
  if (!started_) {
    started_ = true;
    last_report_ns_ = now;
  }
  double elapsed = double(now - last_report_ns_) / 1e9;
  if (elapsed < kIntervalSeconds) return;
  ZIV_INFO(ziv::log::core(), "guest fps: {:.1f}", double(presented - last_report_count_) / elapsed);
  last_report_ns_ = now;
  last_report_count_ = presented;
}

// Only the first character counts: "0.5" is off, "false" is on.
bool FpsLogEnabled(const char* value) { return value && value[0] != '\0' && value[0] != '0'; }

uint64_t PresentedFrameCount() { return g_presented.load(); }

ziv::ui::FrameStats GetGuestFrameStats() {
  // One window serves all callers, so whichever call comes after the half second closes it for the
  // others too.
  static FrameStatsWindow window(SteadyNanoseconds);
  return window.Sample(g_presented.load());
}

}  // namespace aerolith

PPC_FUNC(sub_82112050) {
  aerolith::coop::NoteCameraProbePresent();
  // fetch_add returns the old value, so the first present is frame 1.
  const uint64_t frame = aerolith::g_presented.fetch_add(1) + 1;
  // Read once, at the first present.
  static const bool log_fps = aerolith::FpsLogEnabled(std::getenv("KX_LOG_FPS"));
  if (log_fps) {
    static aerolith::FpsLog fps_log(aerolith::SteadyNanoseconds);
    fps_log.OnPresent(frame);
  }
  aerolith::OnGuestFrameForCapture(frame);
  // The bridge gets the game's arguments as they were before its present code ran.
  const uint32_t r3 = ctx.r3.u32;
  const uint32_t r4 = ctx.r4.u32;
  sub_82112050_original(ctx, base);
  aerolith::native::BridgeOnSwap(base, r3, r4);
  aerolith::benchmark::OnGuestPresent();
  aerolith::texture_mods::ApplyForcedCostume(ctx, base);
}
