/*
 * Big-endian fields of a device block and a bound object are written into emulated guest memory,
 * and the tests check how a vertex stream's source is planned from them. The fixture's helpers
 * place the words, after which ResolveStreamSource turns a stream's fetch words, stride and object
 * into an address, size and offset. UsedStreamMask is fed a declaration in the same memory. The
 * plan cache test needs no guest memory and relies on the order Find, then Store with the lookup
 * that Find returned.
 */
#include "native_renderer/capture/stream_planning.h"

#include <gtest/gtest.h>

#include "base/memory.h"
#include "native_renderer/capture/buffer_capture.h"

namespace {

namespace native = aerolith::native;

class StreamPlanning : public ::testing::Test {
 protected:
  static constexpr uint32_t kDevice = 0x40000000;
  static constexpr uint32_t kObject = 0x40010000;
  void SetUp() override { ASSERT_TRUE(memory_.Initialize()); }
  void Put32(uint32_t a, uint32_t v) {
    uint8_t* p = memory_.TranslateVirtual(a);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  // Stream s fetches [fetch, + size) with the stride in dwords and the bound object.
  void Stream(uint32_t s, uint32_t fetch_word, uint32_t size_word, uint8_t stride_dwords, uint32_t object) {
    // Fetch word pairs run downwards from stream 0, so stream 3 has its pair at 1760 and 1764,
    // while the stride bytes and object words run upwards.
    Put32(kDevice + 1784 - 8 * s, fetch_word);
    Put32(kDevice + 1788 - 8 * s, size_word);
    *memory_.TranslateVirtual(kDevice + 12256 + s) = stride_dwords;
    Put32(kDevice + 12188 + 4 * s, object);
  }
  void Object(uint32_t address_word, uint32_t size_word) {
    Put32(kObject + 24, address_word);
    Put32(kObject + 28, size_word);
  }
  ziv::memory::Memory memory_;
};

TEST_F(StreamPlanning, TheBoundObjectHoldsTheFetchedRange) {
  // The low two bits set here are not part of the address: the offset of 16 below is 0x00100010 -
  // 0x00100000.
  Stream(0, 0x00100010 | 3, 0x100, 8, kObject);
  Object(0xA0100000, 0x1000);
  native::StreamSource source;
  ASSERT_TRUE(native::ResolveStreamSource(memory_, kDevice, 0, source));
  EXPECT_EQ(source.address, 0x00100000u);
  EXPECT_EQ(source.size, 0x1000u);
  EXPECT_EQ(source.offset, 16u);
  EXPECT_EQ(source.phase, 16u);
  EXPECT_EQ(source.stride, 32u);
  // Together with the capture decision: a dirty record and the vertex range [2, 5) capture bytes [80, 176).
  const auto [begin, end] = native::AlignCaptureRange(2 * 32 + 16, 5 * 32 + 16, source.size, 0, source.stride,
                                                      source.phase);
  // Both ends already lie on the grid 16 + 32n, so nothing is widened. Rounded to plain multiples
  // of 32, they would become 64 and 192.
  EXPECT_EQ(begin, 80u);
  EXPECT_EQ(end, 176u);
}

TEST_F(StreamPlanning, ObjectsThatDoNotHoldTheRangeAreIgnored) {
  // The last two columns are the expected source. The first two cases fall back to the fetched
  // range; the short object ends at 0x00100080, before the fetch's end at 0x00100110. The last two
  // do take the object: 0xE00FF000 masks to 0x000FF000 and gains 0x1000, and the huge size comes
  // back as 0x03FFFFFC.
  const struct {
    const char* name;
    uint32_t object_address, object_size, address, size;
  } cases[] = {
      {"object after the fetch", 0x00100020, 0x1000, 0x00100010, 0x100},
      {"object too short", 0x00100000, 0x80, 0x00100010, 0x100},
      {"shifted window: physical + 4 KiB", 0xE00FF000, 0x1000, 0x00100000, 0x1000},
      {"a large object", 0x00100000, 0xFFFFFFFF, 0x00100000, 0x03FFFFFC},
  };
  for (const auto& c : cases) {
    Stream(3, 0x00100010, 0x100, 4, kObject);
    Object(c.object_address, c.object_size);
    native::StreamSource source;
    ASSERT_TRUE(native::ResolveStreamSource(memory_, kDevice, 3, source)) << c.name;
    EXPECT_EQ(source.address, c.address) << c.name;
    EXPECT_EQ(source.size, c.size) << c.name;
    EXPECT_EQ(source.offset, 0x00100010u - c.address) << c.name;
  }
}

// The declaration is read through one reader opened at the largest declaration size: one whose largest size would
// reach the device area is read as one that lies wholly clear of it.
TEST_F(StreamPlanning, TheDeclarationsStreamsDoNotDependOnWhatLiesPastIt) {
  for (const uint32_t declaration : {0x40020000u, 0x7EFFFF00u}) {
    // Elements lie 12 bytes apart with the stream number in the upper half of their first word.
    Put32(declaration + 24, 3);
    Put32(declaration + 52, 3u << 16);
    Put32(declaration + 64, 0x00FF0000u);  // the end marker
    Put32(declaration + 76, 5u << 16);     // past it: not read as a stream
    uint32_t mask = 0;
    ASSERT_TRUE(native::UsedStreamMask(memory_, declaration, mask)) << std::hex << declaration;
    EXPECT_EQ(mask, 1u << 3) << std::hex << declaration;
  }
  uint32_t mask = 0;
  // The count at offset 24 would lie at 0x100000008, past 4 GiB.
  EXPECT_FALSE(native::UsedStreamMask(memory_, 0xFFFFFFF0u, mask)) << "no room for the count";
}

TEST_F(StreamPlanning, EmptyFetchConstantsAndBadDevicesFail) {
  native::StreamSource source;
  Stream(1, 0, 0x100, 4, 0);
  EXPECT_FALSE(native::ResolveStreamSource(memory_, kDevice, 1, source));
  Stream(1, 0x00100000, 0, 4, 0);
  EXPECT_FALSE(native::ResolveStreamSource(memory_, kDevice, 1, source));
  Stream(1, 0x00100000, 0x100, 0, 0);
  EXPECT_FALSE(native::ResolveStreamSource(memory_, kDevice, 1, source));
  Stream(1, 0x00100000, 0x100, 4, 0);
  EXPECT_TRUE(native::ResolveStreamSource(memory_, kDevice, 1, source));
  EXPECT_EQ(source.address, 0x00100000u) << "no object: the fetched range itself";
  // Stream 1's fetch words would still fit, at 0xFFFFF6F0, but its stride byte at offset 12257
  // would not.
  EXPECT_FALSE(native::ResolveStreamSource(memory_, 0xFFFFF000, 1, source)) << "device fields past 4 GiB";
  // A fetch range that wraps past 4 GiB is not taken for the object's.
  Stream(1, 0xFFFFFF00, 0x200, 4, kObject);
  Object(0xA0100000, 0x1000);
  ASSERT_TRUE(native::ResolveStreamSource(memory_, kDevice, 1, source));
  EXPECT_EQ(source.address, 0xFFFFFF00u);
  EXPECT_EQ(source.offset, 0u);
  EXPECT_FALSE(native::ResolveStreamSource(memory_, kDevice, 16, source));
}

TEST(StreamPlanCache, WayOneHitsAreSecondary) {
  native::StreamPlanCache cache;
  native::TrackedBuffer a, b;
  auto match = [](uint32_t size) { return [size](const native::StreamCacheEntry& e) { return e.size == size; }; };
  auto& stream2 = cache[2];
  auto lookup = stream2.Find(0x00100000, match(0x100), false);
  stream2.Store(lookup, {0x00100000, 0x100, 0, 32, 0x200, 0, 1, &a});
  lookup = stream2.Find(0x00100000, match(0x200), false);
  // The address is the same but the size differs, so the Find before this missed, and this entry
  // has to be stored beside the first one.
  stream2.Store(lookup, {0x00100000, 0x200, 0, 32, 0x200, 0, 2, &b});
  EXPECT_FALSE(stream2.Find(0x00100000, match(0x100), false).secondary);
  const auto second = stream2.Find(0x00100000, match(0x200), false);
  EXPECT_TRUE(second.hit);
  EXPECT_TRUE(second.secondary);
  EXPECT_FALSE(cache[3].Find(0x00100000, match(0x100), false).hit) << "streams have caches of their own";
}

}  // namespace
