// What the recording worker shares with the replay of one command on its thread.
#pragma once

#include <cstdint>

#include "native_renderer/diagnostics/replay_trace.h"

namespace aerolith::native {

// The trace record of the batch the worker is replaying on this thread (null when not tracing); the replay adds its
// direct decode time to it.
ReplayTraceRecord*& PublishedReplayTraceRecord();
// This thread's time inside the packet sink for swap packets of the batch being replayed: the sink may wait there
// for the Vulkan renderer, which the worker's timeline stage shows as blocked rather than busy.
uint64_t& WorkerSinkBlockedNs();
// KX_NATIVE_REPLAY_STORAGE: on unless its first character is "0" (unset and empty are on); read once.
bool ReplayStorageReuse();
// KX_NATIVE_REPLAY_POOL: set with a first character that is neither empty nor "0"; read once.
bool ReplayPacketPoolEnabled();

}  // namespace aerolith::native
