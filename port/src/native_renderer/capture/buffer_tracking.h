// Whether a tracked guest buffer changed since its last upload, each time a draw uses it: the page watch says which
// were written, a content hash says whether a written one really changed, and a buffer whose pages keep being
// written without its content changing has its watch suspended for a while. A buffer found unchanged often enough is
// watched by the runtime's memory-tracking service, whose proof then stands in for the hash.
#pragma once

#include <cstdint>

#include "native_renderer/capture/buffer_capture.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

class MemoryTrackingClient;
class PageWriteWatch;

struct BufferTrackingCounters {
  uint64_t dirty_by_watch = 0, dirty_by_hash = 0, rearms = 0, unchanged = 0, suspended = 0, resumed = 0;
  uint64_t proofs_reused = 0, watches = 0, drops = 0;
};

struct BufferTrackingContext {
  ziv::memory::Memory* memory = nullptr;
  const PageWriteWatch* watch = nullptr;  // null or inactive: no page watch
  uint64_t frame = 0;                     // the front end's frame
  bool every_use_switch = false;          // KX_NATIVE_SMALL_BUFFER_HASH_EVERY_USE
  bool churn_switch = true;               // KX_NATIVE_BUFFER_WATCH_CHURN
  BufferTrackingCounters* counters = nullptr;
  // Buffer tracking on (texture tracking "on" and KX_NATIVE_BUFFER_TRACKING not starting with "0") and the
  // service's session (null or closed: no watches are made).
  bool buffer_tracking = false;
  MemoryTrackingClient* client = nullptr;
  uint64_t queue_count = 0;  // the front end's queued batches
};

// KX_NATIVE_BUFFER_WATCH_CHURN: on unless it starts with "0"; read once.
bool BufferWatchChurn();

// Decides and returns the buffer's dirty flag; a buffer found changed has its captured ranges emptied.
bool CheckBufferContent(const BufferTrackingContext& context, TrackedBuffer& buffer);

}  // namespace aerolith::native
