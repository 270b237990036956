// The content check of tracked buffers over real guest memory and its write watch: small buffers are hashed after a
// page write and turn dirty only when their bytes changed, larger ones turn dirty on the write alone, and a buffer
// written over and over without changing has its watch suspended for ever longer spells.
#include "native_renderer/capture/buffer_tracking.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/texture_tracking.h"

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
  bool Check(native::TrackedBuffer& buffer, uint64_t frame, native::MemoryTrackingClient* client = nullptr) {
    native::BufferTrackingContext context{&memory, &watch, frame, false, true, &counters, client != nullptr, client};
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

// A buffer the tracking service watched and that then changed waits twice as many unchanged uses before it is
// watched again, never more than 256; while watched, its proof answers instead of a hash.
TEST_F(BufferTrackingTest, ADroppedWatchWaitsTwiceAsManyUsesBeforeTheNextUpTo256) {
  native::MemoryTrackingClient client;
  ASSERT_TRUE(client.Open(&memory)) << "status " << client.status();
  native::TrackedBuffer buffer = Make(0x1000);
  uint64_t frame = 1;
  std::vector<uint32_t> waits;
  uint8_t value = 1;
  // Another armed page of guest memory written every frame moves the watch's generation without touching the
  // buffer: each frame's first check hashes the buffer, or asks its proof.
  auto write_elsewhere = [&] {
    memory.EnablePhysicalMemoryAccessCallbacks(kAddress + 0x10000, 0x1000, true, false);
    memory.TranslateVirtual(0xA0000000u + kAddress + 0x10000)[0] = value++;
  };
  while (waits.size() < 8) {
    const uint64_t watches = counters.watches;
    uint32_t uses = 0;
    while (counters.watches == watches && uses < 1000) {
      write_elsewhere();
      EXPECT_FALSE(Check(buffer, ++frame, &client));
      ++uses;
    }
    waits.push_back(uses);
    // The next check takes the proof, the one after it reuses it without hashing.
    write_elsewhere();
    EXPECT_FALSE(Check(buffer, ++frame, &client));
    EXPECT_TRUE(buffer.proof_valid);
    const uint64_t reused = counters.proofs_reused, hash = buffer.content_hash;
    buffer.content_hash = ~hash;  // a hash now would find a change
    write_elsewhere();
    EXPECT_FALSE(Check(buffer, ++frame, &client));
    EXPECT_EQ(counters.proofs_reused, reused + 1);
    EXPECT_EQ(buffer.content_hash, ~hash) << "not hashed";
    buffer.content_hash = hash;
    // A change: the page watch sees it, the hash finds it, the watch goes.
    Write(0x30, value++);
    EXPECT_TRUE(Check(buffer, ++frame, &client));
    EXPECT_EQ(buffer.tracking_watch, 0u);
    buffer.dirty = 0;
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{4, 8, 16, 32, 64, 128, 256, 256}));
  EXPECT_EQ(counters.drops, 8u);
}

}  // namespace
