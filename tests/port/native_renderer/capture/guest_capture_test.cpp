/*
 * Runs the functions that copy guest memory into a growing byte list, with a second list saying
 * which guest address each stretch came from. A fixture fills physical memory with a known pattern
 * and passes its two vectors as the target, so appends within a test build on one another. The
 * checked copy serves as the reference: the quicker routes for plainly readable blocks must give
 * the same bytes, ranges and refusals. Objects stored once per batch and the step logic of the
 * ring mirror are tested after that.
 */
#include "native_renderer/capture/guest_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "base/memory.h"
#include "native_renderer/recording/work_command.h"

namespace {

namespace native = aerolith::native;
using native::CaptureResult;
using ziv::memory::Memory;

class GuestCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    // The tests read this memory at 0xA0100000, a window onto physical 0x00100000. Because 7 is
    // odd, the pattern takes 256 bytes to repeat, so a copy shifted by less than that is noticed.
    for (uint32_t i = 0; i < 0x3000; ++i) memory_.physical_membase()[0x00100000 + i] = uint8_t(i * 7);
  }
  native::CaptureTarget Target() { return {bytes_, ranges_}; }
  uint8_t Physical(uint32_t a) { return memory_.physical_membase()[a]; }
  // A device register page, protected as its handler protects it, and made readable again.
  static constexpr uint32_t kDevicePage = 0x7FC80000;
  // With PROT_NONE a direct load from the page would fault, so a test that gets through shows that
  // the code guards its reads there.
  void ProtectDevicePage() { ASSERT_EQ(mprotect(memory_.virtual_membase() + kDevicePage, 4096, PROT_NONE), 0); }
  void UnprotectDevicePage() { mprotect(memory_.virtual_membase() + kDevicePage, 4096, PROT_READ | PROT_WRITE); }

  Memory memory_;
  std::vector<uint8_t> bytes_;
  std::vector<native::CapturedRange> ranges_;
};

TEST_F(GuestCapture, AdjacentCapturesOfOneCommandMerge) {
  // The third argument is the index of the open command's first range, and an append may merge
  // only with a range from that index on. The second append starts at 0x10, where the first ended,
  // and extends it to 24 bytes.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, 0xA0100000, 16), CaptureResult::kCaptured);
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, 0xA0100010, 8), CaptureResult::kCaptured);
  EXPECT_EQ(ranges_, (std::vector<native::CapturedRange>{{0xA0100000, 24, 0}}));
  // The next command starts its own ranges, even at the adjacent address.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 1, 0xA0100018, 8), CaptureResult::kCaptured);
  // A gap in the guest address is a new range.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 1, 0xA0100040, 4), CaptureResult::kCaptured);
  EXPECT_EQ(ranges_, (std::vector<native::CapturedRange>{
                         {0xA0100000, 24, 0}, {0xA0100018, 8, 24}, {0xA0100040, 4, 32}}));
  ASSERT_EQ(bytes_.size(), 36u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(bytes_[i], Physical(0x00100000 + i)) << i;
  EXPECT_EQ(bytes_[32], Physical(0x00100040));
  // An empty capture has its own result and must not leave a range of length 0 behind.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 1, 0xA0100000, 0), CaptureResult::kEmpty);
  EXPECT_EQ(ranges_.size(), 3u);
}

TEST_F(GuestCapture, TheShiftedWindowReadsPhysicalMemoryFourKiBOn) {
  // Without its window bits the address is 0x000FF000; the window adds 0x1000, which gives
  // physical 0x00100000, where the pattern starts.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, 0xE00FF000, 32), CaptureResult::kCaptured);
  ASSERT_EQ(bytes_.size(), 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(bytes_[i], Physical(0x00100000 + i)) << i;
}

TEST_F(GuestCapture, BadGuestSpansAreRefusedNotRead) {
  // The protected-page case begins 16 bytes before the page, so the span starts readable and fails
  // halfway. The empty vectors checked later show that no partial copy or range remains.
  ProtectDevicePage();
  const struct {
    const char* name;
    uint32_t address, size;
    CaptureResult result;
  } cases[] = {
      {"past the end of the address space", 0xFFFFFFF0, 0x20, CaptureResult::kOutsideGuestMemory},
      {"a count times stride beyond the cap", 0xA0100000, native::kMaxCaptureBytes + 1, CaptureResult::kTooLarge},
      {"a protected device page", kDevicePage - 0x10, 0x20, CaptureResult::kUnreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, c.address, c.size), c.result) << c.name;
  }
  // Needed before anything else touches the page, and the memory object outlives the test body.
  UnprotectDevicePage();
  EXPECT_TRUE(bytes_.empty());
  EXPECT_TRUE(ranges_.empty());
  // Recording goes on.
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, 0xA0100000, 4), CaptureResult::kCaptured);
  EXPECT_EQ(native::AppendCapturedBytes(memory_, Target(), 0, kDevicePage + 0x1000, 4), CaptureResult::kCaptured)
      << "readable device-area memory goes through the guarded read";
}

