/*
 * Tells whether guest texture bytes have changed since they were captured, using a memory tracking
 * API looked up at run time, and keeps copies of decoded levels within a shared budget. The client
 * has to be opened before ranges can be watched; the handle from a watch is then queried for
 * records that are compared with stored ones. ProofFastTest is the cheap path, which tries the
 * published page generations before it falls back to a query. CheckTextureProof sets a hash of the
 * bytes against what the tracking claims and disqualifies a watch whose claim was false. Both add
 * their outcomes to the same counters, which the report prints.
 */
#include "native_renderer/capture/texture_tracking.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"

namespace aerolith::native {

namespace {

using ziv::memory::MemoryTrackingApi;
using ziv::memory::MemoryTrackingFastView;

// Both the size asked for in Open and the smallest table size accepted there.
constexpr uint32_t kApiSize = 72;
constexpr uint32_t kNeededCapabilities = 0xF;
// 8 MiB. It limits the charge as well as the bytes, so the largest payload is a little smaller
// than this.
constexpr uint64_t kSnapshotMax = 0x800000;

}  // namespace

// A record proves something only while its state is valid, both identities are nonzero and nothing
// is active on it.
bool TrackingRecordValid(const TrackingRecord& record) {
  return record.state == ziv::memory::kTrackingValid && record.identity_a != 0 && record.identity_b != 0 &&
         record.active == 0;
}

// Validity is part of equality, so an invalid record does not even equal itself: two copies with
// generation 5 and active 1 compare as different.
bool TrackingRecordsEqual(const TrackingRecord& a, const TrackingRecord& b) {
  return TrackingRecordValid(a) && TrackingRecordValid(b) && a.identity_a == b.identity_a &&
         a.identity_b == b.identity_b && a.generation == b.generation;
}

// Records are compared pairwise in order. Two empty lists are not equal, because no records means
// no evidence that anything is unchanged.
bool CaptureRangesEqual(std::span<const TrackingRecord> a, std::span<const TrackingRecord> b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!TrackingRecordsEqual(a[i], b[i])) return false;
  }
  return true;
}

// ---- The client ----

