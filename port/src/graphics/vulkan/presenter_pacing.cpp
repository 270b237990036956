/*
 * Paces and records presents using caller-supplied times and state. The limiter lays a grid of
 * slots from an epoch: each call waits out the deadline left by the previous one, then numbers the
 * next slot and derives its deadline from the epoch. Sleep overshoots feed a margin that decides
 * when sleeping gives way to yielding. The CSV writer keeps the last accepted present between
 * rows, and the report builder turns the size and limit in force into option row values.
 */
#include "graphics/vulkan/presenter_pacing.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/threading.h"
#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::graphics::vulkan {

// The range test sits inside the loop so that a long digit string cannot wrap the 64-bit
// accumulator. "5000" gives 1000, while "60fps" and "4294967296" give 0.
uint32_t ParseFpsLimit(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(std::min<uint64_t>(value, 1000));
}

// Half the gap between two real frames, held to 1 to 50 ms: a 33333333 ns gap gives 16666666. A
// missing predecessor, a time running backwards or a gap above 250 ms says nothing useful about
// the rate, so a fixed 16666667 is returned.
uint64_t GeneratedIntervalNs(bool had_previous, uint64_t previous_ns, uint64_t now_ns) {
  if (!had_previous || now_ns < previous_ns) return 16666667;
  const uint64_t d = now_ns - previous_ns;
  if (d > 250000000) return 16666667;
  if (d >= 100000002) return 50000000;
  return std::max<uint64_t>(d, 2000000) / 2;
}

LimiterClock SteadyLimiterClock() {
  return {[] { return uint64_t(native::GetSteadyNs()); },
          [](uint64_t milliseconds) { ziv::thread::Sleep(milliseconds * 1000); }, [] { std::this_thread::yield(); }};
}

namespace {

// KX_PRESENTATION_LEGACY exactly "1" turns the limiter off, read once per process.
bool LegacyPresentation() {
  static const bool legacy = [] {
    const char* value = std::getenv("KX_PRESENTATION_LEGACY");
    return value && std::string_view(value) == "1";
  }();
  return legacy;
}

}  // namespace

// The deadline equals now, so the step that restarts does not wait. Old overshoots and the skip
// count are dropped with the old grid.
void FrameLimiter::Restart(uint32_t fps, uint64_t now) {
  fps_ = fps;
  epoch_ = deadline_ = now;
  index_ = 0;
  skipped_ = 0;
  started_ = true;
  history_count_ = history_next_ = 0;
}

// Takes the 95th percentile of the recorded overshoots plus 50 us, held to 100 us to 1 ms. With 32
// samples the index is (3040 - 95) / 100 = 29. Copying from the front is valid before the ring is
// full because it fills from index 0.
uint64_t FrameLimiter::Margin() const {
  if (history_count_ == 0) return 100000;
  std::array<uint64_t, 32> sorted{};
  std::copy_n(history_.begin(), history_count_, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + history_count_);
  const uint64_t p95 = sorted[(uint64_t(history_count_) * 95 - 95) / 100];
  return std::clamp<uint64_t>(p95 + 50000, 100000, 1000000);
}

void FrameLimiter::Step(uint32_t fps, const LimiterClock& clock) {
  if (LegacyPresentation()) return;
  fps = std::min<uint32_t>(fps, 1000);
  uint64_t now = clock.now_ns();
  // A change of limit, including to or from 0, starts a new grid, since slot numbers only have
  // meaning at one rate.
  if (fps != fps_ || !started_) {
    Restart(fps, now);
  } else if (fps > 0) {
    while (now < deadline_) {
      const uint64_t margin = Margin();
      const uint64_t remaining = deadline_ - now;
      // Sleeps only while more than 100 us would remain before the margin; this also keeps target
      // - now from underflowing. Closer to the deadline it yields, trading CPU time for precision.
      if (remaining > margin + 100000) {
        const uint64_t target = deadline_ - margin;
        clock.sleep_ms((target - now + 999999) / 1000000);
        const uint64_t woke = clock.now_ns();
        // The sleep is rounded up to whole milliseconds, so the overshoot includes that rounding
        // as well as late waking. The cap keeps one long stall from dominating the history.
        const uint64_t overshoot = woke > target ? std::min<uint64_t>(woke - target, 1000000) : 0;
        history_[history_next_] = overshoot;
        history_next_ = (history_next_ + 1) % 32;
        history_count_ = std::min<uint32_t>(history_count_ + 1, 32);
      } else {
        clock.yield();
      }
      now = clock.now_ns();
    }
  }
  if (fps == 0) return;
  ++index_;
  if (now < epoch_) {
    epoch_ = now;
    index_ = 1;
  }
  // The slot that contains now, counted from 1. At 60 fps, 50 ms after the epoch gives 3 + 1 = 4;
  // if the index has only reached 2, two slots are counted as skipped and pacing resumes at slot 4
  // without a burst of catch-up frames.
  const uint64_t due = (now - epoch_) * fps / 1000000000ull + 1;
  if (index_ < due) {
    skipped_ += due - index_;
    index_ = due;
  }
  // Computed from the epoch, not by adding a truncated period, so rounding does not build up: slot
  // 3 at 60 fps lies at 50000000 ns, not 3 * 16666666.
  deadline_ = epoch_ + index_ * 1000000000ull / fps;
  if (now > deadline_) {
    ++index_;
    ++skipped_;
    deadline_ = epoch_ + index_ * 1000000000ull / fps;
  }
}

