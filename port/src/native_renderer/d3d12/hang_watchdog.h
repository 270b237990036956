// The hang watchdog: when no frame has been presented for kx_native_hang_watchdog_s seconds it writes the call
// stack of every thread of the process to the log, naming frames of translated guest code by their guest function.
// Each thread is asked for its own stack through a signal, so nothing walks a stack that is changing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cvar/flag_definition.h"
#include "native_renderer/diagnostics/guest_symbol_map.h"

ZIV_DECLARE_FLAG_INT32(kx_native_hang_watchdog_s);

namespace aerolith::native {

// Called for every presented swap. The first call starts the watchdog thread (detached, for the life of the
// process); every call records the calling thread and the monotonic time.
void NoteSwapHeartbeat();
uint64_t SwapHeartbeatCount();

// One stall as the watchdog sees it: dumps come at the limit, 5 and 25 times the limit, then no more until swaps
// resume.
struct HangWatchdogState {
  int dumps = 0;
  int64_t next_threshold_ms = 0;
};
// One pass of the watchdog: true when the stacks are to be dumped now (elapsed_ms then holds the time since the
// last swap). last_swap_ms 0 means no swap yet.
bool HangWatchdogPass(HangWatchdogState& state, int32_t limit_s, int64_t last_swap_ms, int64_t now_ms,
                      int64_t& elapsed_ms);

struct ThreadStack {
  pid_t tid = 0;
  std::string text;  // a line per frame, each starting with a newline and indented; empty when not read
};
// The stacks of every thread of the process except the caller's. A thread that does not answer within a short
// time (it blocks the signal, or is stopped) is listed with an empty text.
std::vector<ThreadStack> DumpAllThreadStacks(const GuestSymbolMap& map);

// One frame's line: the symbol and displacement when the dynamic symbol tables know pc; else the guest function
// whose host code starts at most 0x100000 bytes before pc, with pc's offset in the executable; else the address.
std::string DescribeFrame(uintptr_t pc, const GuestSymbolMap& map, uintptr_t executable_base);
// Load address of the executable.
uintptr_t ExecutableBase();

// The warning line and one line per thread ("(swap thread)" marks swap_tid), then a log flush.
void LogAllThreadStacks(int64_t elapsed_ms, pid_t swap_tid, const GuestSymbolMap& map);

}  // namespace aerolith::native
