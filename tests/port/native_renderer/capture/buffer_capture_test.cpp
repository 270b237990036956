#include "native_renderer/capture/buffer_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fake_capture_host.h"

namespace {

namespace native = aerolith::native;
using native::CaptureMode;

using FakeHost = test_support::FakeCaptureHost;

// A vertex stream of stride 32 fetched at 0x00100010 from a buffer object at 0x00100000 of 0x1000 bytes.
native::CaptureRequest Stream(uint32_t begin = 0, uint32_t end = 0xFFFFFFFF) {
  native::CaptureRequest r;
  r.address = 0x00100000;
  r.size = 0x1000;
  r.declaration = 0x40001000;
  r.stride = 32;
  r.format = 0;  // stream 0
  r.offset = 16;
  r.phase = 16;
  r.begin = begin;
  r.end = end;
  return r;
}

class BufferCaptureTest : public ::testing::Test {
 protected:
  // Captures the request once so the buffer is tracked, then marks it dirty through an Unlock.
  void TrackAndDirty(const native::CaptureRequest& r) {
    bool ok = false;
    const auto first = tracker_.CaptureBufferRange(host_, r, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(first.mode, CaptureMode::kWhole);
    tracker_.MarkBufferPagesDirty(r.address, r.size);
    host_.appended.clear();
  }
  native::BufferCapture Capture(const native::CaptureRequest& r) {
    bool ok = false;
    auto result = tracker_.CaptureBufferRange(host_, r, ok);
    EXPECT_TRUE(ok);
    return result;
  }

  FakeHost host_;
  native::BufferTracker tracker_;
};

TEST(CaptureKey, EqualsTheReferenceToolOverTheSameBytes) {
  uint8_t block[56];
  native::CaptureKeyBlock(block, 0x00100000, 0x1000, 0x40001000, 32, 0x100, 16, 0xFFFFFFFF);
  // Seven zero-extended little-endian values.
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[2], 0x10);
  EXPECT_EQ(block[8 + 1], 0x10);
  EXPECT_EQ(block[48], 0xFF);
  EXPECT_EQ(block[52], 0x00);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("capture_key_{}.bin", getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(block), sizeof(block));
  }
  const auto tool = test_support::RunChild({"/usr/bin/xxhsum", "-H3", path.string()});
  std::filesystem::remove(path);
  ASSERT_TRUE(tool.started) << tool.error << " (scripts/install-deps installs xxhash)";
  ASSERT_EQ(tool.exit_code, 0) << tool.err;
  const uint64_t key = native::CaptureKey(0x00100000, 0x1000, 0x40001000, 32, 0x100, 16, 0xFFFFFFFF);
  EXPECT_NE(tool.out.find(fmt::format("= {:016x}", key)), std::string::npos) << tool.out;
}

TEST(CaptureKey, EveryFieldTellsBuffersApart) {
  const uint64_t base = native::CaptureKey(1, 2, 3, 4, 5, 6, 7);
  EXPECT_NE(base, native::CaptureKey(1, 2, 3, 4, 5, 6, 8));
  EXPECT_NE(base, native::CaptureKey(1, 2, 3, 4, 5, 7, 7));
  EXPECT_NE(base, native::CaptureKey(1, 2, 3, 4, 6, 6, 7));
  EXPECT_NE(base, native::CaptureKey(2, 1, 3, 4, 5, 6, 7)) << "fields are positional";
}

TEST(BufferCacheSlot, MixesAddressBitsIntoTenBits) {
  EXPECT_EQ(native::BufferCacheSlot(0), 0u);
  for (uint32_t a : {0x00100000u, 0x1FFFF000u, 0xFFFFFFFFu}) {
    const uint32_t expected = static_cast<uint32_t>(((a >> 23) ^ (a >> 12) ^ a) * 0x9E3779B1u) >> 22;
    EXPECT_EQ(native::BufferCacheSlot(a), expected);
    EXPECT_LT(native::BufferCacheSlot(a), native::kBufferCacheSlots);
  }
  EXPECT_NE(native::BufferCacheSlot(0x00100000), native::BufferCacheSlot(0x00101000));
}

TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(native::Fnv1a64Of("", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(native::Fnv1a64Of("a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(native::Fnv1a64Of("foobar", 6), 0x85944171F73967E8ull);
}

TEST(AlignCaptureRange, IndicesAndVertices) {
  const struct {
    const char* name;
    uint32_t start, stop, size, format, stride, phase;
    uint32_t begin, end;
  } cases[] = {
      {"16-bit indices", 3, 9, 100, 1, 0, 0, 2, 10},
      {"16-bit indices, endian 1", 3, 9, 100, 5, 0, 0, 2, 10},
      {"32-bit indices", 3, 9, 100, 2, 0, 0, 0, 12},
      {"16-bit indices with a 32-bit swap", 3, 9, 100, 9, 0, 0, 0, 12},
      {"index stop limited to the buffer", 3, 9, 10, 2, 0, 0, 0, 10},
      {"vertex start below the phase moves up", 8, 60, 0x1000, 0, 32, 16, 16, 80},
      {"vertex start moves down to a whole vertex", 60, 100, 0x1000, 0x100, 32, 16, 48, 112},
      {"vertex range [2, 5)", 80, 176, 0x1000, 0, 32, 16, 80, 176},
      {"stop ends at the last whole vertex", 16, 0x1000, 0x1000, 0, 32, 16, 16, 4080},
      {"stop below the aligned start", 100, 70, 0x1000, 0, 32, 16, 80, 80},
      {"buffer smaller than the phase", 0, 8, 8, 0, 32, 16, 8, 0},
  };
  for (const auto& c : cases) {
    const auto [begin, end] = native::AlignCaptureRange(c.start, c.stop, c.size, c.format, c.stride, c.phase);
    EXPECT_EQ(begin, c.begin) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST_F(BufferCaptureTest, NewBufferIsCapturedWholeAndWatched) {
  host_.computed_end = 5;
  native::VertexRange range;
  auto r = Stream();
  r.range_query = &range;
  const auto result = Capture(r);
  EXPECT_EQ(result.mode, CaptureMode::kWhole);
  EXPECT_EQ(result.begin, 0u);
  EXPECT_EQ(result.end, 0x1000u);
  EXPECT_EQ(result.key, native::CaptureKey(0x00100000, 0x1000, 0x40001000, 32, 0, 16, 0xFFFFFFFF));
  EXPECT_EQ(host_.appended, (std::vector<std::pair<uint32_t, uint32_t>>{{0xA0100000u, 0x1000u}}));
  EXPECT_EQ(host_.watches, 1);
  EXPECT_EQ(host_.hashes, 1);
  EXPECT_EQ(host_.range_computations, 0) << "a new buffer is captured whole without its range";
  ASSERT_NE(tracker_.Find(result.key), nullptr);
  EXPECT_EQ(tracker_.tracked_count(), 1u);

  // Unchanged: nothing is copied; the content check was asked.
  host_.appended.clear();
  EXPECT_EQ(Capture(r).mode, CaptureMode::kNothing);
  EXPECT_TRUE(host_.appended.empty());
  EXPECT_EQ(host_.content_checks, 1);
}

TEST_F(BufferCaptureTest, SmallBufferHashedEveryUseIsNotWatched) {
  bool ok = false;
  auto r = Stream();
  tracker_.CaptureBufferRange(host_, r, ok, {.always_dirty = false, .small_buffer_hash_every_use = true});
  EXPECT_EQ(host_.watches, 0);
  EXPECT_EQ(host_.hashes, 1);
  host_.watch_ok = false;
  r.address = 0x00200000;
  r.size = 0x10000;  // above 32 KiB: neither watched (no watch) nor hashed
  tracker_.CaptureBufferRange(host_, r, ok);
  EXPECT_EQ(host_.watches, 0);
  EXPECT_EQ(host_.hashes, 1);
}

TEST_F(BufferCaptureTest, DirtyBufferCapturesTheDrawnVerticesOnce) {
  TrackAndDirty(Stream());
  native::VertexRange range{.first = 2, .end = 5, .computed = 1};
  auto r = Stream();
  r.range_query = &range;
  const auto first = Capture(r);
  EXPECT_EQ(first.mode, CaptureMode::kRange);
  EXPECT_EQ(first.begin, 80u);
  EXPECT_EQ(first.end, 176u);
  EXPECT_EQ(host_.appended, (std::vector<std::pair<uint32_t, uint32_t>>{{0xA0100000u + 80, 96u}}));

  // The same range again is covered; a larger one is captured again.
  EXPECT_EQ(Capture(r).mode, CaptureMode::kNothing);
  range.end = 7;
  const auto larger = Capture(r);
  EXPECT_EQ(larger.mode, CaptureMode::kRange);
  EXPECT_EQ(larger.end, 7u * 32 + 16);
  EXPECT_EQ(host_.appended.size(), 2u);
}

TEST_F(BufferCaptureTest, RangeQueryIsComputedOnlyForAPartialCapture) {
  TrackAndDirty(Stream());
  host_.computed_first = 1;
  host_.computed_end = 3;
  native::VertexRange range;  // not computed yet
  auto r = Stream();
  r.range_query = &range;
  const auto result = Capture(r);
  EXPECT_EQ(host_.range_computations, 1);
  EXPECT_EQ(result.begin, 48u);
  EXPECT_EQ(result.end, 112u);
}

TEST_F(BufferCaptureTest, The65thRangeStartsOver) {
  TrackAndDirty(Stream());
  const uint64_t key = native::CaptureKey(0x00100000, 0x1000, 0x40001000, 32, 0, 16, 0xFFFFFFFF);
  for (uint32_t v = 0; v < 65; ++v) {
    const auto result = Capture(Stream(v * 32 + 16, v * 32 + 48));
    ASSERT_EQ(result.mode, CaptureMode::kRange) << v;
  }
  const native::TrackedBuffer* record = tracker_.Find(key);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->captured.empty());
  EXPECT_EQ(record->dirty, 1);
  // Everything is captured once more after the overflow.
  EXPECT_EQ(Capture(Stream(16, 48)).mode, CaptureMode::kRange);
}

TEST_F(BufferCaptureTest, RefusesBuffersItCannotCapture) {
  const struct {
    const char* name;
    uint32_t address, size;
  } cases[] = {
      {"empty", 0x00100000, 0},
      {"above 64 MiB", 0x00100000, 0x4000001},
      {"past physical memory", 0x1FFFF000, 0x2000},
      {"shifted window's last page", 0x20000000, 0x100},
  };
  for (const auto& c : cases) {
    auto r = Stream();
    r.address = c.address;
    r.size = c.size;
    bool ok = true;
    const auto result = tracker_.CaptureBufferRange(host_, r, ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(result.mode, CaptureMode::kNothing) << c.name;
  }
  EXPECT_TRUE(host_.appended.empty());
  EXPECT_EQ(tracker_.tracked_count(), 0u);
  // The largest buffer at the top of physical memory is fine.
  auto top = Stream();
  top.address = 0x1C000000;
  top.size = 0x4000000;
  EXPECT_EQ(Capture(top).mode, CaptureMode::kWhole);
}

TEST_F(BufferCaptureTest, UnlockMarksEachOverlappingBufferOnce) {
  // A buffer across two 64 KiB pages.
  auto r = Stream();
  r.address = 0x0010F000;
  r.size = 0x2000;
  bool ok = false;
  tracker_.CaptureBufferRange(host_, r, ok);
  auto other = Stream();
  other.address = 0x00300000;
  tracker_.CaptureBufferRange(host_, other, ok);

  tracker_.MarkBufferPagesDirty(0x0010F000, 0x2000);
  EXPECT_EQ(tracker_.unlock_dirty_buffers(), 1u);
  EXPECT_EQ(tracker_.unlock_dirty_bytes(), 0x2000u);
  // Already dirty with nothing captured since: counts nothing.
  tracker_.MarkBufferPagesDirty(0xA010F000, 0x10);
  EXPECT_EQ(tracker_.unlock_dirty_buffers(), 1u);
  // A range on the page that does not overlap the buffer.
  tracker_.MarkBufferPagesDirty(0x00300000 + 0x1000, 0x100);
  EXPECT_EQ(tracker_.unlock_dirty_buffers(), 1u);
  tracker_.MarkBufferPagesDirty(0x00300000, 0);
  EXPECT_EQ(tracker_.unlock_dirty_buffers(), 1u);
  // An Unlock reaching the end of the address space stops at physical memory's last page.
  tracker_.MarkBufferPagesDirty(0xFFFFF000, 0x2000);
  EXPECT_EQ(tracker_.unlock_dirty_buffers(), 1u);
}

TEST_F(BufferCaptureTest, AlwaysDirtyCapturesEveryDraw) {
  bool ok = false;
  const native::CaptureSwitches always{.always_dirty = true};
  tracker_.CaptureBufferRange(host_, Stream(), ok, always);
  const auto again = tracker_.CaptureBufferRange(host_, Stream(16, 48), ok, always);
  EXPECT_EQ(again.mode, CaptureMode::kRange);
  const auto third = tracker_.CaptureBufferRange(host_, Stream(16, 48), ok, always);
  EXPECT_EQ(third.mode, CaptureMode::kRange) << "the covered list is emptied at each use";
}

TEST(CaptureSwitches, EnvironmentTexts) {
  const struct {
    const char* text;
    bool lazy, hash_every_use;
  } cases[] = {
      {nullptr, true, false}, {"", true, false}, {"0", false, false}, {"00", false, false},
      {"1", true, true},      {"no", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native::LazyResolveFromText(c.text), c.lazy) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(native::SmallBufferHashEveryUseFromText(c.text), c.hash_every_use) << (c.text ? c.text : "(unset)");
  }
}

TEST(ChooseStreamRange, EagerResolvesNowLazyDefers) {
  FakeHost host;
  host.computed_first = 2;
  host.computed_end = 5;
  native::VertexRange range;  // indexed: not computed yet
  const auto lazy = native::ChooseStreamRange(true, &range, 32, 16, 0x1000, host);
  EXPECT_EQ(lazy.range_query, &range);
  EXPECT_EQ(lazy.begin, 0u);
  EXPECT_EQ(lazy.end, 0xFFFFFFFFu);
  EXPECT_EQ(host.range_computations, 0);
  const auto eager = native::ChooseStreamRange(false, &range, 32, 16, 0x1000, host);
  EXPECT_EQ(host.range_computations, 1);
  EXPECT_EQ(eager.range_query, nullptr);
  EXPECT_EQ(eager.begin, 80u);
  EXPECT_EQ(eager.end, 176u);
  // Limited to the buffer; no end vertex or an instanced draw asks for everything.
  EXPECT_EQ(native::ChooseStreamRange(false, &range, 32, 16, 100, host).end, 100u);
  native::VertexRange open{.first = 0, .end = native::kNoEndVertex, .computed = 1};
  EXPECT_EQ(native::ChooseStreamRange(false, &open, 32, 16, 0x1000, host).end, 0xFFFFFFFFu);
  EXPECT_EQ(native::ChooseStreamRange(false, nullptr, 32, 16, 0x1000, host).end, 0xFFFFFFFFu);
  EXPECT_EQ(host.range_computations, 1);
}

TEST_F(BufferCaptureTest, CallersCachedRecordSkipsLookupAndContentCheck) {
  bool ok = false;
  const auto first = tracker_.CaptureBufferRange(host_, Stream(), ok);
  native::TrackedBuffer* record = tracker_.Find(first.key);
  auto r = Stream(16, 48);
  r.record = record;
  r.key = first.key;
  EXPECT_EQ(Capture(r).mode, CaptureMode::kNothing);
  EXPECT_EQ(host_.content_checks, 0) << "the caller asked already";
  record->dirty = 1;
  EXPECT_EQ(Capture(r).mode, CaptureMode::kRange);
  EXPECT_EQ(tracker_.tracked_count(), 1u);
}

}  // namespace
