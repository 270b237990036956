// The capture decision for guest vertex and index buffers. One `TrackedBuffer` per distinct guest buffer and
// interpretation learns when its memory changed (Unlock calls, write callbacks, content checks), so a draw copies
// only what the replay cannot already have: a new buffer whole, a changed buffer in the range the draw uses, an
// unchanged one not at all.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/memory_tracking.h"

namespace aerolith::native {

inline constexpr uint32_t kNoRestartIndex = 0xFFFFFFFFu;
inline constexpr uint32_t kNoEndVertex = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxCapturableBuffer = 0x4000000u;  // 64 MiB
inline constexpr uint32_t kSmallBufferBytes = 32 * 1024;
inline constexpr size_t kMaxCapturedRanges = 64;

enum class CaptureMode : uint8_t { kNothing = 0, kRange = 1, kWhole = 2 };

struct BufferCapture {
  uint64_t key = 0;
  uint32_t address = 0;  // physical
  uint32_t size = 0;
  uint32_t declaration = 0;
  uint32_t stride = 0;
  uint32_t format = 0;  // vertex streams: stream * 256; index buffers: the index-format key
  uint32_t phase = 0;
  uint32_t restart = kNoRestartIndex;
  CaptureMode mode = CaptureMode::kNothing;
  uint32_t begin = 0;
  uint32_t end = 0;
};

struct StreamPlan {
  uint32_t stream = 0;
  uint32_t offset = 0;
  uint32_t fetch_size = 0;
  uint32_t stride = 0;
  BufferCapture capture;
  uint32_t endian = 0;  // the stream fetch constant's byte order
};

struct TrackedBuffer {
  uint32_t address = 0;
  uint32_t size = 0;
  uint8_t dirty = 0;
  std::vector<std::pair<uint32_t, uint32_t>> captured;
  uint64_t unlock_stamp = 0;
  uint32_t watch_generation = 0;
  uint32_t seen_generation = 0;
  uint8_t watched = 0;
  uint64_t content_hash = 0;
  uint64_t hash_frame = 0;
  uint8_t hash_valid = 0;
  // The content check's watch schedule: consecutive checks that found a written buffer unchanged, and the
  // suspension of its watch that follows eight of them (frames; doubles each time up to 9600).
  uint8_t churn = 0;
  uint8_t suspended = 0;
  uint32_t suspension_length = 300;
  uint64_t resume_frame = 0;
  uint64_t seen_queue_count = 0;  // the front end's queued batches at the last decision
  // The memory-tracking service's watch of the range (0: none), made after watch_threshold unchanged hashes, and the
  // proof it gave: while the proof holds the content is not hashed again.
  uint64_t tracking_watch = 0;
  ziv::memory::TrackingRecord proof_record{};
  uint64_t proof_published_sequence = 0;  // 0: the proof is checked by a query
  uint8_t proof_valid = 0;
  uint16_t uses_since_drop = 0;
  uint16_t watch_threshold = 4;
};

// The per-draw vertex range a draw recorder hands to planning; `computed` false means the host still has to work it
// out from the index buffer.
struct VertexRange {
  uint32_t first = 0;
  uint32_t end = kNoEndVertex;
  uint8_t computed = 0;
  uint32_t index_address = 0;
  uint32_t index_size = 0;
  uint32_t start_index = 0;
  uint32_t index_count = 0;
  int32_t base_vertex = 0;
  uint8_t index_32bit = 0;
  uint32_t endian_mode = 0;
  uint32_t restart = kNoRestartIndex;
};

// XXH3-64 (seed 0) of address, size, declaration, stride, format, phase and restart as seven little-endian 64-bit
// values: the same memory read another way is another tracked buffer.
uint64_t CaptureKey(uint32_t address, uint32_t size, uint32_t declaration, uint32_t stride, uint32_t format,
                    uint32_t phase, uint32_t restart);
// The 56 bytes the key is taken over.
void CaptureKeyBlock(uint8_t (&block)[56], uint32_t address, uint32_t size, uint32_t declaration, uint32_t stride,
                     uint32_t format, uint32_t phase, uint32_t restart);

// Slot (0..1023) of a buffer address in the plan and index caches.
constexpr uint32_t BufferCacheSlot(uint32_t a) { return static_cast<uint32_t>(((a >> 23) ^ (a >> 12) ^ a) * 0x9E3779B1u) >> 22; }
inline constexpr uint32_t kBufferCacheSlots = 1024;

// 1024 slots of two ways with a way-select byte each, for the index and stream-plan caches. An entry is valid when
// its record pointer is set. Guarded by the front-end mutex.
template <typename Entry>
class TwoWaySlotCache {
 public:
  struct Lookup {
    Entry* entry = nullptr;  // the matched way, or on a miss the way to replace
    bool hit = false;
    bool secondary = false;  // matched in way 1
    uint32_t slot = 0;
  };
  // `matches` tests a valid entry; with `always_miss` (buffers always dirty) no way matches.
  template <typename Match>
  Lookup Find(uint32_t address, const Match& matches, bool always_miss) {
    Lookup lookup;
    lookup.slot = BufferCacheSlot(address);
    auto& ways = slots_[lookup.slot];
    if (!always_miss) {
      for (int way = 0; way < 2; ++way) {
        if (ways[way].record != nullptr && matches(ways[way])) {
          lookup.entry = &ways[way];
          lookup.hit = true;
          lookup.secondary = way == 1;
          return lookup;
        }
      }
    }
    lookup.entry = &ways[way_select_[lookup.slot] & 1];
    return lookup;
  }
  // After a capture: a miss flips the slot's way select; the chosen entry is rewritten.
  void Store(const Lookup& lookup, const Entry& entry) {
    if (!lookup.hit) way_select_[lookup.slot] ^= 1;
    *lookup.entry = entry;
  }

