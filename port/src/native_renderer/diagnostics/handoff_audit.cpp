/*
 * Wraps two guest functions with counters and logs, running the kept function exactly once in
 * each. A handoff whose caller, targets and kind match is stored per thread as pending after it
 * returns, and later plane unlocks on that thread are checked against it. Unlocks are also tested
 * for being textures; the fetch words and memory ranges of those that pass are remembered, and
 * marked when the renderer validates the same ones. Totals live in one process-wide state behind
 * one mutex, and the flush logs them without resetting them.
 */
#include "native_renderer/diagnostics/handoff_audit.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/byte_snapshot_pool.h"

namespace aerolith::native {
namespace {

// Indexes into UnlockAuditState::handoff. The flush prints that array by position and the snapshot
// copies it whole, so a new entry also means changing both array sizes and the log's format and
// arguments.
enum Handoff { kCalls, kReturns, kNonnegative, kNegative, kUnreadable, kUnsupported, kNested, kAbandoned,
               kPlaneMatches, kPlaneMisses, kUnattributed, kGroups };
enum Unlock { uCalls, uCandidates, uUnreadable, uInvalidFetch, uOther, uDroppedCallers, uDetails, uDroppedFetches,
              uValidationChecks, uMatchedChecks, uMatchedFetches, uDroppedRangeSets, uMatchedRangeChecks,
              uMatchedRangeSets };

using ProducerKey = std::array<uint32_t, 4>;
using FetchKey = std::array<uint32_t, 6>;
// The comparison looks at all 32 slots once the counts tie, so unused slots must hold a fixed
// value for equal sets to be found as equal.
struct RangeSetKey {
  uint32_t count;
  std::array<uint64_t, 32> slots;
  bool operator<(const RangeSetKey& o) const { return count != o.count ? count < o.count : slots < o.slots; }
};

struct UnlockAuditState {
  std::mutex mutex;
  uint64_t handoff[12] = {};
  std::map<ProducerKey, uint64_t> producers;
  uint64_t producer[2] = {};  // unreadable, dropped
  uint64_t unlock[14] = {};
  // Per caller: all unlock calls, then those that passed the candidate test.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> callers;
  // The value stays false until a validation with the same six words is seen; range_sets works the
  // same way.
  std::map<FetchKey, bool> fetches;
  std::map<RangeSetKey, bool> range_sets;
};
// The state is never deleted, so a thread still running during process exit can go on using it.
UnlockAuditState& Audit() {
  static UnlockAuditState* state = new UnlockAuditState();
  return *state;
}

struct HandoffRecord {
  uint64_t seq = 0;
  uint32_t object = 0, descriptor = 0, caller = 0, target = 0, next_target = 0, kind = 0;
  uint32_t destination[3] = {}, stride[3] = {};
  bool readable = false;
};
// What one thread remembers between a handoff and its plane unlocks. Bit n of plane_mask is set
// once plane n has matched; result is the handoff's r3 on return, kept for the unlock log lines.
struct HandoffState {
  int32_t depth = 0;
  bool nested = false;
  HandoffRecord pending;
  uint32_t result = 0;
  uint32_t plane_mask = 0;
  bool has_pending = false;
};
thread_local HandoffState t_handoff;

uint32_t Phys(uint32_t a) { return ziv::memory::Memory::PhysicalAddress(a); }
// Guest words are big-endian; memcpy lets p have any alignment.
uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
const uint8_t* Host(uint8_t* base, uint32_t a) { return base + ziv::memory::Memory::HostOffset(a); }

// Packs each range with its start in the high half and its length in the low half: start 0x1000,
// length 0x200 becomes 0x0000100000000200. The order of the ranges is part of the key. An empty
// list or more than 32 ranges has no key.
bool RangeSetKeyOf(const std::vector<MemoryRange>& ranges, RangeSetKey& key) {
  if (ranges.empty() || ranges.size() > 32) return false;
  key.count = uint32_t(ranges.size());
  key.slots.fill(0);
  for (size_t i = 0; i < ranges.size(); ++i) key.slots[i] = (uint64_t(ranges[i].start) << 32) | ranges[i].length;
  return true;
}

}  // namespace

bool ResourceUnlockAuditEnabled() {
  // The variable is read on the first call only; changing it later has no effect.
  static const bool on = [] {
    const char* v = std::getenv("KX_NATIVE_RESOURCE_UNLOCK_AUDIT");
    return v && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

void RunFrameHandoff(PPCContext& ctx, uint8_t* base, PPCFunc* kept) {
  if (!ResourceUnlockAuditEnabled()) {
    kept(ctx, base);
    return;
  }
  HandoffState& t = t_handoff;
  // The old depth decides: nonzero means this call runs inside another handoff on the same thread.
  const bool nested = t.depth++ != 0;
  // The arguments are taken now because the guest function may overwrite these registers; r3 later
  // holds its result.
  HandoffRecord r;
  r.object = ctx.r3.u32;
  r.descriptor = ctx.r4.u32;
  r.caller = uint32_t(ctx.lr);
  {
    // Only decoded words leave this block, in r, so the pool and its copies are gone before the
    // guest function runs.
    ByteSnapshotPool pool;
    std::span<const uint8_t> vtable, descriptor;
    // Each upper bound keeps the whole read inside the 32-bit guest address space: 0xFFFFFFFC + 4,
    // 0xFFFFFFB0 + 80 and 0xFFFFFFD0 + 48 all come to exactly 2^32.
    if (r.object >= 1 && r.object <= 0xFFFFFFFCu) {
      auto word = pool.Copy(Host(base, r.object), 4);
      if (word.size() == 4) {
        const uint32_t v = Be32(word.data());
        if (v != 0 && v <= 0xFFFFFFB0u) vtable = pool.Copy(Host(base, v), 80);
      }
    }
    if (r.descriptor >= 1 && r.descriptor <= 0xFFFFFFD0u) descriptor = pool.Copy(Host(base, r.descriptor), 48);
    r.readable = vtable.size() == 80 && descriptor.size() >= 48;
    if (r.readable) {
      // With four-byte entries, offsets 72 and 76 are vtable slots 18 and 19, the last two of the
      // 80 bytes copied.
      r.target = Be32(vtable.data() + 72);
      r.next_target = Be32(vtable.data() + 76);
      r.kind = Be32(descriptor.data());
      for (int i = 0; i < 3; ++i) {
        r.destination[i] = Be32(descriptor.data() + 12 + 4 * i);
        r.stride[i] = Be32(descriptor.data() + 36 + 4 * i);
      }
    }
  }
  auto& a = Audit();
  {
    std::lock_guard lock(a.mutex);
    r.seq = ++a.handoff[kCalls];
    // A handoff still pending here did not get all three of its planes matched. It is dropped
    // before the guest function runs, so unlocks made inside that function cannot be credited to
    // it.
    if (t.has_pending) ++a.handoff[kAbandoned];
    t.has_pending = false;
    if (r.seq <= 12) {
      ZIV_INFO(ziv::log::core(),
               "native frame handoff entry: seq={} object={:08X} descriptor={:08X} caller={:08X} target={:08X} "
               "next_target={:08X} readable={} kind={} destinations={:08X},{:08X},{:08X} strides={},{},{}",
               r.seq, r.object, r.descriptor, r.caller, r.target, r.next_target, r.readable, r.kind, r.destination[0],
               r.destination[1], r.destination[2], r.stride[0], r.stride[1], r.stride[2]);
    }
  }
  // The mutex must not be held across this call: the guest function can reach RunResourceUnlock or
  // another handoff on this thread, and both lock the same non-recursive mutex.
  kept(ctx, base);
  {
    std::lock_guard lock(a.mutex);
    const uint32_t result = ctx.r3.u32;
    ++a.handoff[kReturns];
    ++a.handoff[int32_t(result) < 0 ? kNegative : kNonnegative];
    // Each return lands in one outcome, tested in this order. A nested return also clears whatever
    // is pending; the outer call returns after it and can still store its own record.
    if (nested) {
      ++a.handoff[kNested];
      t.has_pending = false;
    } else if (!r.readable) {
      ++a.handoff[kUnreadable];
    } else if (r.caller == 0x8235CB5C && r.target == 0x8247E9D0 && r.next_target == 0x82480D80 && r.kind == 1) {
      t.pending = r;
      t.result = result;
      t.plane_mask = 0;
      t.has_pending = true;
    } else {
      ++a.handoff[kUnsupported];
    }
    if (r.seq <= 12) {
      ZIV_INFO(ziv::log::core(), "native frame handoff return: seq={} result={:08X} nested={} pending={}", r.seq, result,
               nested, t.has_pending);
    }
  }
  --t.depth;
}

void RunResourceUnlock(PPCContext& ctx, uint8_t* base, PPCFunc* kept) {
  // Read before the kept function runs, since it may change these registers; everything else is
  // examined after the unlock has been done.
  const uint32_t object = ctx.r3.u32, page = ctx.r4.u32, mip = ctx.r5.u32, caller = uint32_t(ctx.lr);
  kept(ctx, base);
  if (!ResourceUnlockAuditEnabled()) return;
  HandoffState& t = t_handoff;
  auto& a = Audit();
  ByteSnapshotPool pool;
  std::lock_guard lock(a.mutex);
  ++a.unlock[uCalls];
  // Plane unlocks of a pending handoff.
  if (caller == 0x8235CB7C || caller == 0x8235CB88 || caller == 0x8235CB94) {
    if (t.has_pending) ++a.handoff[kAbandoned];
    t.has_pending = false;
  } else if (caller == 0x8235CBD4 || caller == 0x8235CBE0 || caller == 0x8235CBEC) {
    const uint32_t plane = caller == 0x8235CBD4 ? 0 : caller == 0x8235CBE0 ? 1 : 2;
    if (!t.has_pending) {
      ++a.handoff[kUnattributed];
    } else {
      const uint32_t destination = t.pending.destination[plane];
      // Both addresses are compared as physical pages: a destination at physical 0x01234560
      // matches a page at physical 0x01234000. A plane that has already matched counts as a miss
      // if it comes again, and the OR rejects the pair when either address reaches 0x20000000. A
      // miss leaves the handoff pending, so a later unlock of that plane can still match.
      const bool miss = t.pending.kind != 1 || (t.plane_mask & (1u << plane)) || destination == 0 || page == 0 ||
                        (Phys(destination) & 0x3FFFF000u) != Phys(page) || (Phys(destination) | Phys(page)) >= 0x20000000u;
      if (miss) {
        ++a.handoff[kPlaneMisses];
      } else {
        ++a.handoff[kPlaneMatches];
        t.plane_mask |= 1u << plane;
        if (t.pending.seq <= 12) {
          ZIV_INFO(ziv::log::core(),
                   "native frame handoff unlock: seq={} plane={} object={:08X} base={:08X} result={:08X} mask={}",
                   t.pending.seq, plane, object, page, t.result, t.plane_mask);
        }
        // Planes may arrive in any order; 7 means bits 0, 1 and 2 are all set.
        if (t.plane_mask == 7) {
          ++a.handoff[kGroups];
          t.has_pending = false;
        }
      }
    }
    // Producer sampling.
    bool readable = false;
    // Sampled on each unlock from the three plane callers, whether or not a handoff was pending.
    // It follows the global pointer to an object, then to its vtable, then reads the same two
    // slots as the handoff does; a failed step leaves the sample unreadable.
    ProducerKey key{};
    auto p_word = pool.Copy(Host(base, 0x829761D4), 4);
    if (p_word.size() == 4) {
      const uint32_t p = Be32(p_word.data());
      if (p >= 1 && p <= 0xFFFFFFFCu) {
        auto v_word = pool.Copy(Host(base, p), 4);
        if (v_word.size() == 4) {
          const uint32_t v = Be32(v_word.data());
          if (v <= 0xFFFFFFB0u) {
            auto t0 = pool.Copy(Host(base, v + 72), 4);
            auto t1 = pool.Copy(Host(base, v + 76), 4);
            if (t0.size() == 4 && t1.size() == 4) {
              key = {p, v, Be32(t0.data()), Be32(t1.data())};
              readable = true;
            }
          }
        }
      }
    }
    if (!readable) {
      ++a.producer[0];
    } else {
      auto it = a.producers.find(key);
      // Holds at most 16 distinct producers. Once full, known ones keep counting and new ones are
      // only tallied as dropped.
      if (it == a.producers.end() && a.producers.size() <= 15) {
        it = a.producers.emplace(key, 0).first;
        ZIV_INFO(ziv::log::core(),
                 "native texture producer sampled: object={:08X} vtable={:08X} target={:08X} next_target={:08X} "
                 "caller={:08X} plane={:08X}",
                 key[0], key[1], key[2], key[3], caller, object);
      }
      if (it != a.producers.end()) {
        ++it->second;
      } else {
        ++a.producer[1];
      }
    }
  }
  // Candidate test.
  bool candidate = false, new_fetch = false;
  FetchKey fetch{};
  std::vector<MemoryRange> ranges;
  // Run in place as a lambda so that an early return ends only this test; the per-caller counting
  // below still happens.
  [&] {
    if (object < 1 || object > 0xFFFFFFCCu) {
      ++a.unlock[uUnreadable];
      return;
    }
    auto bytes = pool.Copy(Host(base, object), 52);
    if (bytes.size() != 52) {
      ++a.unlock[uUnreadable];
      return;
    }
    // Six words from offset 28 end at byte 52, the size of the copy.
    for (int i = 0; i < 6; ++i) fetch[i] = Be32(bytes.data() + 0x1C + 4 * i);
    // The object's own words must agree with the call: their page parts have to equal the r4 and
    // r5 arguments bit for bit, before any translation to physical addresses.
    if ((fetch[0] & 3) != 2 || (fetch[1] & 0xFFFFF000u) != page || (fetch[5] & 0xFFFFF000u) != mip) {
      ++a.unlock[uOther];
      return;
    }
    const uint32_t base_phys = Phys(fetch[1] & 0xFFFFF000u);
    const uint32_t mip_phys = Phys(fetch[5] & 0xFFFFF000u);
    if (base_phys > 0x1FFFFFFFu || mip_phys > 0x1FFFFFFFu) {
      ++a.unlock[uInvalidFetch];
      return;
    }
    // The addresses become physical while the low 12 bits stay. These rewritten words are the map
    // key, so a validation matches only if it passes the same six words.
    fetch[1] = base_phys | (fetch[1] & 0xFFF);
    fetch[5] = mip_phys | (fetch[5] & 0xFFF);
    std::string error;
    if (!GetTextureMemoryRanges(fetch.data(), ranges, error)) {
      ++a.unlock[uInvalidFetch];
      return;
    }
    candidate = true;
    ++a.unlock[uCandidates];
    // A fetch is new only the first time it is stored, which limits the detail line below to one
    // per distinct fetch.
    if (!a.fetches.count(fetch)) {
      if (a.fetches.size() < 1024) {
        a.fetches.emplace(fetch, false);
        new_fetch = true;
      } else {
        ++a.unlock[uDroppedFetches];
      }
    }
    RangeSetKey key;
    // Sets that cannot form a key are counted as dropped, together with new sets that arrive when
    // the map is full.
    if (!RangeSetKeyOf(ranges, key)) {
      ++a.unlock[uDroppedRangeSets];
    } else if (!a.range_sets.count(key)) {
      if (a.range_sets.size() < 1024) {
        a.range_sets.emplace(key, false);
      } else {
        ++a.unlock[uDroppedRangeSets];
      }
    }
  }();
  auto it = a.callers.find(caller);
  // At most 64 callers are stored; calls from further ones only raise the dropped count.
  if (it == a.callers.end() && a.callers.size() <= 63) it = a.callers.emplace(caller, std::make_pair(0, 0)).first;
  if (it != a.callers.end()) {
    ++it->second.first;
    if (candidate) ++it->second.second;
  } else {
    ++a.unlock[uDroppedCallers];
  }
  if (candidate && new_fetch && a.unlock[uDetails] < 256) {
    ++a.unlock[uDetails];
    uint64_t bytes = 0;
    for (const auto& r : ranges) bytes += r.length;
    ZIV_INFO(ziv::log::core(),
             "native resource unlock candidate: object={:08X} caller={:08X} base={:08X} mip={:08X} bytes={} ranges={} "
             "fetch={:08X},{:08X},{:08X},{:08X},{:08X},{:08X}",
             object, caller, page, mip, bytes, ranges.size(), fetch[0], fetch[1], fetch[2], fetch[3], fetch[4],
             fetch[5]);
  }
}

// Looks the texture up in two independent ways. The range set can match when the fetch words
// differ, as long as the same memory ranges come in the same order. The checks counters rise on
// every match, while the fetches and sets counters rise only on an entry's first match, and the
// first 32 of those are logged.
void ObserveTextureValidationForUnlockAudit(const uint32_t fetch_words[6], const std::vector<MemoryRange>& ranges) {
  if (!ResourceUnlockAuditEnabled()) return;
  auto& a = Audit();
  FetchKey fetch;
  std::memcpy(fetch.data(), fetch_words, sizeof(fetch));
  std::lock_guard lock(a.mutex);
  ++a.unlock[uValidationChecks];
  RangeSetKey key;
  if (RangeSetKeyOf(ranges, key)) {
    auto it = a.range_sets.find(key);
    if (it != a.range_sets.end()) {
      ++a.unlock[uMatchedRangeChecks];
      if (!it->second) {
        it->second = true;
        if (++a.unlock[uMatchedRangeSets] <= 32) {
          ZIV_INFO(ziv::log::core(),
                   "native resource unlock validated ranges: base={:08X} mip={:08X} ranges={} "
                   "fetch={:08X},{:08X},{:08X},{:08X},{:08X},{:08X}",
                   fetch[1] & 0xFFFFF000u, fetch[5] & 0xFFFFF000u, ranges.size(), fetch[0], fetch[1], fetch[2],
                   fetch[3], fetch[4], fetch[5]);
        }
      }
    }
  }
  auto it = a.fetches.find(fetch);
  if (it != a.fetches.end()) {
    ++a.unlock[uMatchedChecks];
    if (!it->second) {
      it->second = true;
      if (++a.unlock[uMatchedFetches] <= 32) {
        ZIV_INFO(ziv::log::core(),
                 "native resource unlock validated fetch: base={:08X} mip={:08X} fetch={:08X},{:08X},{:08X},{:08X},{:08X},"
                 "{:08X}",
                 fetch[1] & 0xFFFFF000u, fetch[5] & 0xFFFFF000u, fetch[0], fetch[1], fetch[2], fetch[3], fetch[4],
                 fetch[5]);
      }
    }
  }
}

void FlushResourceUnlockAudit(uint64_t frame) {
  if (!ResourceUnlockAuditEnabled()) return;
  auto& a = Audit();
  // Held while all lines are logged, so they describe one moment; audited calls on other threads
  // wait meanwhile.
  std::lock_guard lock(a.mutex);
  const uint64_t* h = a.handoff;
  ZIV_INFO(ziv::log::core(),
           "native frame handoff audit: frame={} calls={} returns={} nonnegative={} negative={} unreadable={} "
           "unsupported={} nested={} abandoned={} plane_matches={} plane_misses={} unattributed={} groups={} "
           "cumulative=true",
           frame, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11]);
  for (const auto& [key, samples] : a.producers) {
    ZIV_INFO(ziv::log::core(),
             "native texture producer audit: frame={} object={:08X} vtable={:08X} target={:08X} next_target={:08X} "
             "samples={} unreadable={} dropped={} cumulative=true",
             frame, key[0], key[1], key[2], key[3], samples, a.producer[0], a.producer[1]);
  }
  const uint64_t* u = a.unlock;
  ZIV_INFO(ziv::log::core(),
           "native resource unlock audit: frame={} calls={} candidates={} unreadable={} invalid_fetch={} other={} "
           "callers={} dropped_callers={} details={} fetches={} dropped_fetches={} validation_checks={} "
           "matched_checks={} matched_fetches={} range_sets={} dropped_range_sets={} matched_range_checks={} "
           "matched_range_sets={} cumulative=true",
           frame, u[uCalls], u[uCandidates], u[uUnreadable], u[uInvalidFetch], u[uOther], a.callers.size(),
           u[uDroppedCallers], u[uDetails], a.fetches.size(), u[uDroppedFetches], u[uValidationChecks],
           u[uMatchedChecks], u[uMatchedFetches], a.range_sets.size(), u[uDroppedRangeSets], u[uMatchedRangeChecks],
           u[uMatchedRangeSets]);
  for (const auto& [caller, counts] : a.callers) {
    ZIV_INFO(ziv::log::core(),
             "native resource unlock caller: frame={} caller={:08X} calls={} candidates={} cumulative=true", frame,
             caller, counts.first, counts.second);
  }
}

// Copies under the lock, so the numbers belong together. The copy sizes come from the destination
// arrays, which must not be larger than those in the state. It does not look at the switch.
UnlockAuditCounters UnlockAuditSnapshot() {
  auto& a = Audit();
  std::lock_guard lock(a.mutex);
  UnlockAuditCounters c{};
  std::memcpy(c.handoff, a.handoff, sizeof(c.handoff));
  std::memcpy(c.producer, a.producer, sizeof(c.producer));
  std::memcpy(c.unlock, a.unlock, sizeof(c.unlock));
  c.producers = a.producers.size();
  c.callers = a.callers.size();
  c.fetches = a.fetches.size();
  c.range_sets = a.range_sets.size();
  return c;
}

}  // namespace aerolith::native
