// Host and guest clocks. The guest time base counts at the console's rate from the start of the process.
#pragma once

#include <cstdint>

namespace ziv::chrono {

class Clock {
 public:
  static constexpr uint64_t kGuestTickFrequency = 49'875'000;  // the console's time base rate
  static constexpr uint64_t guest_tick_frequency() { return kGuestTickFrequency; }

  // Host monotonic time in nanoseconds.
  static uint64_t QueryHostNanoseconds();
  // The guest time base: ticks of kGuestTickFrequency since the clock's epoch (the first query).
  static uint64_t QueryGuestTickCount();
};

}  // namespace ziv::chrono