// A block that reads plainly (the device block, mostly) is appended straight from its host bytes: the bytes and the
// ranges come out as the checked copy makes them, merging included. Anything the checked copy guards or refuses is
// not plain.
TEST_F(GuestCapture, PlainBlocksAppendWhatTheCheckedCopyAppends) {
  const uint8_t* block = native::PlainGuestBytes(memory_, 0xA0100000, 0x2000);
  ASSERT_NE(block, nullptr);
  std::vector<uint8_t> checked_bytes;
  std::vector<native::CapturedRange> checked_ranges;
  const struct {
    size_t first_range;
    uint32_t offset, size;
  } appends[] = {{0, 0, 8}, {0, 8, 16}, {0, 0x680, 128}, {2, 0x700, 4}, {2, 0x704, 0}};
  // Both sides start empty and get the same appends. The third range ends at 0x680 + 128 = 0x700,
  // where the fourth begins, but the fourth passes first range 2 and so stays separate. The last
  // append has size 0, and both sides must report it alike.
  for (const auto& a : appends) {
    EXPECT_EQ(native::AppendPlainBytes(Target(), a.first_range, 0xA0100000 + a.offset, block + a.offset, a.size),
              native::AppendCapturedBytes(memory_, {checked_bytes, checked_ranges}, a.first_range,
                                          0xA0100000 + a.offset, a.size));
  }
  EXPECT_EQ(bytes_, checked_bytes);
  EXPECT_EQ(ranges_, checked_ranges);
  EXPECT_EQ(ranges_.size(), 3u);  // the first two merged; the fourth, adjacent, opens the next command's ranges

  const struct {
    const char* name;
    uint32_t address, size;
  } not_plain[] = {
      {"past the end of the address space", 0xFFFFF000, 0x2000},
      {"touching the device area", 0x7EFFF000, 0x2000},
      {"beyond the cap", 0xA0100000, native::kMaxCaptureBytes + 1},
      {"empty", 0xA0100000, 0},
  };
  for (const auto& c : not_plain) EXPECT_EQ(native::PlainGuestBytes(memory_, c.address, c.size), nullptr) << c.name;
  // The plain append checks the cap itself, so a caller that holds a valid block pointer is still
  // refused an oversized copy.
  EXPECT_EQ(native::AppendPlainBytes(Target(), 0, 0xA0100000, block, native::kMaxCaptureBytes + 1),
            CaptureResult::kTooLarge);
}

