// The Vulkan presenter's pacing and bookkeeping that need no device: the frame limiter, the frame-generation
// interval, the frame-rate setting's text rule, the per-present CSV and the backend report rows.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "graphics/graphics_options.h"
#include "graphics/vulkan/vulkan_api.h"

namespace aerolith::graphics::vulkan {

// The fps limit from the setting's text: decimal digits only, within 32 bits, else 0; above 1000 cut to 1000.
uint32_t ParseFpsLimit(std::string_view text);

// The interval of generated presents after a real frame `d` ns after the previous one (had_previous false: none).
uint64_t GeneratedIntervalNs(bool had_previous, uint64_t previous_ns, uint64_t now_ns);

// The clock the limiter waits on; tests give their own.
struct LimiterClock {
  std::function<uint64_t()> now_ns;
  std::function<void(uint64_t milliseconds)> sleep_ms;
  std::function<void()> yield;
};
LimiterClock SteadyLimiterClock();

class FrameLimiter {
 public:
  // Waits for the next slot at `fps` (0: no limit) and moves on to the slot after it.
  void Step(uint32_t fps, const LimiterClock& clock);

  uint64_t skipped() const { return skipped_; }
  uint64_t deadline() const { return deadline_; }
  uint64_t index() const { return index_; }
  uint32_t history_count() const { return history_count_; }

 private:
  void Restart(uint32_t fps, uint64_t now);
  uint64_t Margin() const;

  uint32_t fps_ = 0;
  uint64_t epoch_ = 0;
  uint64_t index_ = 0;
  uint64_t deadline_ = 0;
  uint64_t skipped_ = 0;
  bool started_ = false;
  std::array<uint64_t, 32> history_{};
  uint32_t history_count_ = 0;
  uint32_t history_next_ = 0;
};

// The per-present CSV that KX_PRESENTATION_CSV names.
class PresentationCsv {
 public:
  // False when the file cannot be written.
  bool Open(const std::string& path);
  bool is_open() const { return out_.is_open(); }
  void Row(uint64_t source_serial, std::string_view kind, uint64_t before_ns, uint64_t after_ns, int32_t result,
           uint64_t skipped_slots);

 private:
  std::ofstream out_;
  uint64_t calls_ = 0;
  uint64_t last_accepted_ = 0;
  bool have_accepted_ = false;
};

// The Vulkan backend's report after a shown frame of `width` x `height` with the fps limit in force.
// The output sizes of the resolution row's values, and the size of one value (0 x 0 for an unknown value, which
// keeps the front buffer's own size).
inline constexpr std::array<VkExtent2D, 6> kOutputResolutions = {
    {{960, 540}, {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
VkExtent2D OutputResolutionExtent(int32_t value);

GraphicsBackendReport BuildVulkanBackendReport(const GraphicsOptionsState& options, uint64_t sequence, uint32_t width,
                                               uint32_t height, uint32_t fps_limit);

}  // namespace aerolith::graphics::vulkan
