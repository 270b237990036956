// The game's render and simulation schedulers, both built for 30 updates a second, take their period from the
// native pacing target while the native renderer runs; a background log compares their rate with wall time.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu/ppc/guest_abi.h"

PPC_EXTERN_FUNC(sub_82166178);  // render scheduler constructor
PPC_EXTERN_FUNC(sub_82720590);  // receives a scheduler of either kind in r3

namespace aerolith::native {

inline constexpr uint32_t kRenderSchedulerClass = 0x82005B98;
inline constexpr uint32_t kSimSchedulerClass = 0x82005BC4;
inline constexpr uint64_t kOriginalSchedulerPeriodNs = 33'333'334;
inline constexpr uint32_t kSchedulerCopyBytes = 176;

// Checks a copy of the object (176 bytes) and writes the new period into it; false when nothing changes.
bool ComputeRenderPeriod(uint8_t* object_copy, int32_t target);
bool ComputeSimPeriod(uint8_t* object_copy, int32_t target);
// The period stored in a copy (big-endian u64 at +0x48).
uint64_t SchedulerPeriod(const uint8_t* object_copy);

// The scheduler log's clock: monotonic nanoseconds, and a wait until a monotonic time.
struct SchedulerLogClock {
  std::function<uint64_t()> now;
  std::function<void(uint64_t deadline_ns)> sleep_until;
};
// `passes` passes of the scheduler log, each 10 s after the last, over the schedulers the replacement saw last;
// the log thread runs it on the monotonic clock without end.
void RunSchedulerLog(uint8_t* base, const SchedulerLogClock& clock, uint64_t passes);

}  // namespace aerolith::native
