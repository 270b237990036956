// Texture write tracking on the runtime's own memory-tracking service, found by name as the renderer finds it: guest
// writes to watched memory move the records and the published page generations (every write, not only the first
// after a watch), a table the client cannot use is refused, the mismatch check disqualifies a proof that claimed
// "unchanged" wrongly, and the snapshot budget's limits.
#include "native_renderer/capture/texture_tracking.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_lines.h"
#include "base/memory.h"

namespace {

namespace native = aerolith::native;
using native::FastAnswer;
using native::MemoryTrackingClient;
using native::TrackingRecord;

// Drives the tracking client against real guest memory: a range is watched, bytes are stored
// through the guest window, and the records queried before and after are compared. Memory must be
// initialised before the client opens, and a handle from Watch must exist before anything can be
// queried. A texture proof adds its own saved records and hash, which are tested against the
// published generations or a fresh query. The last tests need no client and pin the size, budget
// and input limits of snapshots and range hashing.
constexpr uint32_t kTexture = 0x00400000;

class TextureTrackingTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an unopened
  // client.
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(client.Open(&memory)) << "status " << client.status();
  }
  // A guest store through the 0xA0000000 window, as translated code makes it.
  void GuestWrite(uint32_t physical, uint8_t value) { memory.TranslateVirtual(0xA0000000u + physical)[0] = value; }
  // The count must equal the number of ranges watched under the handle. A failed query is reported
  // but does not stop the test, and the records then come back zeroed.
  std::vector<TrackingRecord> Query(uint64_t handle, size_t count) {
    std::vector<TrackingRecord> records(count);
    EXPECT_TRUE(client.Query(handle, records));
    return records;
  }

  // Declared before the client, which is given its address, so that it is destroyed after the
  // client.
  ziv::memory::Memory memory;
  MemoryTrackingClient client;
};

TEST_F(TextureTrackingTest, EveryGuestWriteToAWatchedRangeMovesItsRecordAndOnlyItsRecord) {
  ASSERT_NE(client.fast_view(), nullptr);
  // The first range ends at 0x00402FFF and the second starts at 0x00410000, so a store into one
  // cannot touch the other.
  const native::TrackedRange ranges[] = {{kTexture, 0x3000}, {kTexture + 0x10000, 0x1000}};
  const uint64_t handle = client.Watch(ranges);
  ASSERT_NE(handle, 0u);
  const auto baseline = Query(handle, 2);
  for (const TrackingRecord& record : baseline) EXPECT_TRUE(native::TrackingRecordValid(record));
  EXPECT_TRUE(native::CaptureRangesEqual(baseline, Query(handle, 2))) << "nothing written: the records hold";

  auto previous = baseline;
  // No new watch is made between the stores, and each record is compared with the one just before
  // it. A tracker that noticed only the first store would fail at write 1.
  for (int write = 0; write < 3; ++write) {
    GuestWrite(kTexture + 0x1800 + write, uint8_t(write + 1));
    const auto now = Query(handle, 2);
    EXPECT_FALSE(native::TrackingRecordsEqual(now[0], previous[0])) << "write " << write << " moved range 0";
    EXPECT_TRUE(native::TrackingRecordsEqual(now[1], previous[1])) << "range 1 was not written";
    previous = now;
  }
  // The third store put 3 at offset 0x1802. Reading it through the physical view shows that both
  // views reach the same byte.
  EXPECT_EQ(memory.TranslatePhysical(kTexture + 0x1802)[0], 3) << "the writes landed";

  // The published generations say the same without a query.
  native::TextureProof proof;
  proof.client = &client;
  proof.ranges.assign(std::begin(ranges), std::end(ranges));
  // The 1 identifies the proof this fast record belongs to; ProofFastTest below must be given the
  // same number.
  proof.fast = {handle, previous, 1, native::PublishedSequence(client.fast_view())};
  EXPECT_EQ(native::TextureRangesUnchanged(client.fast_view(), proof), FastAnswer::kUnchanged);
  // Offset 4 of range 1. One changed range is enough to make the whole proof changed.
  GuestWrite(kTexture + 0x10004, 9);
  EXPECT_EQ(native::TextureRangesUnchanged(client.fast_view(), proof), FastAnswer::kChanged);

  native::TextureTrackingCounters counters;
  EXPECT_FALSE(native::ProofFastTest(&proof, 1, true, false, counters)) << "written since the fast record";
  // Fresh records alone make the fast test pass again; the published sequence saved with them is
  // not replaced here.
  proof.fast.records = Query(handle, 2);
  EXPECT_TRUE(native::ProofFastTest(&proof, 1, true, false, counters));
  EXPECT_EQ(counters.fast_reuses, 1u);
  EXPECT_FALSE(native::ProofFastTest(&proof, 2, true, false, counters)) << "a record of another proof";

  // An invalidated watch is no longer covered by the published data, and its records say so.
  client.Invalidate(handle);
  EXPECT_EQ(native::TextureRangesUnchanged(client.fast_view(), proof), FastAnswer::kUnavailable);
  // The last argument is true here and false in the calls above. With it, a watch missing from the
  // published data is counted as a skipped query.
  EXPECT_FALSE(native::ProofFastTest(&proof, 1, true, true, counters));
  EXPECT_EQ(counters.unpublished_queries_skipped, 1u);
  // Invalidating keeps the handle usable: the query still succeeds and the state tells what
  // happened. After Unwatch the query itself fails.
  EXPECT_EQ(Query(handle, 2)[0].state, ziv::memory::kTrackingInvalidated);
  proof.handle = handle;  // its destructor ends the watch

  uint64_t stats[8];
  client.Stats(stats);
  // Three stores in the loop and one into range 1 make four.
  EXPECT_GE(stats[0], 4u) << "guest write faults";
  EXPECT_EQ(stats[7], 1u) << "one watch";
}

