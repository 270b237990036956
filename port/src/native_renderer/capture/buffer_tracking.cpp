#include "native_renderer/capture/buffer_tracking.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>

#include "base/memory.h"
#include "native_renderer/capture/page_watch.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kChurnChecks = 7;
constexpr uint32_t kLongestSuspension = 9600;

void Arm(const BufferTrackingContext& context, TrackedBuffer& buffer) {
  buffer.watch_generation = context.watch->generation();
  context.memory->EnablePhysicalMemoryAccessCallbacks(buffer.address & 0x1FFFFFFFu, buffer.size, true, false);
}

}  // namespace

bool BufferWatchChurn() {
  static const bool on = [] {
    const char* text = std::getenv("KX_NATIVE_BUFFER_WATCH_CHURN");
    return text == nullptr || text[0] != '0';
  }();
  return on;
}

bool CheckBufferContent(const BufferTrackingContext& context, TrackedBuffer& buffer) {
  BufferTrackingCounters ignored;
  BufferTrackingCounters& counters = context.counters ? *context.counters : ignored;
  const PageWriteWatch* watch =
      context.watch && context.watch->active() && context.memory ? context.watch : nullptr;
  const uint64_t frame = context.frame;
  const bool small = buffer.size <= kSmallBufferBytes;
  const bool every_use = small && (context.every_use_switch || buffer.suspended);
  const bool watchable = buffer.watched != 0;

  if (buffer.suspended && frame >= buffer.resume_frame && watch && watchable) {
    Arm(context, buffer);
    buffer.churn = 0;
    buffer.suspended = 0;
    ++counters.resumed;
  }
  const uint32_t generation = watch ? watch->generation() : 0;
  if (buffer.hash_valid && !every_use) {
    if (!buffer.dirty && buffer.seen_generation == generation) return false;
    if (buffer.hash_frame == frame && (!watch || !watchable || generation == buffer.seen_generation)) {
      return buffer.dirty;
    }
  }
  bool rearmed = false;
  if (watch && watchable && !every_use && generation != buffer.seen_generation) {
    buffer.seen_generation = generation;
    if (watch->RangeWrittenSince(buffer.address, buffer.size, buffer.watch_generation)) {
      Arm(context, buffer);
      ++counters.rearms;
      rearmed = true;
    }
  }
  bool changed = false;
  if (!small && !rearmed) {
    buffer.seen_generation = generation;
    return buffer.dirty;
  }
  if (small && (!buffer.hash_valid || every_use || rearmed || buffer.hash_frame != frame) && context.memory &&
      uint64_t(buffer.address & 0x1FFFFFFFu) + buffer.size <= ziv::memory::Memory::kPhysicalSize) {
    const uint64_t hash =
        XXH3_64bits_withSeed(context.memory->TranslatePhysical(buffer.address & 0x1FFFFFFFu), buffer.size, 0);
    changed = buffer.hash_valid && hash != buffer.content_hash;
    if (changed) ++counters.dirty_by_hash;
    if (!changed && rearmed) ++counters.unchanged;
    buffer.content_hash = hash;
    buffer.hash_frame = frame;
    buffer.hash_valid = 1;
    if (context.churn_switch && !buffer.suspended) {
      if (changed) {
        buffer.churn = 0;
      } else if (buffer.churn++ >= kChurnChecks) {
        // Written again and again without changing: hashing at every use is cheaper than the watch's faults.
        buffer.suspended = 1;
        buffer.resume_frame = frame + buffer.suspension_length;
        buffer.suspension_length = std::min(2 * buffer.suspension_length, kLongestSuspension);
        ++counters.suspended;
      }
    }
  }
  if (changed || (rearmed && !small)) {
    buffer.dirty = 1;
    buffer.captured.clear();
    if (rearmed) ++counters.dirty_by_watch;
  } else {
    buffer.seen_generation = generation;
  }
  return buffer.dirty;
}

}  // namespace aerolith::native
