/*
 * Decides at each use whether a buffer's content changed, trying the cheapest evidence first:
 * unmoved generations, then the page watch, then a proof that still holds, then a hash of the
 * bytes. CheckBufferContent drives this and hands each hash result to UpdateWatch, which makes the
 * watches and proofs that ProofHolds tests on a later frame. What is remembered between calls
 * lives in the TrackedBuffer, with no locking here. Buffers above kSmallBufferBytes are not hashed
 * and turn dirty here only through the page watch.
 */
#include "native_renderer/capture/buffer_tracking.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>

#include "base/memory.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/texture_tracking.h"

namespace aerolith::native {

namespace {

// The count is compared before its increment, so the eighth unchanged check in a row, with churn
// at 7, starts the suspension.
constexpr uint32_t kChurnChecks = 7;
constexpr uint32_t kLongestSuspension = 9600;

// The generation is taken before the callbacks are enabled, so a write noted between the two steps
// counts as later than the arming and is not lost.
void Arm(const BufferTrackingContext& context, TrackedBuffer& buffer) {
  buffer.watch_generation = context.watch->generation();
  context.memory->EnablePhysicalMemoryAccessCallbacks(buffer.address & 0x1FFFFFFFu, buffer.size, true, false);
}

// Ends the watch together with its proof, which means nothing without it. The threshold doubles at
// each drop, from 4 through 8 and 16 up to 256, so a buffer that keeps losing its watch must show
// more unchanged hashes before it gets another.
void DropWatch(MemoryTrackingClient* client, TrackedBuffer& buffer, BufferTrackingCounters& counters) {
  if (client && buffer.tracking_watch != 0) client->Unwatch(buffer.tracking_watch);
  buffer.tracking_watch = 0;
  buffer.proof_valid = 0;
  buffer.proof_record = {};
  buffer.proof_published_sequence = 0;
  buffer.uses_since_drop = 0;
  buffer.watch_threshold = buffer.watch_threshold < 128 ? uint16_t(2 * buffer.watch_threshold) : uint16_t(256);
  ++counters.drops;
}

bool QueryWatch(MemoryTrackingClient* client, const TrackedBuffer& buffer, TrackingRecord& record) {
  record = {};
  return client && buffer.tracking_watch != 0 && client->Query(buffer.tracking_watch, {&record, 1});
}

// Whether the buffer's proof still holds: by the published page generations when it was taken with them, else by a
// fresh query. A proof that does not hold costs the buffer its watch.
bool ProofHolds(const BufferTrackingContext& context, TrackedBuffer& buffer, BufferTrackingCounters& counters) {
  if (!context.buffer_tracking || !buffer.proof_valid) return false;
  MemoryTrackingClient* client = context.client;
  const ziv::memory::MemoryTrackingFastView* view = client ? client->fast_view() : nullptr;
  // A moved sequence or generation fails the proof even if the bytes stayed the same; that costs a
  // hash, not a wrong answer. A proof taken with a sequence also fails once the view is gone, as
  // neither branch can then confirm it.
  if (buffer.proof_published_sequence != 0 && view) {
    uint64_t newest = 0;
    if (NewestPublishedGeneration(view, buffer.address & 0x1FFFFFFFu, buffer.size, newest) &&
        newest == buffer.proof_record.generation && PublishedSequence(view) == buffer.proof_published_sequence) {
      return true;
    }
  } else if (buffer.proof_published_sequence == 0) {
    TrackingRecord fresh;
    if (QueryWatch(client, buffer, fresh) && TrackingRecordsEqual(fresh, buffer.proof_record)) return true;
  }
  DropWatch(client, buffer, counters);
  return false;
}

// After a hash: an unchanged buffer used often enough is watched; a watch whose record did not move while the bytes
// were hashed becomes the proof that the hashed content is current.
void UpdateWatch(const BufferTrackingContext& context, TrackedBuffer& buffer, bool changed, bool queried,
                 const TrackingRecord& before, uint64_t published_before, BufferTrackingCounters& counters) {
  MemoryTrackingClient* client = context.client;
  if (changed) {
    if (buffer.tracking_watch != 0) {
      DropWatch(client, buffer, counters);
    } else {
      buffer.uses_since_drop = 0;
    }
    return;
  }
  if (buffer.uses_since_drop < 0xFFFF) ++buffer.uses_since_drop;
  if (buffer.tracking_watch == 0) {
    if (buffer.uses_since_drop >= buffer.watch_threshold && client && client->is_open()) {
      const TrackedRange range{buffer.address & 0x1FFFFFFFu, buffer.size};
      // This watch proves nothing about the hash just taken, because it did not exist while the
      // bytes were read. With the threshold at 4, the fourth unchanged hash makes the watch and
      // the fifth can give the proof.
      buffer.tracking_watch = client->Watch({&range, 1});
      if (buffer.tracking_watch != 0) {
        ++counters.watches;
      } else {
        buffer.uses_since_drop = 0;
      }
    }
    return;
  }
  TrackingRecord after;
  const uint64_t published = PublishedSequence(client ? client->fast_view() : nullptr);
  // The records and sequences read before and after must agree, since a write during hashing could
  // leave a hash of mixed old and new bytes.
  if (queried && QueryWatch(client, buffer, after) && TrackingRecordsEqual(before, after) &&
      published == published_before) {
    buffer.proof_record = after;
    buffer.proof_published_sequence = published_before;
    buffer.proof_valid = 1;
  } else {
    DropWatch(client, buffer, counters);
  }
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
  // Fixed before the resumption below, so the call that resumes a small buffer's watch still
  // hashes and catches writes made while it was suspended.
  const bool every_use = small && (context.every_use_switch || buffer.suspended);
  const bool watchable = buffer.watched != 0;

  if (buffer.suspended && frame >= buffer.resume_frame && watch && watchable) {
    Arm(context, buffer);
    buffer.churn = 0;
    buffer.suspended = 0;
    ++counters.resumed;
  }
  const uint32_t generation = watch ? watch->generation() : 0;
  auto record_seen = [&] {
    buffer.seen_generation = generation;
    buffer.seen_queue_count = context.queue_count;
  };
  if (buffer.hash_valid && !every_use) {
    if (!buffer.dirty && buffer.seen_generation == generation && buffer.seen_queue_count == context.queue_count) {
      return false;
    }
    if (buffer.hash_frame == frame && (!watch || !watchable || generation == buffer.seen_generation)) {
      return buffer.dirty;
    }
  }
  bool rearmed = false;
  if (watch && watchable && !every_use && generation != buffer.seen_generation) {
    buffer.seen_generation = generation;
    // A new generation may come from a write to other memory, so the range itself is tested
    // against the generation of its own last arming.
    if (watch->RangeWrittenSince(buffer.address, buffer.size, buffer.watch_generation)) {
      Arm(context, buffer);
      ++counters.rearms;
      rearmed = true;
    }
  }
  bool changed = false;
  if (!small && !rearmed) {
    record_seen();
    return buffer.dirty;
  }
  if (buffer.hash_valid && !every_use && !rearmed && buffer.hash_frame != frame &&
      ProofHolds(context, buffer, counters)) {
    buffer.hash_frame = frame;
    ++counters.proofs_reused;
    record_seen();
    return buffer.dirty;
  }
  if (small && (!buffer.hash_valid || every_use || rearmed || buffer.hash_frame != frame) && context.memory &&
      uint64_t(buffer.address & 0x1FFFFFFFu) + buffer.size <= ziv::memory::Memory::kPhysicalSize) {
    MemoryTrackingClient* client = context.buffer_tracking ? context.client : nullptr;
    const uint64_t published_before = PublishedSequence(client ? client->fast_view() : nullptr);
    TrackingRecord before;
    const bool queried = QueryWatch(client, buffer, before);
    const uint64_t hash =
        XXH3_64bits_withSeed(context.memory->TranslatePhysical(buffer.address & 0x1FFFFFFFu), buffer.size, 0);
    // The first hash has nothing to compare with, so it only sets the baseline and reports no
    // change.
    changed = buffer.hash_valid && hash != buffer.content_hash;
    if (changed) ++counters.dirty_by_hash;
    if (!changed && rearmed) ++counters.unchanged;
    buffer.content_hash = hash;
    buffer.hash_frame = frame;
    buffer.hash_valid = 1;
    // Churn counts the writes of the buffer's own pages that left it unchanged: a hash because other memory was
    // written says nothing about this buffer's watch.
    if (context.churn_switch && !buffer.suspended && (changed || rearmed)) {
      if (changed) {
        buffer.churn = 0;
      } else if (buffer.churn++ >= kChurnChecks) {
        // Written again and again without changing: hashing at every use is cheaper than the watch's faults.
        buffer.suspended = 1;
        // Suspended at frame 1000 with the length at 300, the watch resumes at the first check
        // from frame 1300 on, and the next suspension lasts 600 frames.
        buffer.resume_frame = frame + buffer.suspension_length;
        buffer.suspension_length = std::min(2 * buffer.suspension_length, kLongestSuspension);
        ++counters.suspended;
      }
    }
    if (context.buffer_tracking) UpdateWatch(context, buffer, changed, queried, before, published_before, counters);
  }
  // A large buffer has no hash to overrule the watch, so a write to its pages is enough to make it
  // dirty. The captured ranges are emptied too, since they describe copies of the old content.
  if (changed || (rearmed && !small)) {
    buffer.dirty = 1;
    buffer.captured.clear();
    if (rearmed) ++counters.dirty_by_watch;
  } else {
    record_seen();
  }
  return buffer.dirty;
}

}  // namespace aerolith::native