TEST_F(TextureTrackingTest, ARangeOutsidePhysicalMemoryIsUnknownAndAQueryOfTheWrongSizeFails) {
  // Ends at 0x20001000, past the 512 MiB limit at 0x20000000. Its first 0x1000 bytes lie inside,
  // yet the single record for the range is unknown as a whole.
  const native::TrackedRange ranges[] = {{0x1FFFF000, 0x2000}};
  const uint64_t handle = client.Watch(ranges);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Query(handle, 1)[0].state, ziv::memory::kTrackingUnknown);
  // Nonzero fields make the zeroing visible. Two records are one too many for this watch.
  std::vector<TrackingRecord> two(2, TrackingRecord{1, 1, 1, 0, 1});
  EXPECT_FALSE(client.Query(handle, two));
  EXPECT_EQ(two[0].identity_a, 0u) << "a failed query zeroes the records";
  client.Unwatch(handle);
  // One record is the right size, so only the ended watch can cause this failure.
  EXPECT_FALSE(client.Query(handle, std::span(two).first(1))) << "unwatched";
}

// The lookup is a plain function pointer and can carry no state, so the table to hand out is
// passed through this global, set before each Open.
const ziv::memory::MemoryTrackingApi* g_table = nullptr;
void* TableLookup(const char* name) {
  if (std::strcmp(name, "ZivGetMemoryTrackingApi") != 0) return nullptr;
  // The unary plus turns the lambda into a function pointer, which the cast to void* needs.
  return reinterpret_cast<void*>(+[](uint32_t, uint32_t) { return g_table; });
}

TEST(MemoryTrackingClient, ATableItCannotUseIsRefused) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const auto* real = ZivGetMemoryTrackingApi(1, 72);
  ASSERT_NE(real, nullptr);
  // Each copy differs from the working table in one field, so a refusal can only come from that
  // field.
  ziv::memory::MemoryTrackingApi version2 = *real, short_table = *real, no_capability = *real;
  version2.version = 2;
  short_table.size = 64;
  no_capability.capabilities = 0x7;
  // With the null entry the function is found but returns no table; the client named missing
  // covers the function not being found at all.
  const ziv::memory::MemoryTrackingApi* tables[] = {&version2, &short_table, &no_capability, nullptr};
  for (const auto* table : tables) {
    g_table = table;
    MemoryTrackingClient client;
    EXPECT_FALSE(client.Open(&memory, &TableLookup));
    EXPECT_EQ(client.status(), 1u);
    // Zero is the handle that means no watch, so a client that failed to open can still be called.
    EXPECT_EQ(client.Watch(std::vector<native::TrackedRange>{{0, 16}}), 0u);
  }
  MemoryTrackingClient missing;
  EXPECT_FALSE(missing.Open(&memory, [](const char*) -> void* { return nullptr; }));
  g_table = real;
  MemoryTrackingClient client;
  EXPECT_TRUE(client.Open(&memory, &TableLookup));
  EXPECT_EQ(client.fast_view(), nullptr) << "the lookup has no fast view: queries only";
}