// Spans of a plain block appended together come out as one append per span makes them: bytes, ranges, merging
// with the command's earlier range, and the refusal of an empty or oversized span.
TEST_F(GuestCapture, SpansOfAPlainBlockAppendAsOneAppendPerSpan) {
  const uint8_t* block = native::PlainGuestBytes(memory_, 0xA0100000, 0x2000);
  ASSERT_NE(block, nullptr);
  const struct {
    const char* name;
    // With 0 the earlier range may be extended by a span starting at 0x40; with 1 the same span
    // must open a new range. Spans merge in list order only: 0x108 followed by 0x100 gives two
    // ranges, although the bytes touch.
    size_t first_range;  // 0: the earlier range is the open command's; 1: a previous command's
    std::vector<native::BlockSpan> spans;
  } cases[] = {
      {"disjoint spans", 0, {{0x10, 8}, {0x680, 128}, {0x1000, 464}}},
      {"the first continues the earlier range, the next two touch", 0, {{0x40, 8}, {0x48, 8}, {0x50, 4}}},
      {"the first continues a previous command's range", 1, {{0x40, 8}, {0x48, 8}, {0x50, 4}}},
      {"only later spans touch", 0, {{0x100, 8}, {0x108, 8}, {0x200, 4}, {0x204, 4}}},
      {"an empty span", 0, {{0x100, 8}, {0x200, 0}, {0x300, 4}}},
      {"an oversized span", 0, {{0x100, 8}, {0x200, native::kMaxCaptureBytes + 1}, {0x300, 4}}},
      {"back to back in the block, but in reverse order", 0, {{0x108, 8}, {0x100, 8}}},
      {"more runs than a list keeps", 0, [] {
         std::vector<native::BlockSpan> spans;
         // The inclusive bound makes one span more than the list keeps as runs, and the spacing of
         // 0x100 prevents any of them from merging. The result must still match the separate
         // appends.
         for (uint32_t i = 0; i <= native::BlockSpanList::kMaxRuns; ++i) spans.push_back({0x100 * i + 0x40, 4});
         return spans;
       }()},
  };
  for (const auto& c : cases) {
    // Both start with one earlier range, ending at +0x40.
    std::vector<uint8_t> bytes(0x40, 0xEE), expected_bytes(0x40, 0xEE);
    std::vector<native::CapturedRange> ranges{{0xA0100000, 0x40, 0}}, expected_ranges = ranges;
    // The left side appends the whole list in one call, the loop below makes one append per span.
    // An empty or oversized span must drop out alone, without taking its neighbours with it.
    native::AppendPlainSpans({bytes, ranges}, c.first_range, 0xA0100000, block, native::BlockSpanList(c.spans));
    for (const auto& span : c.spans) {
      native::AppendPlainBytes({expected_bytes, expected_ranges}, c.first_range, 0xA0100000 + span.offset,
                               block + span.offset, span.size);
    }
    EXPECT_EQ(bytes, expected_bytes) << c.name;
    EXPECT_EQ(ranges, expected_ranges) << c.name;
  }
  // The merge case really merged: one range of 0x40 + 20 bytes.
  std::vector<uint8_t> bytes(0x40);
  // Comparing two results would also pass if neither merged, so this case states the outcome: 0x40
  // + 8 + 8 + 4 = 0x54 bytes in a single range.
  std::vector<native::CapturedRange> ranges{{0xA0100000, 0x40, 0}};
  const native::BlockSpan touching[] = {{0x40, 8}, {0x48, 8}, {0x50, 4}};
  native::AppendPlainSpans({bytes, ranges}, 0, 0xA0100000, block, native::BlockSpanList(touching));
  EXPECT_EQ(ranges, (std::vector<native::CapturedRange>{{0xA0100000, 0x54, 0}}));
  for (uint32_t i = 0x40; i < 0x54; ++i) EXPECT_EQ(bytes[i], Physical(0x00100000 + i)) << i;
}

// A block reader gives every word and byte the checked reads give, whether its object reads plainly or not, and
// fails where they fail.
TEST_F(GuestCapture, BlockReadsAgreeWithTheCheckedReads) {
  ProtectDevicePage();
  const struct {
    const char* name;
    uint32_t address, size;
    bool plain;
  } blocks[] = {
      {"plain physical memory", 0xA0100000, 0x2000, true},
      {"the shifted window", 0xE00FF000, 0x2000, true},
      {"touching a protected device page", kDevicePage - 0x1000, 0x2000, false},
      {"running past 4 GiB", 0xFFFFF000, 0x2000, false},
  };
  for (const auto& b : blocks) {
    // The reader is built while the device page is protected, so an object touching that page must
    // come out as not plain and answer through the checked reads.
    const native::GuestBlock block(memory_, b.address, b.size);
    EXPECT_EQ(block.plain() != nullptr, b.plain) << b.name;
    // Offsets inside the object, across its last word, and past it (read the checked way).
    for (const uint32_t offset : {0u, 4u, 0x7FEu, 0xFFCu, 0x1FFCu, 0x1FFEu, 0x2000u, 0x2010u}) {
      // A word at 0x1FFE crosses the object's end at 0x2000. For the object near 4 GiB, address
      // plus offset wraps in 32 bits, 0x1FFC becoming address 0xFFC, and the reader has to agree
      // with the checked read there too.
      uint32_t expected = 0, value = 0;
      const bool readable = native::ReadGuestBe32(memory_, b.address + offset, expected);
      EXPECT_EQ(block.Be32(offset, value), readable) << b.name << " +" << offset;
      if (readable) {
        EXPECT_EQ(value, expected) << b.name << " +" << offset;
      }
      uint8_t expected_byte = 0, byte = 0;
      const bool byte_readable = native::ReadGuestByte(memory_, b.address + offset, expected_byte);
      EXPECT_EQ(block.Byte(offset, byte), byte_readable) << b.name << " +" << offset;
      if (byte_readable) {
        EXPECT_EQ(byte, expected_byte) << b.name << " +" << offset;
      }
    }
  }
  UnprotectDevicePage();
  uint32_t value = 0;
  uint8_t byte = 0;
  EXPECT_FALSE(native::GuestBlock().Be32(0, value)) << "no memory, nothing read";
  EXPECT_FALSE(native::GuestBlock().Byte(0, byte));
}