bool PresentationCsv::Open(const std::string& path) {
  out_.open(path, std::ios::out | std::ios::trunc);
  if (!out_) return false;
  out_ << "clock_domain,backend,call,source_serial,kind,entry_ns,return_ns,api_ns,accepted_interval_ns,result,"
          "accepted,skipped_slots\n";
  // Flushing pushes the header out now, so a write failure shows in the returned stream state.
  out_.flush();
  return bool(out_);
}

void PresentationCsv::Row(uint64_t source_serial, std::string_view kind, uint64_t before_ns, uint64_t after_ns,
                          int32_t result, uint64_t skipped_slots) {
  if (!out_.is_open()) return;
  const bool accepted = result == 0 /* VK_SUCCESS */ || result == 1000001003 /* VK_SUBOPTIMAL_KHR */;
  // Measured from the last accepted present, so it must be read before the update below. With
  // accepted returns at 10 and 30 ms and a rejected one at 20 ms, the last row shows 20 ms. The
  // first row shows 0.
  const uint64_t interval = have_accepted_ && after_ns > last_accepted_ ? after_ns - last_accepted_ : 0;
  out_ << fmt::format("steady_cpu_api_return,vulkan,{},{},{},{},{},{},{},{},{},{}\n", ++calls_, source_serial, kind,
                      before_ns, after_ns, after_ns > before_ns ? after_ns - before_ns : 0, interval, result,
                      accepted ? 1 : 0, skipped_slots);
  out_.flush();
  if (accepted) {
    last_accepted_ = after_ns;
    have_accepted_ = true;
  }
}

VkExtent2D OutputResolutionExtent(int32_t value) {
  // The sign is tested before the cast, which would turn a negative value into a huge index. 3
  // gives 1920 x 1080; -1 and 6 give 0 x 0.
  return value >= 0 && size_t(value) < kOutputResolutions.size() ? kOutputResolutions[size_t(value)] : VkExtent2D{};
}

GraphicsBackendReport BuildVulkanBackendReport(const GraphicsOptionsState& options, uint64_t sequence, uint32_t width,
                                               uint32_t height, uint32_t fps_limit) {
  GraphicsBackendReport report;
  report.applied_generation = options.request_generation;
  report.sequence = sequence;
  auto unsupported = [&](GraphicsOptionRow row, const char* reason) {
    report.rows[size_t(row)] = {false, false, reason};
  };
  auto supported = [&](GraphicsOptionRow row, const char* reason, int32_t applied) {
    report.rows[size_t(row)] = {true, true, reason};
    report.applied[size_t(row)] = applied;
  };
  for (GraphicsOptionRow row : {GraphicsOptionRow::kRtShadows, GraphicsOptionRow::kShadowSoftness,
                                GraphicsOptionRow::kCharacterShadows, GraphicsOptionRow::kRtReflections}) {
    unsupported(row, "DXR lighting integration is available only in the Direct3D 12 renderer");
  }
  unsupported(GraphicsOptionRow::kDlss, "The DLSS adapter requires Direct3D 12");
  supported(GraphicsOptionRow::kGraphicsApi, "Changing graphics API requires restart", 1);
  // Only an exact match has a row value, namely its index in the table: 1280 x 720 reports 1.
  const auto size = std::find_if(kOutputResolutions.begin(), kOutputResolutions.end(),
                                 [&](const VkExtent2D& e) { return e.width == width && e.height == height; });
  if (size != kOutputResolutions.end()) {
    supported(GraphicsOptionRow::kResolution, "Output image size; guest replay resolution is preserved",
              int32_t(size - kOutputResolutions.begin()));
  } else {
    unsupported(GraphicsOptionRow::kResolution, "This option has no Vulkan replay consumer");
  }
  // The order is the option's value order, so 60 reports 2, and a limit such as 75 is reported as
  // unsupported.
  static constexpr std::array<uint32_t, 4> kLimits = {0, 30, 60, 120};
  const auto limit = std::find(kLimits.begin(), kLimits.end(), fps_limit);
  if (limit != kLimits.end()) {
    supported(GraphicsOptionRow::kFpsLimit, "Presentation pacing; the guest retains its own simulation timing",
              int32_t(limit - kLimits.begin()));
  } else {
    unsupported(GraphicsOptionRow::kFpsLimit, "This option has no Vulkan replay consumer");
  }
  unsupported(GraphicsOptionRow::kAntialiasing, "Vulkan scene FXAA has no replay consumer");
  unsupported(GraphicsOptionRow::kMsaa, "Vulkan preserves captured guest MSAA; a live override is unavailable");
  unsupported(GraphicsOptionRow::kRenderScale,
              "Vulkan preserves captured guest target dimensions; internal scaling is unavailable");
  const size_t resolution = size_t(GraphicsOptionRow::kResolution);
  // Support is tested along with the value because an unsupported row never had its applied value
  // set here.
  if (!report.rows[resolution].supported || report.applied[resolution] != options.requested[resolution]) {
    report.message = "Requested output resolution has not reached a presented Vulkan image";
  }
  return report;
}

}  // namespace aerolith::graphics::vulkan