 private:
  std::array<std::array<Entry, 2>, kBufferCacheSlots> slots_{};
  std::array<uint8_t, kBufferCacheSlots> way_select_{};
};

// An entry of a vertex stream's plan cache.
struct StreamCacheEntry {
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t declaration = 0;
  uint32_t stride = 0;
  uint32_t format = 0;  // stream * 256
  uint32_t phase = 0;
  uint64_t key = 0;
  TrackedBuffer* record = nullptr;
};
inline constexpr uint32_t kVertexStreams = 16;
using StreamPlanCache = std::array<TwoWaySlotCache<StreamCacheEntry>, kVertexStreams>;

// FNV-1a 64 over a key's bytes, as the tracked-buffer and page maps hash them.
uint64_t Fnv1a64Of(const void* data, size_t size);
struct CaptureKeyHash {
  size_t operator()(uint64_t key) const { return Fnv1a64Of(&key, sizeof(key)); }
};
struct PageIndexHash {
  size_t operator()(uint32_t page) const { return Fnv1a64Of(&page, sizeof(page)); }
};

// 64 KiB page of a physical address in the page map.
constexpr uint32_t BufferPageOf(uint32_t physical) { return (physical & 0x1FFFFFFFu) >> 16; }

// What a capture needs of the Renderer around it.
class BufferCaptureHost {
 public:
  virtual ~BufferCaptureHost() = default;
  // Appends guest bytes at a guest address of the physical window to the open command.
  virtual void AppendCapturedBytes(uint32_t guest_address, uint32_t size) = 0;
  // The content check of the draw path; may set the record's dirty flag.
  virtual void CheckBufferContent(TrackedBuffer& record) = 0;
  // Whether the runtime's write callbacks could be registered.
  virtual bool WriteWatchOk() const = 0;
  // Arms the write callbacks for a new record and fills its watch fields.
  virtual void ArmWriteWatch(TrackedBuffer& record) = 0;
  // Takes the content hash of a new small buffer (when it is not valid for the current front-end frame).
  virtual void HashSmallBuffer(TrackedBuffer& record) = 0;
  // Fills first and end of a range that is not computed yet (the index-range computation of the draw path).
  virtual void ComputeRange(VertexRange& range) = 0;
};

struct CaptureRequest {
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t declaration = 0;
  uint32_t stride = 0;
  uint32_t format = 0;
  uint32_t phase = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t restart = kNoRestartIndex;
  VertexRange* range_query = nullptr;  // evaluated only when a partial capture is needed
  uint32_t offset = 0;
  TrackedBuffer* record = nullptr;  // the caller's cached record, with its key
  uint64_t key = 0;
};

// A capture of that request's buffer and interpretation that copies nothing (mode 0).
BufferCapture UncapturedBuffer(const CaptureRequest& request, uint64_t key);

struct CaptureSwitches {
  bool always_dirty = false;             // kx_native_debug_buffers_always_dirty
  bool small_buffer_hash_every_use = false;  // KX_NATIVE_SMALL_BUFFER_HASH_EVERY_USE
};

// The tracked buffers and their page map. Guarded by the Renderer's front-end mutex, except the two unlock counters,
// which the replay side reads.
class BufferTracker {
 public:
  // Decides and performs the capture of one buffer for the open command. `capturable` is false for a buffer that
  // cannot be captured (empty, above 64 MiB, or reaching past guest physical memory).
  BufferCapture CaptureBufferRange(BufferCaptureHost& host, const CaptureRequest& request, bool& capturable,
                                   const CaptureSwitches& switches = {});
  // The Unlock handler: marks every record overlapping [address, + size) dirty, each once.
  void MarkBufferPagesDirty(uint32_t address, uint32_t size);