TEST_F(GuestCapture, BatchObjectsAreCopiedOncePerBatch) {
  // A repeated or covered object also reports kCaptured, since its bytes are in the batch, but
  // adds nothing. The 16 bytes at 0x108 end at 0x118, inside the first object's end at 0x128.
  EXPECT_EQ(native::AppendBatchObject(memory_, Target(), 0xA0100100, 40), CaptureResult::kCaptured);
  EXPECT_EQ(native::AppendBatchObject(memory_, Target(), 0xA0100100, 40), CaptureResult::kCaptured);
  EXPECT_EQ(native::AppendBatchObject(memory_, Target(), 0xA0100108, 16), CaptureResult::kCaptured);  // covered
  EXPECT_EQ(native::AppendBatchObject(memory_, Target(), 0, 40), CaptureResult::kEmpty);
  EXPECT_EQ(ranges_.size(), 1u);
  // This object runs from 0x120 to 0x148 and is covered only in part, so all 40 bytes are copied
  // again as a second range.
  EXPECT_EQ(native::AppendBatchObject(memory_, Target(), 0xA0100120, 40), CaptureResult::kCaptured);  // overlaps
  EXPECT_EQ(ranges_, (std::vector<native::CapturedRange>{{0xA0100100, 40, 0}, {0xA0100120, 40, 40}}));
  // The size is 52 bytes plus 12 per element: 52 + 36 = 88 for three. The element count is capped
  // at 64, which bounds the copy when the count read is nonsense.
  EXPECT_EQ(native::VertexDeclarationBytes(3), 88u);
  EXPECT_EQ(native::VertexDeclarationBytes(1000), 52u + 12 * 64);
}

TEST(RingMirror, StepsUpToOneMebibyteAreCopied) {
  native::RingMirror mirror;
  // The first call has no earlier position to copy from, so it sets the position and does not
  // count as a skip.
  auto step = mirror.Advance(0x10001000);
  EXPECT_EQ(step.bytes, 0u) << "no position yet";
  EXPECT_EQ(mirror.skips, 0u);
  // Exactly 0x100000 bytes, the largest step still copied, starting at the previous position.
  step = mirror.Advance(0x10101000);
  EXPECT_EQ(step.from, 0x10001000u);
  EXPECT_EQ(step.bytes, 0x100000u);
  // One byte over the limit: nothing is copied and the skip is counted.
  step = mirror.Advance(0x10201001);
  EXPECT_EQ(step.bytes, 0u);
  EXPECT_EQ(mirror.skips, 1u);
  step = mirror.Advance(0x10000000);  // moved backwards
  EXPECT_EQ(step.bytes, 0u);
  EXPECT_EQ(mirror.skips, 2u);
  // A skipped step still moves the position, so the next one is measured from the new place.
  EXPECT_EQ(mirror.position, 0x10000000u);
  step = mirror.Advance(0x10000000);
  EXPECT_EQ(step.bytes, 0u);
  EXPECT_EQ(mirror.skips, 2u) << "no step is no skip";
}

}  // namespace
