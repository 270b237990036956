/*
 * Stamps the pages of guest physical memory with a rising generation number whenever a write to
 * them is reported, and answers which watched ranges have changed. Open registers OnWrite with a
 * memory; Stamp then records each reported write in pages_, and Query arms a range again and takes
 * the highest stamp on its pages. Sessions and watches sit in two maps keyed by ids, which callers
 * hand back as plain numbers through the function table at the end. Readers without the lock see
 * just pages_ and published_, through the fast view, so both are accessed atomically.
 */
#include "memory/memory_tracking.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/threading.h"

namespace ziv::memory {

namespace {

constexpr uint32_t kPageShift = 12;
constexpr uint32_t kPages = Memory::kPhysicalSize >> kPageShift;

// Everything but the published arrays is changed under the global critical region, the lock the write watch holds
// while it runs the callbacks: a query then sees either none or all of a write's stamps.
class TrackingService {
 public:
  // The trailing () zeroes the array, so a page that was never stamped reads as generation 0.
  // view_ holds raw pointers into this object, which must therefore stay at one address while a
  // reader may use the view.
  TrackingService() : pages_(new uint64_t[kPages]()) {
    view_ = {0, kPages, pages_.get(), &published_};
  }

  const MemoryTrackingFastView* fast_view() const { return &view_; }

  uint32_t Open(Memory* memory, uint64_t* session) {
    if (!session) return kTrackingBadArgument;
    *session = 0;
    if (!memory || !memory->initialized()) return kTrackingNoSession;
    std::lock_guard lock(thread::global_critical_region::mutex());
    void* callback = memory->RegisterPhysicalMemoryInvalidationCallback(&OnWrite, this);
    if (!callback) return kTrackingNoSession;
    // Ids start at 1, so the 0 stored on entry marks a failed open and matches no session.
    const uint64_t id = next_session_++;
    sessions_[id] = {memory, memory->virtual_membase(), callback};
    *session = id;
    return kTrackingOk;
  }

  void Close(uint64_t session) {
    std::lock_guard lock(thread::global_critical_region::mutex());
    const auto found = sessions_.find(session);
    // An unknown id is ignored, so closing a session twice does nothing the second time.
    if (found == sessions_.end()) return;
    // A memory destroyed first took its callbacks with it.
    if (Memory::FromVirtualMembase(found->second.membase) == found->second.memory) {
      found->second.memory->UnregisterPhysicalMemoryInvalidationCallback(found->second.callback);
    }
    sessions_.erase(found);
    // Watches of every session share one map, so those of the closed session have to be picked out
    // by their owner.
    std::erase_if(watches_, [session](const auto& watch) { return watch.second.session == session; });
    Publish();
  }

  uint32_t Watch(uint64_t session, const TrackedRange* ranges, uint32_t count, uint64_t* handle) {
    if (!handle) return kTrackingBadArgument;
    *handle = 0;
    if (!ranges || count == 0) return kTrackingBadArgument;
    std::lock_guard lock(thread::global_critical_region::mutex());
    Session* owner = Live(session);
    if (!owner) return kTrackingNoSession;
    const uint64_t id = next_watch_++;
    WatchRecord& watch = watches_[id];
    watch.session = session;
    // The ranges are copied, so the caller may release its array after the call.
    watch.ranges.assign(ranges, ranges + count);
    // A range that cannot be armed does not fail the watch: it keeps its place in the list, and
    // Query reports it as kTrackingUnknown at the same index.
    for (const TrackedRange& range : watch.ranges) Arm(*owner, range);
    *handle = id;
    return kTrackingOk;
  }

  void Unwatch(uint64_t session, uint64_t handle) {
    std::lock_guard lock(thread::global_critical_region::mutex());
    const auto found = watches_.find(handle);
    // Handles are numbered across all sessions, so the owner is compared too; otherwise one
    // session could drop another's watch.
    if (found != watches_.end() && found->second.session == session) watches_.erase(found);
  }

