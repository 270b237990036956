// The content check of tracked buffers over real guest memory and its write watch: small buffers are hashed after a
// page write and turn dirty only when their bytes changed, larger ones turn dirty on the write alone, and a buffer
// written over and over without changing has its watch suspended for ever longer spells.
#include "native_renderer/capture/buffer_tracking.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/page_watch.h"

namespace {

namespace native = aerolith::native;

class BufferTrackingTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kAddress = 0x00600000;
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(watch.Start(&memory));
  }
  void TearDown() override { watch.Stop(); }
  // A buffer as the capture makes one: armed, its content hashed by a first check.
  native::TrackedBuffer Make(uint32_t size) {
    native::TrackedBuffer buffer;
    buffer.address = kAddress;
    buffer.size = size;
    buffer.watched = 1;
    buffer.watch_generation = buffer.seen_generation = watch.generation();
    memory.EnablePhysicalMemoryAccessCallbacks(kAddress, size, true, false);
    Check(buffer, 0);
    return buffer;
  }
  bool Check(native::TrackedBuffer& buffer, uint64_t frame) {
    native::BufferTrackingContext context{&memory, &watch, frame, false, true, &counters};
    return native::CheckBufferContent(context, buffer);
  }
  // A guest store through the physical window.
  void Write(uint32_t offset, uint8_t value) { memory.TranslateVirtual(0xA0000000u + kAddress)[offset] = value; }

  ziv::memory::Memory memory;
  native::PageWriteWatch watch;
  native::BufferTrackingCounters counters;
};

TEST_F(BufferTrackingTest, APageWriteHashesSmallBuffersAndMakesLargerOnesDirty) {
  const struct Case {
    const char* name;
    uint32_t size;
    uint8_t value;  // written at byte 0x10 (0: the byte it holds)
    bool dirty;
    uint64_t by_hash, by_watch, unchanged;
  } cases[] = {
      {"32 KiB, content changed", 0x8000, 7, true, 1, 1, 0},
      {"32 KiB, the same byte stored again", 0x8000, 0, false, 0, 0, 1},
      {"32 KiB + 1, the same byte: dirty without a hash", 0x8001, 0, true, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(0x10, 0);
    counters = {};
    native::TrackedBuffer buffer = Make(c.size);
    EXPECT_FALSE(Check(buffer, 1)) << "nothing written yet";
    Write(0x10, c.value);
    EXPECT_EQ(Check(buffer, 2), c.dirty);
    EXPECT_EQ(counters.dirty_by_hash, c.by_hash);
    EXPECT_EQ(counters.dirty_by_watch, c.by_watch);
    EXPECT_EQ(counters.unchanged, c.unchanged);
    EXPECT_EQ(counters.rearms, 1u);
    EXPECT_EQ(buffer.captured.empty(), true);
  }
}

TEST_F(BufferTrackingTest, EightUnchangedWritesInARowSuspendTheWatchForDoublingSpells) {
  native::TrackedBuffer buffer = Make(0x1000);
  uint64_t frame = 1;
  std::vector<uint64_t> spells;
  while (spells.size() < 7) {
    // A frame in which the guest stores the same byte again: the watch fires, the hash finds no change.
    Write(0x20, 0);
    EXPECT_FALSE(Check(buffer, frame));
    if (counters.suspended > spells.size()) {
      spells.push_back(buffer.resume_frame - frame);
      EXPECT_TRUE(buffer.suspended);
      // While suspended the watch is not armed again: checks hash the buffer at each use instead.
      Write(0x20, 1);
      EXPECT_TRUE(Check(buffer, frame + 1)) << "a change is still found by the hash";
      buffer.dirty = 0;
      frame = buffer.resume_frame;
      Check(buffer, frame);  // resumes and re-arms
      EXPECT_FALSE(buffer.suspended);
      Write(0x20, 0);
      Check(buffer, ++frame);
      buffer.dirty = 0;
    }
    ++frame;
  }
  EXPECT_EQ(spells, (std::vector<uint64_t>{300, 600, 1200, 2400, 4800, 9600, 9600}));
  EXPECT_EQ(counters.resumed, 7u);
}

}  // namespace