  TrackedBuffer* Find(uint64_t key);
  size_t tracked_count() const { return tracked_buffers_.size(); }
  uint64_t unlock_dirty_buffers() const { return unlock_dirty_buffers_.load(std::memory_order_relaxed); }
  uint64_t unlock_dirty_bytes() const { return unlock_dirty_bytes_.load(std::memory_order_relaxed); }

 private:
  std::unordered_map<uint64_t, TrackedBuffer, CaptureKeyHash> tracked_buffers_;
  std::unordered_map<uint32_t, std::vector<TrackedBuffer*>, PageIndexHash> buffer_pages_;
  uint64_t unlock_generation_ = 0;
  std::atomic<uint64_t> unlock_dirty_buffers_{0};
  std::atomic<uint64_t> unlock_dirty_bytes_{0};
};

// KX_NATIVE_LAZY_RESOLVE: on unless it starts with "0" (unset and empty are on).
bool LazyResolveFromText(const char* text);
// KX_NATIVE_SMALL_BUFFER_HASH_EVERY_USE: on when set, not empty and not starting with "0".
bool SmallBufferHashEveryUseFromText(const char* text);
// The two, read once per process.
bool LazyResolveEnabled();
bool SmallBufferHashEveryUse();

// The byte range a slow stream asks CaptureBufferRange for. Lazy: everything, with the draw's range as the query
// (worked out only if a partial capture is needed). Eager: the range is worked out now. `range` is null for an
// instanced draw (whole buffers).
struct StreamRangeChoice {
  uint32_t begin = 0;
  uint32_t end = 0xFFFFFFFF;
  VertexRange* range_query = nullptr;
};
StreamRangeChoice ChooseStreamRange(bool lazy, VertexRange* range, uint32_t stride, uint32_t offset, uint32_t size,
                                    BufferCaptureHost& host);

// The range [start, stop) a capture of that format and stride copies: whole indices, or whole vertices from the
// stream's phase, never past the buffer.
std::pair<uint32_t, uint32_t> AlignCaptureRange(uint32_t start, uint32_t stop, uint32_t size, uint32_t format,
                                                uint32_t stride, uint32_t phase);

}  // namespace aerolith::native