void* MemoryTrackingClient::RuntimeExport(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// Calling it again while a session is open does nothing and returns true. On failure no session is
// kept and status_ holds the reason.
bool MemoryTrackingClient::Open(ziv::memory::Memory* memory, ExportLookup lookup) {
  if (session_.load() != 0) return true;
  using GetApi = const MemoryTrackingApi* (*)(uint32_t, uint32_t);
  using GetView = const MemoryTrackingFastView* (*)(uint32_t);
  const auto get_api = reinterpret_cast<GetApi>(lookup ? lookup("ZivGetMemoryTrackingApi") : nullptr);
  const MemoryTrackingApi* api = get_api ? get_api(1, kApiSize) : nullptr;
  // The order matters: version and size are checked before the later members are read, so a
  // shorter table is never read past its end.
  if (!api || api->version != 1 || api->size < kApiSize ||
      (api->capabilities & kNeededCapabilities) != kNeededCapabilities || !api->open || !api->close ||
      !api->watch || !api->unwatch || !api->query || !api->invalidate || !api->stats) {
    status_.exchange(1);
    return false;
  }
  uint64_t session = 0;
  const uint32_t status = api->open(memory, &session);
  status_.exchange(status);
  if (session != 0 && status == 0) {
    const auto get_view = reinterpret_cast<GetView>(lookup("ZivGetMemoryTrackingFastView"));
    const MemoryTrackingFastView* view = get_view ? get_view(1) : nullptr;
    // The fast view is optional. Without a usable one the client still opens, and
    // TextureRangesUnchanged answers kUnavailable.
    view_ = view && view->page_generations && view->published_sequence && view->page_count != 0 ? view : nullptr;
    api_ = api;
    // Set last, because the other methods take a nonzero session as the sign that api_ and view_
    // are ready.
    session_.exchange(session);
    return true;
  }
  // An open that reports failure may still have handed out a session, which would leak if it were
  // not closed here.
  if (session != 0) api->close(session);
  return false;
}

void MemoryTrackingClient::Close() {
  // The exchange hands the session to one caller only, so a repeated Close does not close it
  // twice.
  const uint64_t session = session_.exchange(0);
  if (api_ && session != 0) api_->close(session);
  api_ = nullptr;
  view_ = nullptr;
}

// Returns 0 when there is no session, the list is empty or the API refuses. The other methods
// treat handle 0 as "no watch". The count is checked because it is narrowed to 32 bits below.
uint64_t MemoryTrackingClient::Watch(std::span<const TrackedRange> ranges) {
  const uint64_t session = session_.load();
  if (!api_ || session == 0 || ranges.empty() || ranges.size() > 0xFFFFFFFFu) return 0;
  uint64_t handle = 0;
  const uint32_t status = api_->watch(session, ranges.data(), uint32_t(ranges.size()), &handle);
  status_.exchange(status);
  return status == 0 ? handle : 0;
}

void MemoryTrackingClient::Unwatch(uint64_t handle) {
  const uint64_t session = session_.load();
  if (api_ && handle != 0 && session != 0) api_->unwatch(session, handle);
}

bool MemoryTrackingClient::Query(uint64_t handle, std::span<TrackingRecord> records) {
  if (records.size() > 0xFFFFFFFFu) return false;
  const uint64_t session = session_.load();
  if (api_ && handle != 0 && session != 0 && !records.empty()) {
    const uint32_t status = api_->query(session, handle, records.data(), uint32_t(records.size()));
    status_.exchange(status);
    if (status == 0) return true;
  }
  // Old answers must not survive a failed query: CheckTextureProof ignores the result and reads
  // the records straight away.
  std::fill(records.begin(), records.end(), TrackingRecord{});
  return false;
}

void MemoryTrackingClient::Invalidate(uint64_t handle) {
  const uint64_t session = session_.load();
  if (api_ && handle != 0 && session != 0) api_->invalidate(session, handle);
}

// All eight values are zeroed first, so without a session the caller gets zeros and not leftovers.
void MemoryTrackingClient::Stats(uint64_t out[8]) {
  std::fill(out, out + 8, 0);
  const uint64_t session = session_.load();
  if (api_ && session != 0) api_->stats(session, out);
}

uint64_t PublishedSequence(const MemoryTrackingFastView* view) {
  if (!view) return 0;
  // The acquire load keeps the page generation reads that follow it from being moved ahead of it.
  return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(view->published_sequence)).load(std::memory_order_acquire);
}

TextureProof::~TextureProof() {
  if (client && handle != 0) client->Unwatch(handle);
}

// ---- Proof tests ----

FastAnswer TextureRangesUnchanged(const MemoryTrackingFastView* view, const TextureProof& proof) {
  // Page generations are compared only while the published sequence is the one stored with the
  // fast records. A stored sequence of 0 means there is nothing to compare, and a different count
  // of records and ranges could not be paired up.
  if (!view || proof.fast.published_sequence == 0 || PublishedSequence(view) != proof.fast.published_sequence ||
      proof.fast.records.size() != proof.ranges.size()) {
    return FastAnswer::kUnavailable;
  }
  for (size_t i = 0; i < proof.ranges.size(); ++i) {
    uint64_t newest = 0;
    if (!NewestPublishedGeneration(view, proof.ranges[i].physical, proof.ranges[i].size, newest)) {
      return FastAnswer::kUnavailable;
    }
    // Any difference counts, not just a higher number. With page generations 3, 7 and 5 the newest
    // is 7, so a stored 7 holds and a stored 6 means changed.
    if (newest != proof.fast.records[i].generation) return FastAnswer::kChanged;
  }
  return FastAnswer::kUnchanged;
}

bool NewestPublishedGeneration(const MemoryTrackingFastView* view, uint32_t physical, uint32_t size,
                               uint64_t& newest) {
  // Last 4 KiB page touched, computed in 64 bits so the end cannot wrap at 4 GiB. Physical 0x1FFF
  // with size 2 covers pages 1 and 2. For size 0 the value is meaningless, and the next line
  // rejects it.
  const uint64_t last = (uint64_t(physical) + size - 1) >> 12;
  if (!view || size == 0 || last >= view->page_count) return false;
  newest = 0;
  for (uint64_t page = physical >> 12; page <= last; ++page) {
    // Relaxed is enough here because TextureRangesUnchanged has already done the acquire load of
    // the sequence.
    newest = std::max(newest, std::atomic_ref<uint64_t>(const_cast<uint64_t&>(view->page_generations[page]))
                                  .load(std::memory_order_relaxed));
  }
  return true;
}

