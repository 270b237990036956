// Vertical-blank pacing: how many blanks per guest second the "GPU VSync" thread makes from the pacing settings,
// what the log says about the display, and the deadline loop in guest ticks. The loop takes its clock, sleeps and
// the blank itself from outside, so that it runs on a fake clock in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace aerolith::native {

struct PacingPlan {
  int32_t target = 0;  // kx_native_fps_limit as read
  bool vsync = false;
  bool unlocked = false;
  uint32_t vblank_hz = 60;
  uint32_t display_hz = 60;
  std::string cadence;
  double ratio = 0.0;
};

// The rate and mode from the settings (limit, vsync, the unlocked cadence).
PacingPlan ComputePacingRate(int32_t limit, bool vsync, int32_t unlocked_hz);
// Fills the display rate, cadence and ratio of the plan (queried_hz: the display mode's refresh rate, 0 when the
// query failed).
void AnalyseDisplay(PacingPlan& plan, int32_t limit, uint32_t queried_hz);
// The refresh rate of the default display's current mode, 0 when it cannot be read.
uint32_t QueryDisplayRefreshRate();

struct PacingInputs {
  int32_t fps_limit;
  bool vsync;
  int32_t unlocked_hz;
};

struct PacingClock {
  uint64_t tick_frequency;
  std::function<uint64_t()> now;               // guest ticks
  std::function<void(uint64_t us)> sleep;      // microseconds
  std::function<void()> yield;
  std::function<void()> pause;
};

class VblankPacer {
 public:
  VblankPacer(PacingClock clock, std::function<PacingInputs()> read_settings, std::function<void()> blank,
              std::function<uint32_t()> display_hz = &QueryDisplayRefreshRate);
  // Computes the plan, logs it and sets the first deadline.
  void Start();
  // One pass of the loop.
  void Pass();
  const PacingPlan& plan() const { return plan_; }
  uint64_t period() const { return period_; }
  uint64_t deadline() const { return deadline_; }

 private:
  PacingClock clock_;
  std::function<PacingInputs()> read_settings_;
  std::function<void()> blank_;
  std::function<uint32_t()> display_hz_;
  PacingPlan plan_;
  uint64_t period_ = 1;
  uint64_t deadline_ = 0;
};

}  // namespace aerolith::native
