/*
 * Drives the guest's vertical blanks from a dedicated thread. The settings become a plan (rate and
 * mode), the plan becomes a period in guest ticks, and repeated passes either wait a little or
 * make one blank. Settings are read again on each pass, so a change takes effect without a
 * restart. Start has to run before the first Pass, because it sets the period and the first
 * deadline. The display's refresh rate feeds the log's cadence and ratio, not the blank rate.
 */
#include "native_renderer/front_end/vblank_pacing.h"

#include <SDL.h>

#include <algorithm>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory.h"
#include "base/threading.h"
#include "cvar/cvar.h"
#include "kernel/video_driver.h"
#include "native_renderer/front_end/native_graphics_system.h"


namespace aerolith::native {

PacingPlan ComputePacingRate(int32_t limit, bool vsync, int32_t unlocked_hz) {
  PacingPlan plan;
  plan.target = limit;
  plan.vsync = vsync;
  if (limit >= 1) {
    // Two blanks per wanted frame, after clamping: a limit of 60 gives 120 Hz, and a limit of 5 is
    // raised to 10 and gives 20 Hz.
    plan.vblank_hz = uint32_t(std::clamp(limit, 10, 1000)) * 2;
  } else if (vsync) {
    plan.vblank_hz = 60;
  } else {
    plan.vblank_hz = uint32_t(std::clamp(unlocked_hz, 1, 2000));
    plan.unlocked = true;
  }
  return plan;
}

void AnalyseDisplay(PacingPlan& plan, int32_t limit, uint32_t queried_hz) {
  // Below 24, which includes the 0 of a failed query, the display counts as 60 Hz.
  plan.display_hz = queried_hz < 24 ? 60 : std::min<uint32_t>(queried_hz, 1000);
  if (limit == 0) {
    plan.cadence = "unlocked";
    plan.ratio = 0.0;
    return;
  }
  // A negative limit counts as above the cap.
  const uint32_t target = (limit < 0 || limit > 1000) ? 1000 : uint32_t(limit);
  // The target is at least 1 here, so the division is sound. A 120 Hz display at 60 gives 2.0 and
  // "integer_divisor"; 144 Hz at 60 gives 2.4 and the fractional cadence.
  plan.ratio = double(plan.display_hz) / double(target);
  if (plan.display_hz == target) {
    plan.cadence = "exact_1to1";
  } else if (plan.display_hz % target == 0) {
    plan.cadence = "integer_divisor";
  } else {
    plan.cadence = "fractional_vrr_pulldown";
  }
}

uint32_t QueryDisplayRefreshRate() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(0, &mode) != 0 || mode.refresh_rate <= 0) return 0;
  return uint32_t(mode.refresh_rate);
}

VblankPacer::VblankPacer(PacingClock clock, std::function<PacingInputs()> read_settings, std::function<void()> blank,
                         std::function<uint32_t()> display_hz)
    : clock_(std::move(clock)),
      read_settings_(std::move(read_settings)),
      blank_(std::move(blank)),
      display_hz_(std::move(display_hz)) {}

void VblankPacer::Start() {
  const PacingInputs in = read_settings_();
  plan_ = ComputePacingRate(in.fps_limit, in.vsync, in.unlocked_hz);
  AnalyseDisplay(plan_, in.fps_limit, display_hz_());
  ZIV_INFO(ziv::log::core(),
           "native graphics: Linnet pacing target={} vsync={} unlocked={} vblank_hz={} display_hz={} cadence={} "
           "ratio={:.2f} scanline_counter=advancing; guest timebase and simulation deltas unchanged",
           plan_.target, plan_.vsync, plan_.unlocked, plan_.vblank_hz, plan_.display_hz, plan_.cadence, plan_.ratio);
  // The lower bound of 1 keeps the deadline moving even if the rate exceeds the tick frequency.
  period_ = std::max<uint64_t>(clock_.tick_frequency / plan_.vblank_hz, 1);
  deadline_ = clock_.now() + period_;
}

void VblankPacer::Pass() {
  const PacingInputs in = read_settings_();
  PacingPlan next = ComputePacingRate(in.fps_limit, in.vsync, in.unlocked_hz);
  // Compares what affects timing. Going from limit 30 to no limit with vsync stays at 60 Hz, so
  // the running deadline is kept.
  if (next.vblank_hz != plan_.vblank_hz || next.unlocked != plan_.unlocked) {
    plan_ = next;
    AnalyseDisplay(plan_, in.fps_limit, display_hz_());
    ZIV_INFO(ziv::log::core(),
             "native graphics: live pacing target={} vsync={} vblank_hz={} display_hz={} cadence={} ratio={:.2f}",
             plan_.target, plan_.vsync, plan_.vblank_hz, plan_.display_hz, plan_.cadence, plan_.ratio);
    period_ = std::max<uint64_t>(clock_.tick_frequency / plan_.vblank_hz, 1);
    deadline_ = clock_.now() + period_;
  }
  // Unlocked mode ignores the deadline: blank, then sleep one interval, for example 1000 us at
  // 1000 Hz.
  if (plan_.unlocked) {
    blank_();
    clock_.sleep(1'000'000 / plan_.vblank_hz);
    return;
  }
  const uint64_t now = clock_.now();
  if (now < deadline_) {
    const uint64_t remaining = (deadline_ - now) * 1'000'000 / clock_.tick_frequency;
    if (remaining > 2000) {
      // Stops 1500 us short, leaving the end to the finer yield and pause steps: 5000 us remaining
      // sleeps 3500. The 8000 us cap returns to the caller often enough to notice new settings or
      // a stop.
      clock_.sleep(std::min<uint64_t>(remaining - 1500, 8000));
    } else if (remaining > 250) {
      clock_.yield();
    } else {
      clock_.pause();
    }
    return;
  }
  blank_();
  // A late thread makes one blank and moves on; it never catches up with a burst.
  const uint64_t after = clock_.now();
  // Counted from the blank's end: with period 100, deadline 1000 and a blank finished at 1030, the
  // next is due at 1130.
  deadline_ = std::max(deadline_ + period_, after + period_);
}

int D3D12NativeGraphicsSystem::VsyncThreadMain() {
  PacingClock clock{ziv::chrono::Clock::guest_tick_frequency(), &ziv::chrono::Clock::QueryGuestTickCount,
                    &ziv::thread::Sleep, &ziv::thread::MaybeYield, &ziv::thread::Pause};
  VblankPacer pacer(
      std::move(clock),
      [] {
        return PacingInputs{FLAGS_kx_native_fps_limit, ziv::cvar::Query<bool>("vsync"), FLAGS_kx_native_unlocked_vblank_hz};
      },
      [this] { VerticalBlank(); });
  pacer.Start();
  if (!running_.load()) return 0;
  while (running_.load()) pacer.Pass();
  return 0;
}

void D3D12NativeGraphicsSystem::VerticalBlank() {
  ziv::kernel::X_VIDEO_MODE mode;
  ziv::kernel::VdQueryVideoMode(&mode);
  // The mode's height is held in guest byte order, so it is swapped before the addition. Counter
  // and event are updated before the interrupt, so its handler finds them current.
  registers_[gpu_register::kD1ModeVCounter].fetch_add(__builtin_bswap32(mode.display_height));
  event_counter_.fetch_add(1);
  register_event_->Set();
  DispatchInterrupt(0, 2);
}

}  // namespace aerolith::native