bool TextureFastProofSwitch() {
  // The environment is read once, on the first call. Unset, empty or any text not starting with 0
  // means on.
  static const bool on = [] {
    const char* text = std::getenv("KX_NATIVE_TEXTURE_FAST_PROOF");
    return !text || !*text || text[0] != '0';
  }();
  return on;
}

bool SkipUnpublishedTextureQuerySwitch() {
  static const bool on = SwitchTextIsOn(std::getenv("KX_NATIVE_SKIP_UNPUBLISHED_TEXTURE_QUERY"));
  return on;
}

// True means the stored records still hold. False covers both "changed" and "not known", so the
// caller cannot tell them apart.
bool ProofFastTest(TextureProof* proof, uint64_t proof_sequence, bool fast_proof, bool skip_unpublished,
                   TextureTrackingCounters& counters) {
  if (!proof || !proof->client || proof->fast.sequence == 0 || proof->fast.sequence != proof_sequence ||
      proof->fast.records.empty()) {
    return false;
  }
  for (const TrackingRecord& record : proof->fast.records) {
    // An invalid stored record can never compare equal, so neither the view nor a query is worth
    // trying.
    if (!TrackingRecordValid(record)) return false;
  }
  if (fast_proof) {
    switch (TextureRangesUnchanged(proof->client->fast_view(), *proof)) {
      case FastAnswer::kUnchanged:
        ++counters.fast_reuses;
        return true;
      case FastAnswer::kChanged:
        // A definite change ends the test here; only kUnavailable goes on to the query.
        return false;
      case FastAnswer::kUnavailable:
        break;
    }
  }
  // Reached when the view had no answer or fast_proof is off. The costly query is then given up
  // and the proof counts as not held.
  if (skip_unpublished) {
    ++counters.unpublished_queries_skipped;
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<TrackingRecord> records(proof->fast.records.size());
  const bool same = proof->client->Query(proof->fast.handle, records) && CaptureRangesEqual(records, proof->fast.records);
  counters.query_ns += uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  return same;
}

void CheckTextureProof(TextureProof* proof, uint64_t hash, uint64_t range_bytes, uint32_t guest_base,
                       TextureTrackingCounters& counters) {
  if (!proof) {
    ++counters.unknown_checks;
    return;
  }
  proof->client->Query(proof->handle, proof->current_records);
  bool unknown = false, invalidated = false, active = false;
  for (const TrackingRecord& record : proof->current_records) {
    unknown = unknown || record.state == ziv::memory::kTrackingUnknown;
    invalidated = invalidated || record.state == ziv::memory::kTrackingInvalidated;
    active = active || record.active != 0;
  }
  // The flags are bools, so a check adds at most one to each counter however many records are
  // affected.
  counters.unknown_checks += unknown;
  counters.invalidated_checks += invalidated;
  counters.active_checks += active;
  const bool has_baseline = proof->baseline.sequence != 0;
  const bool records_hold = CaptureRangesEqual(proof->baseline.records, proof->current_records);
  // The bytes are the same but the tracking could not show it: a reuse that was lost, not an
  // error.
  if (has_baseline && proof->baseline.hash == hash && !records_hold) ++counters.unchanged_lost_checks;
  // Bytes are eligible only if the current records match both the baseline's own records and
  // baseline_records.
  if (CaptureRangesEqual(proof->baseline_records, proof->current_records) && records_hold) {
    counters.eligible_bytes += range_bytes;
  } else {
    ++counters.uncovered_checks;
  }
  // The tracking said "unchanged" for bytes that changed: this allocation cannot be trusted again.
  if (has_baseline && proof->baseline.sequence == proof->sequence && hash != proof->baseline.hash && records_hold &&
      CaptureRangesEqual(proof->baseline.records, proof->baseline_records)) {
    // After this both stored record lists are empty, so ProofFastTest and the comparisons above
    // fail until new ones are stored.
    proof->client->Invalidate(proof->handle);
    proof->baseline = {};
    proof->fast = {};
    ++counters.mismatches;
    ZIV_WARN(ziv::log::core(), "native texture tracking: coverage mismatch base={:08X}; allocation disqualified",
             guest_base);
  }
}

// Null, empty or larger than physical memory returns false and leaves out untouched.
bool HashGuestRange(const uint8_t* bytes, uint64_t size, uint64_t seed, TextureHashFunction hash, uint64_t& out) {
  if (!bytes || size == 0 || size > ziv::memory::Memory::kPhysicalSize) return false;
  out = hash(bytes, size_t(size), seed);
  return true;
}

// ---- Snapshots ----

TextureSnapshot::TextureSnapshot(std::shared_ptr<D3DTextureSnapshotBudget> budget, uint64_t charge,
                                 std::vector<uint8_t> bytes, std::vector<DecodedLevel> records)
    : budget_(std::move(budget)), charge_(charge), bytes_(std::move(bytes)), records_(std::move(records)) {
  // The parameter has been moved from by now, so the charge has to go through the member.
  budget_->used += charge_;
}

// The min keeps the unsigned total from wrapping below zero.
TextureSnapshot::~TextureSnapshot() { budget_->used -= std::min(charge_, budget_->used); }

std::unique_ptr<TextureSnapshot> MakeTextureSnapshot(const std::shared_ptr<D3DTextureSnapshotBudget>& budget,
                                                     std::span<const uint8_t> bytes,
                                                     std::span<const DecodedLevel> records) {
  if (!budget || bytes.empty() || bytes.size() > kSnapshotMax || records.empty()) return nullptr;
  // Payload plus a fixed overhead: 4096 bytes with 2 records cost 4096 + 48 + 72 = 4216. The
  // constructor adds this charge to the budget and the destructor takes it back.
  const uint64_t charge = uint64_t(bytes.size()) + 24 * uint64_t(records.size()) + 72;
  // A budget already over its limit gives 0 free instead of a huge wrapped number.
  const uint64_t free = budget->limit > budget->used ? budget->limit - budget->used : 0;
  if (charge > kSnapshotMax || charge > free) return nullptr;
  // Each level must be non-empty and end inside the bytes: offset 256 with 4 rows of 64 ends at
  // 512, so at least 512 bytes are needed. One bad level rejects the whole snapshot before
  // anything is charged.
  for (const DecodedLevel& record : records) {
    if (record.width == 0 || record.height == 0 || record.row_pitch == 0 || record.row_count == 0 ||
        record.offset + uint64_t(record.row_pitch) * record.row_count > bytes.size()) {
      return nullptr;
    }
  }
  return std::make_unique<TextureSnapshot>(budget, charge, std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                           std::vector<DecodedLevel>(records.begin(), records.end()));
}

std::string FormatTextureTrackingReport(uint64_t frame, const TextureTrackingCounters& c, const uint64_t stats[8]) {
  // The arguments are matched to the labels by position, and the stats are not in index order:
  // watches takes stats[7], ahead of stats[0].
  return fmt::format(
      "native texture tracking: frame={} checks={} bytes={} eligible_bytes={} candidates={} uncovered_checks={} "
      "mismatches={} watches={} guest_faults={} physical_faults={} io_begin={} io_end={} protection_failures={} "
      "coverage_losses={} skipped_checks={} skipped_bytes={} query_ns={} unknown_checks={} invalidated_checks={} "
      "active_checks={} unchanged_lost_checks={} fast_reuses={} unpublished_queries_skipped={}",
      frame, c.checks, c.bytes, c.eligible_bytes, c.candidates, c.uncovered_checks, c.mismatches, stats[7], stats[0],
      stats[1], stats[2], stats[3], stats[5], stats[6], c.skipped_checks, c.skipped_bytes, c.query_ns,
      c.unknown_checks, c.invalidated_checks, c.active_checks, c.unchanged_lost_checks, c.fast_reuses,
      c.unpublished_queries_skipped);
}

}  // namespace aerolith::native
