// The game's float-constant copies done natively (whole, or all but the last few constants) and the pacing of
// threads that yield in a tight loop.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

// The whole game function natively, leaving the guest state as its translation would; false (nothing changed)
// when an argument fails the checks.
bool RunFullConstantCopy(int bank, PPCContext& ctx, uint8_t* base);
// Copies all but the last four to seven constants and advances r4, r5, r6 past them; false (nothing changed)
// when the arguments fail the checks.
bool RunBulkConstantCopy(int bank, PPCContext& ctx, uint8_t* base);
// The paths of FloatCopyVS (bank 0) and FloatCopyPS (bank 1), ending in the kept translation when needed.
void RunConstantCopy(int bank, PPCContext& ctx, uint8_t* base, PPCFunc* kept);

// Pacing after the game's thread yield. now_ns: steady clock; wait: sleeps the pacing interval. True when this
// call waited.
bool IdleYieldPace(uint64_t now_ns, const std::function<void()>& wait);
// The wait of the pacing: 250 microseconds on this thread's high-resolution timer (clock_nanosleep).
void IdleYieldWait();

}  // namespace aerolith::native
