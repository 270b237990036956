// Texture write tracking beyond the page watch: the client of the runtime's memory-tracking service (looked up by
// name in the loaded runtime), the proofs built on it that let an unchanged texture skip its content check, the
// snapshots of decoded textures kept for partial updates, and the periodic tracking report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "memory/memory_tracking.h"
#include "native_renderer/capture/decoded_texture.h"
#include "native_renderer/capture/texture_capture.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

using ziv::memory::TrackedRange;
using ziv::memory::TrackingRecord;

// Valid: state 1, both identities set, no write in flight.
bool TrackingRecordValid(const TrackingRecord& record);
// Both valid with equal identities and generation.
bool TrackingRecordsEqual(const TrackingRecord& a, const TrackingRecord& b);
// Both non-empty, of one length and equal record by record.
bool CaptureRangesEqual(std::span<const TrackingRecord> a, std::span<const TrackingRecord> b);

class MemoryTrackingClient {
 public:
  // Finds an export of the loaded runtime by name (null when absent).
  using ExportLookup = void* (*)(const char* name);
  static void* RuntimeExport(const char* name);

  MemoryTrackingClient() = default;
  ~MemoryTrackingClient() { Close(); }
  MemoryTrackingClient(const MemoryTrackingClient&) = delete;
  MemoryTrackingClient& operator=(const MemoryTrackingClient&) = delete;

  // True when a session is (already) open. A missing export or a table that is not version 1, shorter than 72
  // bytes or without the four capabilities leaves status 1.
  bool Open(ziv::memory::Memory* memory, ExportLookup lookup = &RuntimeExport);
  void Close();
  // The watch of the ranges, 0 when none was made.
  uint64_t Watch(std::span<const TrackedRange> ranges);
  void Unwatch(uint64_t handle);
  // One record per watched range; false (records zeroed, unless there are more than 2^32 - 1) when not answered.
  bool Query(uint64_t handle, std::span<TrackingRecord> records);
  void Invalidate(uint64_t handle);
  void Stats(uint64_t out[8]);

  bool is_open() const { return session_.load() != 0; }
  uint32_t status() const { return status_.load(); }
  // The published page generations, null without them.
  const ziv::memory::MemoryTrackingFastView* fast_view() const { return view_; }

 private:
  const ziv::memory::MemoryTrackingApi* api_ = nullptr;
  const ziv::memory::MemoryTrackingFastView* view_ = nullptr;
  std::atomic<uint64_t> session_{0};
  std::atomic<uint32_t> status_{1};
};

// The published sequence of the fast view, 0 without one.
uint64_t PublishedSequence(const ziv::memory::MemoryTrackingFastView* view);

// Evidence that a texture's guest memory stayed as it was captured. The destructor ends its watch.
struct TextureProof {
  MemoryTrackingClient* client = nullptr;
  uint64_t handle = 0;
  uint64_t sequence = 0;
  struct Baseline {
    uint64_t sequence = 0;  // 0: none
    uint64_t hash = 0;
    std::vector<TrackingRecord> records;
  } baseline;
  struct FastRecord {
    uint64_t handle = 0;
    std::vector<TrackingRecord> records;
    uint64_t sequence = 0;  // 0: none
    uint64_t published_sequence = 0;
  } fast;
  std::vector<TrackedRange> ranges;
  uint64_t published_sequence = 0;
  std::vector<TrackingRecord> baseline_records, current_records;

  TextureProof() = default;
  TextureProof(const TextureProof&) = delete;
  TextureProof& operator=(const TextureProof&) = delete;
  ~TextureProof();
};

// What the fast view says of ranges since their fast record: unchanged, changed, or nothing (published data no
// longer covers them).
enum class FastAnswer { kUnchanged, kChanged, kUnavailable };
FastAnswer TextureRangesUnchanged(const ziv::memory::MemoryTrackingFastView* view, const TextureProof& proof);
// The newest published generation over the pages of [physical, + size): false when the view does not cover them.
bool NewestPublishedGeneration(const ziv::memory::MemoryTrackingFastView* view, uint32_t physical, uint32_t size,
                               uint64_t& newest);

struct TextureTrackingCounters {
  uint64_t checks = 0, bytes = 0, eligible_bytes = 0, candidates = 0, uncovered_checks = 0, mismatches = 0;
  uint64_t skipped_checks = 0, skipped_bytes = 0, query_ns = 0, unknown_checks = 0, invalidated_checks = 0;
  uint64_t active_checks = 0, unchanged_lost_checks = 0, fast_reuses = 0, unpublished_queries_skipped = 0;
  uint64_t proof_sequence = 0;
  uint64_t last_session_attempt = UINT64_MAX;
  uint64_t last_report = UINT64_MAX;
};

// The proof fast test: the proof's fast record belongs to `proof_sequence` and holds only valid records, and the
// ranges are unchanged since, by the published generations (with `fast_proof`) or else a fresh query. With
// `skip_unpublished`, a test the published view cannot answer is false without a query.
bool ProofFastTest(TextureProof* proof, uint64_t proof_sequence, bool fast_proof, bool skip_unpublished,
                   TextureTrackingCounters& counters);

// KX_NATIVE_TEXTURE_FAST_PROOF (on unless it starts with "0") and KX_NATIVE_SKIP_UNPUBLISHED_TEXTURE_QUERY (set,
// not empty and not starting with "0"), read once.
bool TextureFastProofSwitch();
bool SkipUnpublishedTextureQuerySwitch();

// After a content check of a texture with a proof: the counters, and the proof disqualified when it claimed
// "unchanged" for content that changed (a warning with the guest base).
void CheckTextureProof(TextureProof* proof, uint64_t hash, uint64_t range_bytes, uint32_t guest_base,
                       TextureTrackingCounters& counters);

// The chained hash of [bytes, + size): false for no bytes, an empty span or one of more than 512 MiB.
bool HashGuestRange(const uint8_t* bytes, uint64_t size, uint64_t seed, TextureHashFunction hash, uint64_t& out);

struct D3DTextureSnapshotBudget {
  uint64_t used = 0;
  uint64_t limit = 0x4000000;
};

// A copy of a decoded texture's bytes and layout, charged to a budget until it is dropped.
class TextureSnapshot {
 public:
  TextureSnapshot(std::shared_ptr<D3DTextureSnapshotBudget> budget, uint64_t charge, std::vector<uint8_t> bytes,
                  std::vector<DecodedLevel> records);
  ~TextureSnapshot();
  TextureSnapshot(const TextureSnapshot&) = delete;
  TextureSnapshot& operator=(const TextureSnapshot&) = delete;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<DecodedLevel>& records() const { return records_; }
  uint64_t charge() const { return charge_; }

 private:
  std::shared_ptr<D3DTextureSnapshotBudget> budget_;
  uint64_t charge_;
  std::vector<uint8_t> bytes_;
  std::vector<DecodedLevel> records_;
};

// Null for no bytes, more than 8 MiB (with 24 bytes a record and 72 more), more than the budget has free, no
// records, or a record that is empty or leaves the bytes.
std::unique_ptr<TextureSnapshot> MakeTextureSnapshot(const std::shared_ptr<D3DTextureSnapshotBudget>& budget,
                                                     std::span<const uint8_t> bytes,
                                                     std::span<const DecodedLevel> records);

// The report line, with the service's statistics (eight words).
std::string FormatTextureTrackingReport(uint64_t frame, const TextureTrackingCounters& counters,
                                        const uint64_t stats[8]);

}  // namespace aerolith::native
