// What the debug overlay shows of the guest's frames.
#pragma once

#include <cstdint>
#include <functional>

namespace ziv::ui {

struct FrameStats {
  double frame_time_ms = 0.0;
  double frames_per_second = 0.0;
  uint64_t frame_count = 0;
};

using FrameStatsProvider = std::function<FrameStats()>;

}  // namespace ziv::ui
