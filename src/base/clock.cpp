#include "base/clock.h"

#include <time.h>

namespace ziv::chrono {

uint64_t Clock::QueryHostNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

uint64_t Clock::QueryGuestTickCount() {
  static const uint64_t epoch = QueryHostNanoseconds();
  uint64_t elapsed = QueryHostNanoseconds() - epoch;
  // Split so that the product cannot overflow for centuries of uptime.
  uint64_t seconds = elapsed / 1'000'000'000ull;
  uint64_t rest = elapsed % 1'000'000'000ull;
  return seconds * kGuestTickFrequency + rest * kGuestTickFrequency / 1'000'000'000ull;
}

}  // namespace ziv::chrono
