// The count of presented guest frames, the frame time and rate the debug overlay shows, and the replacement of
// the game's present function (guest 0x82112050) that counts each frame and hands it on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "cpu/ppc/guest_abi.h"
#include "ui/frame_stats.h"

PPC_EXTERN_FUNC(sub_82112050);
// The game's own present code, kept from the translation.
PPC_EXTERN_FUNC(sub_82112050_original);

namespace aerolith {

// Frame time and rate over windows of at least half a second, on a steady clock in nanoseconds.
class FrameStatsWindow {
 public:
  using Clock = std::function<uint64_t()>;
  static constexpr double kWindowSeconds = 0.5;

  explicit FrameStatsWindow(Clock clock);
  // The statistics for the given number of presented frames; new values at most once per window.
  ziv::ui::FrameStats Sample(uint64_t presented);

 private:
  Clock clock_;
  std::mutex mutex_;
  bool started_ = false;
  uint64_t window_start_ns_ = 0;
  uint64_t window_start_count_ = 0;
  ziv::ui::FrameStats last_{};
};

// The guest frame-rate log of KX_LOG_FPS: a line about every two seconds.
class FpsLog {
 public:
  static constexpr double kIntervalSeconds = 2.0;
  explicit FpsLog(FrameStatsWindow::Clock clock) : clock_(std::move(clock)) {}
  void OnPresent(uint64_t presented);

 private:
  FrameStatsWindow::Clock clock_;
  bool started_ = false;
  uint64_t last_report_ns_ = 0;
  uint64_t last_report_count_ = 0;
};

// Whether the KX_LOG_FPS text turns the log on: set, not empty, not starting with "0".
bool FpsLogEnabled(const char* value);

uint64_t PresentedFrameCount();
ziv::ui::FrameStats GetGuestFrameStats();

}  // namespace aerolith