  uint32_t Query(uint64_t session, uint64_t handle, TrackingRecord* records, uint32_t count) {
    if (!records) return kTrackingBadArgument;
    std::lock_guard lock(thread::global_critical_region::mutex());
    // Counted before the session and handle are checked, so queries that fail there are included
    // in the statistics.
    queries_.fetch_add(1, std::memory_order_relaxed);
    Session* owner = Live(session);
    if (!owner) return kTrackingNoSession;
    const auto found = watches_.find(handle);
    if (found == watches_.end() || found->second.session != session) return kTrackingNoWatch;
    const WatchRecord& watch = found->second;
    // The caller must ask for exactly as many records as the watch has ranges, because records are
    // matched to ranges by index alone.
    if (count != watch.ranges.size()) return kTrackingBadArgument;
    for (uint32_t i = 0; i < count; ++i) {
      const TrackedRange& range = watch.ranges[i];
      TrackingRecord& record = records[i];
      record.identity_a = session;
      // The handle fills the high half and the range index plus one the low half: handle 3, index
      // 0 gives 0x300000001. The plus one keeps the low half from being 0.
      record.identity_b = (handle << 32) | (uint64_t(i) + 1);
      record.active = 0;
      if (!Arm(*owner, range)) {
        record.generation = 0;
        record.state = kTrackingUnknown;
        continue;
      }
      // Armed again before the generation is read: a write after this answer moves it.
      uint64_t newest = 0;
      // Arm has already refused empty and out-of-range spans, so both page numbers lie inside
      // pages_.
      for (uint32_t page = range.physical >> kPageShift; page <= LastPage(range); ++page) {
        newest = std::max(newest, std::atomic_ref<uint64_t>(pages_[page]).load(std::memory_order_relaxed));
      }
      record.generation = newest;
      // Invalidation is sticky: nothing sets the flag back, so a caller needs a new watch to see
      // kTrackingValid again. The generation is still filled in.
      record.state = watch.invalidated ? kTrackingInvalidated : kTrackingValid;
    }
    return kTrackingOk;
  }

  void Invalidate(uint64_t session, uint64_t handle) {
    std::lock_guard lock(thread::global_critical_region::mutex());
    const auto found = watches_.find(handle);
    // A repeated invalidation returns here, so the counter and the published sequence move once
    // per watch.
    if (found == watches_.end() || found->second.session != session || found->second.invalidated) return;
    found->second.invalidated = true;
    invalidations_.fetch_add(1, std::memory_order_relaxed);
    Publish();
  }

  void Stats(uint64_t session, uint64_t out[8]) {
    if (!out) return;
    // Cleared before the session is looked up, so a dead session yields zeros. Slots 2 and 3 are
    // not filled below and stay 0. The other counters belong to the whole service, not to the
    // session asking.
    std::fill(out, out + 8, 0);
    std::lock_guard lock(thread::global_critical_region::mutex());
    if (!Live(session)) return;
    out[0] = guest_faults_.load(std::memory_order_relaxed);
    out[1] = host_writes_.load(std::memory_order_relaxed);
    out[4] = queries_.load(std::memory_order_relaxed);
    out[5] = unwatchable_.load(std::memory_order_relaxed);
    out[6] = invalidations_.load(std::memory_order_relaxed);
    out[7] = watches_.size();
  }

 private:
  struct Session {
    Memory* memory = nullptr;
    const uint8_t* membase = nullptr;  // finds out whether memory still exists
    void* callback = nullptr;
  };
  struct WatchRecord {
    uint64_t session = 0;
    std::vector<TrackedRange> ranges;
    bool invalidated = false;
  };

  // Last page the range touches, inclusive. 0x1000 + 0x1000 - 1 = 0x1FFF gives page 1, not 2. The
  // size must not be 0, since the subtraction would then step back before the start.
  static uint32_t LastPage(const TrackedRange& range) {
    return uint32_t((uint64_t(range.physical) + range.size - 1) >> kPageShift);
  }

  // A plain function pointer is needed for the registration, so the service travels as the context
  // that Open passed.
  static std::pair<uint32_t, uint32_t> OnWrite(void* context, uint32_t start, uint32_t length, bool exact) {
    static_cast<TrackingService*>(context)->Stamp(start, length, exact);
    return {0, 0xFFFFFFFFu};
  }