TEST_F(TextureTrackingTest, AProofThatClaimedUnchangedForChangedBytesIsDisqualified) {
  ziv::graphics::test::LogLines log;
  const native::TrackedRange ranges[] = {{kTexture, 0x1000}};
  native::TextureProof proof;
  proof.client = &client;
  proof.ranges.assign(std::begin(ranges), std::end(ranges));
  proof.handle = client.Watch(ranges);
  proof.sequence = 5;
  proof.baseline_records = Query(proof.handle, 1);
  proof.current_records.resize(1);
  // Sequence, content hash and records of the last accepted state; the sequence matches the
  // proof's own 5.
  proof.baseline = {5, 0x1234, proof.baseline_records};
  native::TextureTrackingCounters counters;

  native::CheckTextureProof(&proof, 0x1234, 0x1000, kTexture, counters);
  EXPECT_EQ(counters.eligible_bytes, 0x1000u);
  EXPECT_EQ(counters.mismatches, 0u);

  // The content hash moved while the tracking saw no write (the bytes were changed behind its back).
  native::CheckTextureProof(&proof, 0x9999, 0x1000, kTexture, counters);
  EXPECT_EQ(counters.mismatches, 1u);
  // Sequence 0 marks the baseline as gone, so the next differing hash cannot be counted as a
  // second mismatch.
  EXPECT_EQ(proof.baseline.sequence, 0u);
  EXPECT_EQ(Query(proof.handle, 1)[0].state, ziv::memory::kTrackingInvalidated);
  EXPECT_TRUE(log.Contains("native texture tracking: coverage mismatch base=00400000; allocation disqualified"));

  GuestWrite(kTexture, 1);
  native::CheckTextureProof(&proof, 0x9999, 0x1000, kTexture, counters);
  EXPECT_EQ(counters.invalidated_checks, 1u) << "the check after the disqualification";
  EXPECT_EQ(counters.mismatches, 1u) << "no baseline left to contradict";
  native::CheckTextureProof(nullptr, 0, 0, 0, counters);
  EXPECT_EQ(counters.unknown_checks, 1u);
}

TEST(TextureSnapshot, TheBudgetAndTheSizeLimitRefuseAndADroppedSnapshotGivesItsChargeBack) {
  auto budget = std::make_shared<native::D3DTextureSnapshotBudget>();
  // A one-level snapshot is charged 96 bytes beyond its content, so this size comes to 0x800001.
  // Dropping one byte gives exactly 0x800000, which is accepted.
  std::vector<uint8_t> bytes(0x800000 - 96 + 1, 7);
  const native::DecodedLevel one{16, 16, 64, 16, 0};
  EXPECT_EQ(native::MakeTextureSnapshot(budget, bytes, {&one, 1}), nullptr) << "one byte over 8 MiB with its charge";
  bytes.pop_back();
  auto snapshot = native::MakeTextureSnapshot(budget, bytes, {&one, 1});
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(budget->used, 0x800000u);
  EXPECT_EQ(snapshot->bytes(), bytes);

  const struct {
    const char* name;
    native::DecodedLevel record;
  } refused[] = {{"zero width", {0, 16, 64, 16, 0}},
                 {"zero rows", {16, 16, 64, 0, 0}},
                 {"leaves the bytes", {16, 16, 64, 16, 0x800000 - 96 - 64 * 16 + 1}}};
  for (const auto& c : refused) {
    EXPECT_EQ(native::MakeTextureSnapshot(budget, bytes, {&c.record, 1}), nullptr) << c.name;
  }
  // The live snapshot holds 0x800000, which leaves 100 bytes free, too few for the 1024 asked
  // below.
  budget->limit = 0x800000 + 100;
  EXPECT_EQ(native::MakeTextureSnapshot(budget, std::vector<uint8_t>(64, 1), {&one, 0}), nullptr) << "no records";
  EXPECT_EQ(native::MakeTextureSnapshot(budget, std::vector<uint8_t>(1024, 1), {&one, 1}), nullptr)
      << "more than the budget has free";
  snapshot.reset();
  EXPECT_EQ(budget->used, 0u);
  // The same request that was refused above fits once the first snapshot's charge is returned.
  EXPECT_NE(native::MakeTextureSnapshot(budget, std::vector<uint8_t>(1024, 1), {&one, 1}), nullptr);
}

TEST(HashGuestRange, RefusesWhatItCannotHash) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // A marker value: refused calls must leave the output untouched.
  uint64_t out = 77;
  const auto hash = native::TextureHash();
  EXPECT_FALSE(native::HashGuestRange(nullptr, 4, 0, hash, out));
  EXPECT_FALSE(native::HashGuestRange(bytes, 0, 0, hash, out));
  // One byte over 512 MiB. The array holds four bytes, so the refusal has to come before any read.
  EXPECT_FALSE(native::HashGuestRange(bytes, 0x20000001ull, 0, hash, out));
  EXPECT_EQ(out, 77u);
  ASSERT_TRUE(native::HashGuestRange(bytes, 4, 5, hash, out));
  EXPECT_EQ(out, hash(bytes, 4, 5));
}

}  // namespace
