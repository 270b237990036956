// Reading back captured guest bytes: which range answers a request (newest writer wins, a conflicting newer overlap
// empties the search, the end of the address space), the two ways of building a command's memory and their
// refusals, the thread's capture view, and indices loaded from captured bytes.
#include "native_renderer/capture/captured_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native_renderer/replay/replay_target.h"

namespace {

using namespace aerolith::graphics::guest;

// A batch whose bytes are 0, 1, 2, ... and whose ranges are given, with one command over `command` of them.
struct Fixture {
  // Held by shared_ptr because ShareCommandMemory takes the owning pointer, while
  // SnapshotCommandMemory gets the dereferenced batch.
  std::shared_ptr<WorkBatch> batch = std::make_shared<WorkBatch>();
  WorkCmd cmd;
  // Byte i holds the value i, so with the 16 or 32 bytes used here a byte read back names its own
  // offset in the batch. The command's window starts at 0 and spans its whole list; tests that
  // need a bad window change range_count afterwards.
  Fixture(size_t bytes, std::vector<CapturedRange> command, std::vector<CapturedRange> batch_ranges = {}) {
    for (size_t i = 0; i < bytes; ++i) batch->bytes.push_back(uint8_t(i));
    batch->command_ranges = std::move(command);
    batch->batch_ranges = std::move(batch_ranges);
    cmd.first_range = 0;
    cmd.range_count = uint32_t(batch->command_ranges.size());
  }
};

// Where a lookup's bytes start in the fixture's byte vector (-1: empty, -2: Read throws).
int64_t At(std::span<const uint8_t> bytes, std::span<const uint8_t> hit) {
  // The subtraction is meaningful only when the hit points into the same vector, so this works for
  // memory that shares the batch and not for a snapshot, which has its own copy.
  return hit.empty() ? -1 : hit.data() - bytes.data();
}

// Find and Read differ when a newer range overlaps the request with other bytes. In the second
// case the request is 0x1004 to 0x100B: the older range holds it at offset 4, but the newer one
// gives bytes 16 to 19 for 0x1008 to 0x100B where the older gives 8 to 11. Find then returns
// nothing, while Read still returns offset 4. In the third case the newer range points at the same
// bytes 8 to 11, so both return 4.
TEST(CapturedMemory, TheNewestConsistentRangeAnswersEveryLookup) {
  const struct Case {
    const char* name;
    std::vector<CapturedRange> command, batch;
    uint32_t address, length;
    // The value -2 can occur only for read: Find reports a miss as an empty span, Read by
    // throwing. A request of length 0 is empty for both and does not throw.
    int64_t find, read;  // offsets into the batch bytes, -1 empty, -2 throws
  } cases[] = {
      {"two captures of the same bytes: the newer wins", {{0x1000, 8, 0}, {0x1000, 8, 8}}, {}, 0x1002, 4, 10, 10},
      {"held by an older range, a newer one overlaps with other bytes",
       {{0x1000, 16, 0}, {0x1008, 16, 16}}, {}, 0x1004, 8, -1, 4},
      {"held by an older range, a newer one overlaps with equal bytes",
       {{0x1000, 16, 0}, {0x1008, 8, 8}}, {}, 0x1004, 8, 4, 4},
      {"a newer range past the request does not matter", {{0x1000, 16, 0}, {0x1010, 8, 16}}, {}, 0x1004, 8, 4, 4},
      {"only in the batch ranges, partly overlapping the command's",
       {{0x2000, 4, 0}}, {{0x1FFC, 16, 16}}, 0x1FFC, 8, -1, 16},
      {"only in the batch ranges", {{0x3000, 4, 0}}, {{0x2000, 16, 16}}, 0x2004, 4, 20, 20},
      {"the command's ranges before the batch's", {{0x2000, 8, 0}}, {{0x2000, 8, 16}}, 0x2000, 4, 0, 0},
      {"length 0", {{0x1000, 8, 0}}, {}, 0x1000, 0, -1, -1},
      {"end exactly 2^32", {{0xFFFFFFF0u, 16, 0}}, {}, 0xFFFFFFF8u, 8, 8, 8},
      {"one byte past 2^32", {{0xFFFFFFF0u, 16, 0}}, {}, 0xFFFFFFF8u, 9, -1, -2},
      {"nothing captured there", {{0x1000, 8, 0}}, {}, 0x1008, 1, -1, -2},
      {"straddling two ranges", {{0x1000, 8, 0}, {0x1008, 8, 8}}, {}, 0x1006, 4, -1, -2},
  };
  // The straddling case has its bytes side by side in the batch, yet it misses: one range has to
  // hold the whole request, and neighbouring ranges are not joined.
  for (const Case& c : cases) {
    Fixture f(32, c.command, c.batch);
    // Both builders must give the same answers, although one copies the bytes and the other refers
    // to the batch.
    for (bool shared : {false, true}) {
      CapturedMemory memory;
      std::string error;
      ASSERT_TRUE(shared ? ShareCommandMemory(f.batch, f.cmd, memory, error)
                         : SnapshotCommandMemory(*f.batch, f.cmd, memory, error))
          << c.name << ": " << error;
      // Offsets in the snapshot differ from the batch's: compare the bytes' values (= batch offsets).
      auto offset = [&](std::span<const uint8_t> hit) -> int64_t { return hit.empty() ? -1 : int64_t(hit[0]); };
      EXPECT_EQ(offset(memory.Find(c.address, c.length)), c.find) << c.name << (shared ? " (shared)" : "");
      // Stays -2 if Read throws before the assignment, which is how a throw is told from an empty
      // result.
      int64_t read = -2;
      try {
        read = offset(memory.Read(c.address, c.length));
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Guest bytes absent from captured command");
      }
      EXPECT_EQ(read, c.read) << c.name << (shared ? " (shared)" : "");
      if (shared) {
        // Here the pointer itself is compared, not the value it points at: a shared memory must
        // hand out spans inside the batch's own vector, without copying.
        EXPECT_EQ(At(f.batch->bytes, memory.Find(c.address, c.length)), c.find < 0 ? -1 : c.find) << c.name;
        EXPECT_EQ(memory.batch_ranges().size(), c.batch.size());
      }
    }
  }
}

// Unlike the builders, this function takes ranges that nobody has checked, so it has to test the
// bounds itself. All bytes are 7, so no result here can be empty because of differing values; only
// the bounds can cause it.
TEST(FindCapturedRange, ARangePastItsBytesOrAConflictingNewerOneGivesNothing) {
  const std::vector<uint8_t> bytes(16, 7);
  // The range claims bytes 12 to 19 of 16. A request at 0x1000 needs 12 to 15 and is answered; one
  // at 0x1004 needs 16 to 19 and is not.
  const std::vector<CapturedRange> past = {{0x1000, 8, 12}};
  EXPECT_FALSE(FindCapturedRange(past, bytes, 0x1000, 4).empty()) << "the part inside the bytes";
  EXPECT_TRUE(FindCapturedRange(past, bytes, 0x1004, 4).empty()) << "the candidate reaches past the bytes";
  // The older range holds the whole request within bounds, but the newer one would take its four
  // bytes from 14 to 17. An overlap that cannot be compared counts as a conflict.
  const std::vector<CapturedRange> newer_past = {{0x1000, 8, 0}, {0x1004, 4, 14}};
  EXPECT_TRUE(FindCapturedRange(newer_past, bytes, 0x1000, 8).empty()) << "the newer overlap reaches past them";
  // The newest holder would answer 0x1004 from byte 16, one past the end. The older range could
  // answer from byte 4, but falling back to it would return stale content.
  const std::vector<CapturedRange> holder_then_miss = {{0x1000, 8, 0}, {0x1000, 8, 12}};
  EXPECT_TRUE(FindCapturedRange(holder_then_miss, bytes, 0x1004, 4).empty())
      << "the newest holder is out of bounds: older ones are not asked";
  EXPECT_TRUE(FindCapturedRange({}, bytes, 0x1000, 4).empty());
}

// The address limit is 2^32 and the byte limit is the batch's size: 0xFFFFFFFE plus 4 ends at 2^32
// + 2, and offset 30 plus 4 ends at 34 of 32 bytes. The last case passes both tests range by
// range, but 4096 times 0x100000 is exactly 2^32, a total that no longer fits in 32 bits.
TEST(CapturedMemory, BuildersRefuseRangesOutsideTheBatchAndLeaveTheirOutputAlone) {
  const struct Case {
    const char* name;
    std::vector<CapturedRange> command, batch;
    uint32_t extra_count;  // added to the command's range count
    const char* error;
  } cases[] = {
      {"a window past the list", {{0x1000, 4, 0}}, {}, 1, "Command capture range exceeds batch"},
      {"a range past 2^32", {{0xFFFFFFFEu, 4, 0}}, {}, 0, "Captured memory range exceeds address or byte bounds"},
      {"a range past the bytes", {{0x1000, 4, 30}}, {}, 0, "Captured memory range exceeds address or byte bounds"},
      {"a batch range past the bytes", {}, {{0x1000, 40, 0}}, 0,
       "Captured memory range exceeds address or byte bounds"},
      {"lengths summing to 2^32: 4096 ranges of 1 MiB over the same bytes",
       std::vector<CapturedRange>(4096, {0, 0x100000, 0}), {}, 0,
       "Captured memory range exceeds address or byte bounds"},
  };
  // Supplies the valid memory that a failed build must leave in place; its range at 0x5000 starts
  // at byte 0.
  Fixture good(32, {{0x5000, 4, 0}});
  for (const Case& c : cases) {
    Fixture f(32, c.command, c.batch);
    f.cmd.range_count += c.extra_count;
    // Grows the batch to 1 MiB for the case of 4096 ranges, so that each range fits and the summed
    // length alone is refused. For the other cases the maximum is the present 32 bytes and nothing
    // changes.
    f.batch->bytes.resize(std::max<size_t>(f.batch->bytes.size(), c.command.empty() ? 0 : c.command[0].length), 0);
    for (bool shared : {false, true}) {
      CapturedMemory memory;
      std::string error;
      // Fill the output first: with an empty memory, a builder that cleared its output before
      // failing would go unnoticed.
      ASSERT_TRUE(SnapshotCommandMemory(*good.batch, good.cmd, memory, error));
      const bool built = shared ? ShareCommandMemory(f.batch, f.cmd, memory, error)
                                : SnapshotCommandMemory(*f.batch, f.cmd, memory, error);
      EXPECT_FALSE(built) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(memory.Read(0x5000, 4)[0], 0) << c.name << ": the earlier memory is kept";
    }
  }
  CapturedMemory memory;
  std::string error;
  // This memory was never built, so the checks below also cover the default state: Find is empty,
  // Read throws, and a Read of length 0 is still an empty span and not an error.
  EXPECT_FALSE(ShareCommandMemory(nullptr, good.cmd, memory, error));
  EXPECT_EQ(error, "Missing owned capture batch");
  EXPECT_TRUE(memory.bytes().empty());
  EXPECT_TRUE(memory.ranges().empty());
  EXPECT_TRUE(memory.Find(0x5000, 4).empty());
  EXPECT_THROW(memory.Read(0x5000, 4), std::out_of_range);
  EXPECT_TRUE(memory.Read(0x5000, 0).empty());
}

TEST(CapturedMemory, ASnapshotOutlivesItsBatchAndASharedMemoryKeepsItAlive) {
  // The fixture sits in a unique_ptr so that its own reference to the batch can be dropped in the
  // middle of the test.
  auto f = std::make_unique<Fixture>(16, std::vector<CapturedRange>{{0x1000, 4, 4}},
                                     std::vector<CapturedRange>{{0x2000, 4, 8}});
  CapturedMemory snapshot, shared;
  std::string error;
  ASSERT_TRUE(SnapshotCommandMemory(*f->batch, f->cmd, snapshot, error));
  ASSERT_TRUE(ShareCommandMemory(f->batch, f->cmd, shared, error));
  // A weak pointer watches the batch without adding an owner. After the reset below, the shared
  // memory is the one owner left.
  const std::weak_ptr<WorkBatch> alive = f->batch;
  f.reset();
  EXPECT_FALSE(alive.expired()) << "the shared memory holds the batch";
  EXPECT_EQ(snapshot.Read(0x1000, 4)[0], 4);
  EXPECT_EQ(snapshot.Read(0x2000, 4)[0], 8);
  EXPECT_EQ(snapshot.ranges().size(), 2u) << "batch ranges first, then the command's";
  EXPECT_EQ(snapshot.ranges()[0].guest_address, 0x2000u);
  EXPECT_EQ(shared.Read(0x2000, 4)[0], 8);
  // Assigning an empty memory releases that last reference, so the batch must be gone right after
  // it.
  shared = CapturedMemory();
  EXPECT_TRUE(alive.expired());
}

TEST(CaptureView, AReplayedCommandReadsItsCapturedWordsAndEverythingElseIsLive) {
  WorkBatch batch;
  // Byte i holds 0x10 + i, so the word at offset 8 reads 0x18191A1B in big-endian order.
  for (uint32_t i = 0; i < 48; ++i) batch.bytes.push_back(uint8_t(0x10 + i));
  batch.command_ranges = {{0x1000, 8, 0}, {0x2000, 34, 8}, {0x2004, 4, 12}};  // the second: two bytes at 0x2020
  batch.batch_ranges = {{0x2020, 4, 16}, {0x3000, 4, 20}, {0x4000, 8, 44}};   // the last points past the bytes
  WorkCmd cmd;
  // The window skips the range at 0x1000, which belongs to another command. A lookup there must go
  // to live memory although the batch has bytes for it.
  cmd.first_range = 1;
  cmd.range_count = 2;
  // Large enough for every address in the cases. The fill value plays no part, since the test
  // compares pointers.
  std::vector<uint8_t> live(0x5000, 0xEE);
  const struct Case {
    uint32_t address, length;
    int64_t offset;  // into the batch bytes; -1: the live bytes
  } cases[] = {
      {0x2000, 4, 8},   // the command's range
      {0x2004, 4, 12},  // the newer of the command's two ranges
      {0x2006, 2, 14},
      {0x2020, 2, 40},  // the two bytes left in the command's range
      {0x2020, 4, 16},  // more than those two: the batch's range
      {0x1000, 4, -1},  // another command's range
      {0x3000, 4, 20},
      {0x3002, 4, -1},  // half outside its range
      {0x4002, 4, -1},  // a range past the bytes serves nothing
      {0x1FFF, 2, -1},  // below a range: the difference wraps
  };
  {
    // The view is in force for the lifetime of this object and for this thread; the inner block
    // ends it before the checks that follow.
    const ScopedCaptureView view(batch, cmd);
    for (const Case& c : cases) {
      const uint8_t* expected = c.offset < 0 ? live.data() + c.address : batch.bytes.data() + c.offset;
      EXPECT_EQ(ResolveCapturedAddress(live.data(), c.address, c.length), expected)
          << std::hex << c.address << "+" << c.length;
    }
    uint32_t word = 0;
    // The null base shows where the word comes from: 0x2000 is answered by the view, so live
    // memory is not needed. The next read finds nothing captured and has to fail instead of using
    // the null base.
    EXPECT_TRUE(aerolith::native::ReadReplayedGuestBe32(nullptr, 0x2000, word));
    EXPECT_EQ(word, 0x18191A1Bu);
    EXPECT_FALSE(aerolith::native::ReadReplayedGuestBe32(nullptr, 0x1000, word)) << "no guest base, no live read";
    // Another thread replays nothing: its lookups are live.
    std::thread([&] { EXPECT_EQ(ResolveCapturedAddress(live.data(), 0x2000, 4), live.data() + 0x2000); }).join();
  }
  EXPECT_EQ(ThreadCaptureView().command_range_count, 0u);
  EXPECT_EQ(ThreadCaptureView().batch_range_count, 0u);
  EXPECT_EQ(ResolveCapturedAddress(live.data(), 0x2000, 4), live.data() + 0x2000) << "after the command";
  // A command window past the list is clamped to it.
  cmd.range_count = 50;
  // The list has three ranges and the window starts at 1, so a count of 50 comes down to the two
  // that remain.
  const ScopedCaptureView view(batch, cmd);
  EXPECT_EQ(ThreadCaptureView().command_range_count, 2u);
}

// Long lists are looked up through an index: it must answer as the newest-first walk does, for overlapping,
// nested, repeated and out-of-bounds ranges alike.
TEST(CaptureView, LongRangeListsAnswerAsTheNewestFirstWalk) {
  // A fixed seed makes a failing lookup repeat on the next run.
  std::mt19937 random(7);
  for (uint32_t count : {20u, 33u, 300u}) {
    WorkBatch batch;
    batch.bytes.resize(4096);
    for (size_t i = 0; i < batch.bytes.size(); ++i) batch.bytes[i] = uint8_t(i * 7);
    auto make = [&](std::vector<CapturedRange>& list) {
      for (uint32_t i = 0; i < count; ++i) {
        // Up to 300 ranges of 0 to 63 bytes start within 512 addresses, so overlaps, nesting and
        // empty ranges are common.
        const uint32_t address = 0x1000 + uint32_t(random() % 512);
        const uint32_t size = uint32_t(random() % 64);
        const uint32_t offset = uint32_t(random() % 4100);  // a few reach past the bytes
        // About one range in sixteen starts 64 bytes below 2^32, where an end computed in 32 bits
        // could wrap.
        list.push_back({random() % 16 == 0 ? 0xFFFFFFC0u : address, size, offset});
      }
    };
    make(batch.command_ranges);
    make(batch.batch_ranges);
    WorkCmd cmd;
    cmd.range_count = count;
    // The oracle: the newest range, the command's before the batch's, that holds the request and lies in the bytes.
    auto oracle = [&](uint32_t address, uint32_t length) -> const uint8_t* {
      for (const auto* list : {&batch.command_ranges, &batch.batch_ranges}) {
        // Later entries are newer, so the walk goes from the back. The decrement inside the
        // condition lets the unsigned index stop after 0 without wrapping.
        for (size_t i = list->size(); i-- > 0;) {
          const CapturedRange& r = (*list)[i];
          const uint64_t end = uint64_t(address) + length;
          // The last comparison matters for a request of length 0 at a range's end: the first two
          // accept it, but the address lies outside the range. The sums are 64-bit so that an end
          // at or past 2^32 compares correctly.
          if (address >= r.guest_address && end <= uint64_t(r.guest_address) + r.length && address < uint64_t(r.guest_address) + r.length &&
              uint64_t(r.offset) + r.length <= batch.bytes.size()) {
            return batch.bytes.data() + r.offset + (address - r.guest_address);
          }
        }
      }
      return nullptr;
    };
    const ScopedCaptureView view(batch, cmd);
    for (int n = 0; n < 5000; ++n) {
      // Every fiftieth lookup lies in the last 64 addresses, where adding the length can pass
      // 2^32. The others reach 0x1257, beyond the highest possible range end of 0x123E, so some
      // are sure to miss.
      const uint32_t address = n % 50 == 0 ? 0xFFFFFFC0u + uint32_t(random() % 64) : 0x1000 + uint32_t(random() % 600);
      const uint32_t length = uint32_t(random() % 9);
      // Pointers are compared, not bytes: the byte pattern repeats every 256 entries, and a wrong
      // range could hold equal values.
      ASSERT_EQ(FindInCaptureView(address, length), oracle(address, length))
          << count << " ranges, " << std::hex << address << "+" << length;
    }
  }
}

TEST(LoadCapturedIndices, EndianModesResetIndicesAndQuads) {
  const struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t first, count;
    // In the cases below the first member is 1 for 32-bit indices, the second picks the byte swap,
    // and the third is the reset index. With swap 2 the bytes 0, 2, 0, 1 reverse as one 32-bit
    // unit to 1, 0, 2, 0, which gives the indices 1 and 2.
    IndexFormat format;
    uint32_t primitive;
    std::vector<uint32_t> indices;
    const char* error;  // null: success
  } cases[] = {
      {"16-bit, no swap", {1, 0, 2, 0}, 0, 2, {0, 0, 0}, 3, {1, 2}, nullptr},
      {"16-bit, bytes swapped in 16-bit units", {0, 1, 0, 2}, 0, 2, {0, 1, 0}, 3, {1, 2}, nullptr},
      {"16-bit in 32-bit units", {0, 2, 0, 1}, 0, 2, {0, 2, 0}, 3, {1, 2}, nullptr},
      {"16-bit, halves swapped in 32-bit units", {2, 0, 1, 0}, 0, 2, {0, 3, 0}, 3, {1, 2}, nullptr},
      {"32-bit big-endian", {0, 0, 1, 2, 0, 0, 0, 3}, 0, 2, {1, 2, 0}, 3, {0x102, 3}, nullptr},
      {"32-bit keeps 24 bits", {0xFF, 0x12, 0x34, 0x56}, 0, 1, {1, 2, 0}, 3, {0x123456}, nullptr},
      {"a strip turns the reset index into the restart value",
       {0xFF, 0xFF, 0, 5}, 0, 2, {0, 1, 0xFFFF}, 4, {0xFFFFFFFFu, 5}, nullptr},
      {"a line strip as well", {0, 5, 0, 7}, 0, 2, {0, 1, 5}, 2, {0xFFFFFFFFu, 7}, nullptr},
      {"a list keeps the value", {0xFF, 0xFF, 0, 5}, 0, 2, {0, 1, 0xFFFF}, 3, {0xFFFF, 5}, nullptr},
      {"from a first index", {1, 0, 2, 0, 3, 0}, 1, 2, {0, 0, 0}, 3, {2, 3}, nullptr},
      {"eight quad indices give twelve", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0}, 0, 8, {0, 0, 0}, 5,
       {1, 2, 3, 1, 3, 4, 5, 6, 7, 5, 7, 8}, nullptr},
      {"seven quad indices", std::vector<uint8_t>(14), 0, 7, {0, 0, 0}, 5, {}, "Incomplete quad"},
      {"indices past the bytes", {1, 0, 2, 0}, 1, 2, {0, 0, 0}, 3, {}, "Index range exceeds captured bytes"},
      {"a first index that would wrap", {1, 0}, 0xFFFFFFFFu, 2, {1, 0, 0}, 3, {}, "Index range exceeds captured bytes"},
      {"a swap reaching past the bytes", {0, 1, 0, 2, 0, 3}, 2, 1, {0, 2, 0}, 3, {},
       "Endian index load exceeds captured bytes"},
  };
  // In the last case index 2 occupies bytes 4 and 5 of six and is itself in bounds, but its 32-bit
  // swap unit covers bytes 4 to 7, hence a different error from a plain range overrun. Each quad
  // a, b, c, d becomes the triangles a, b, c and a, c, d.
  for (const Case& c : cases) {
    // The 99 shows both outcomes: a failed load must leave it, and a successful one must replace
    // it, not append after it.
    std::vector<uint32_t> out = {99};
    std::string error;
    const bool ok = LoadCapturedIndices(c.bytes, c.first, c.count, c.format, c.primitive, out, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.name << ": " << error;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(out, std::vector<uint32_t>{99}) << c.name << ": unchanged";
    } else {
      EXPECT_EQ(out, c.indices) << c.name;
    }
  }
}

}  // namespace
