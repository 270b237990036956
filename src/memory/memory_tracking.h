// The runtime's memory-tracking service, exported by name for host code that looks it up in the loaded runtime: a
// session watches ranges of guest physical memory and reports, per range, a record whose generation moves whenever
// the range was written since it was watched. Writes are seen through the physical write watch of the session's
// memory (one-shot per page): a query re-arms the pages a write disarmed before it answers, so an answer covers every
// write after the query. A fast view publishes the per-page generations for readers that must not take a lock.
#pragma once

#include <cstdint>

namespace ziv::memory {

class Memory;

struct TrackedRange {
  uint32_t physical;
  uint32_t size;
};

// One per watched range.
struct TrackingRecord {
  uint64_t identity_a;  // the session
  uint64_t identity_b;  // the watch and the range within it
  uint64_t generation;  // the newest generation stamped on a page of the range (0: never written while watched)
  uint32_t active;      // writes in flight: this runtime reports a write once it has landed, so always 0
  uint32_t state;       // kTrackingUnknown, kTrackingValid, kTrackingInvalidated
};
static_assert(sizeof(TrackingRecord) == 32);

inline constexpr uint32_t kTrackingUnknown = 0;  // the range cannot be watched (it leaves physical memory)
inline constexpr uint32_t kTrackingValid = 1;
inline constexpr uint32_t kTrackingInvalidated = 2;

inline constexpr uint32_t kTrackingOk = 0;
inline constexpr uint32_t kTrackingNoSession = 1;
inline constexpr uint32_t kTrackingBadArgument = 2;
inline constexpr uint32_t kTrackingNoWatch = 3;

// Capabilities: ranges, records, invalidation, statistics.
inline constexpr uint32_t kTrackingCapabilities = 0xF;

struct MemoryTrackingApi {
  uint32_t version;  // 1
  uint32_t size;     // of this table
  uint32_t capabilities;
  uint32_t reserved;
  uint32_t (*open)(Memory* memory, uint64_t* session);
  void (*close)(uint64_t session);
  uint32_t (*watch)(uint64_t session, const TrackedRange* ranges, uint32_t count, uint64_t* handle);
  void (*unwatch)(uint64_t session, uint64_t handle);
  uint32_t (*query)(uint64_t session, uint64_t handle, TrackingRecord* records, uint32_t count);
  void (*invalidate)(uint64_t session, uint64_t handle);
  // Eight counters: CPU write faults, host-reported writes, io begins, io ends, queries, ranges that could not be
  // watched, invalidations, live watches.
  void (*stats)(uint64_t session, uint64_t out[8]);
};
static_assert(sizeof(MemoryTrackingApi) == 72);

struct MemoryTrackingFastView {
  uint32_t reserved;
  uint32_t page_count;                // 4 KiB pages of physical memory
  const uint64_t* page_generations;   // read with relaxed atomic loads
  const uint64_t* published_sequence; // moves when published generations stop covering a watch (invalidation,
                                      // a closed session): answers taken before then must be queried again
};

}  // namespace ziv::memory

extern "C" {
// The table for `version` 1 when the caller's table holds at least `size` bytes of it; null otherwise.
const ziv::memory::MemoryTrackingApi* ZivGetMemoryTrackingApi(uint32_t version, uint32_t size);
const ziv::memory::MemoryTrackingFastView* ZivGetMemoryTrackingFastView(uint32_t version);
}