  // A write of [start, + length): a new generation on its pages. Runs with the global critical region held.
  void Stamp(uint32_t start, uint32_t length, bool exact) {
    (exact ? host_writes_ : guest_faults_).fetch_add(1, std::memory_order_relaxed);
    if (start >= Memory::kPhysicalSize) return;
    // One counter serves all pages, so a larger stamp is always the newer one and a maximum over
    // several pages finds the latest write.
    const uint64_t generation = ++generation_;
    // A length of 0 counts as one byte, and a write running past the end stops at the last page.
    // For example, start 0x1FFE with length 4 ends at 0x2001, so pages 1 and 2 are stamped.
    const uint32_t last =
        uint32_t(std::min<uint64_t>((uint64_t(start) + std::max<uint32_t>(length, 1) - 1) >> kPageShift, kPages - 1));
    for (uint32_t page = start >> kPageShift; page <= last; ++page) {
      std::atomic_ref<uint64_t>(pages_[page]).store(generation, std::memory_order_relaxed);
    }
  }

  // The session, when it is open and its memory still exists.
  Session* Live(uint64_t session) {
    const auto found = sessions_.find(session);
    if (found == sessions_.end()) return nullptr;
    if (Memory::FromVirtualMembase(found->second.membase) != found->second.memory) return nullptr;
    // The pointer leads into sessions_, so use it only while the lock is held and before that
    // session is erased.
    return &found->second;
  }

  // Watches the range's pages; false when it does not lie in physical memory.
  bool Arm(Session& session, const TrackedRange& range) {
    // The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass.
    // Each refused attempt is counted, so one bad range adds to the counter on Watch and again on
    // each Query.
    if (range.size == 0 || uint64_t(range.physical) + range.size > Memory::kPhysicalSize) {
      unwatchable_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    session.memory->EnablePhysicalMemoryAccessCallbacks(range.physical, range.size, true, false);
    return true;
  }

  // Call this after the change it announces, still under the lock.
  void Publish() { std::atomic_ref<uint64_t>(published_).fetch_add(1, std::memory_order_release); }

  std::unique_ptr<uint64_t[]> pages_;
  uint64_t published_ = 1;
  MemoryTrackingFastView view_{};
  uint64_t generation_ = 0;
  uint64_t next_session_ = 1, next_watch_ = 1;
  std::unordered_map<uint64_t, Session> sessions_;
  std::unordered_map<uint64_t, WatchRecord> watches_;
  std::atomic<uint64_t> guest_faults_{0}, host_writes_{0}, queries_{0}, unwatchable_{0}, invalidations_{0};
};

// Never destroyed: a callback may still be registered with a memory that outlives static destruction.
TrackingService& Service() {
  static TrackingService* service = new TrackingService();
  return *service;
}

// Lambdas without captures convert to the plain function pointers of the table; each reaches the
// one service, which the first call creates.
const MemoryTrackingApi kApi = {
    1,
    sizeof(MemoryTrackingApi),
    kTrackingCapabilities,
    0,
    [](Memory* memory, uint64_t* session) { return Service().Open(memory, session); },
    [](uint64_t session) { Service().Close(session); },
    [](uint64_t session, const TrackedRange* ranges, uint32_t count, uint64_t* handle) {
      return Service().Watch(session, ranges, count, handle);
    },
    [](uint64_t session, uint64_t handle) { Service().Unwatch(session, handle); },
    [](uint64_t session, uint64_t handle, TrackingRecord* records, uint32_t count) {
      return Service().Query(session, handle, records, count);
    },
    [](uint64_t session, uint64_t handle) { Service().Invalidate(session, handle); },
    [](uint64_t session, uint64_t out[8]) { Service().Stats(session, out); },
};

}  // namespace

}  // namespace ziv::memory

extern "C" {

__attribute__((visibility("default"))) const ziv::memory::MemoryTrackingApi* ZivGetMemoryTrackingApi(uint32_t version,
                                                                                                    uint32_t size) {
  // A smaller size is accepted, so a caller that knows just the first part of the table still gets
  // it: 64 passes, 80 is refused for a 72-byte table.
  if (version != 1 || size > sizeof(ziv::memory::MemoryTrackingApi)) return nullptr;
  return &ziv::memory::kApi;
}

__attribute__((visibility("default"))) const ziv::memory::MemoryTrackingFastView* ZivGetMemoryTrackingFastView(
    uint32_t version) {
  return version == 1 ? ziv::memory::Service().fast_view() : nullptr;
}
}
