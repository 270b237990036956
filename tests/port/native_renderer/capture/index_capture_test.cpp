/*
 * Checks index and vertex buffer capture against literal inputs and hand-worked results. The
 * decoding, key and range functions are pure, so their tests run tables in which each row stands
 * alone. Two tests do depend on order: IndexCache is filled step by step, each Find deciding where
 * the next Store lands, and LogIndexDmaOnce keeps what it has already logged outside the test. The
 * range checks concentrate on inputs whose 32-bit products or sums would wrap to a small,
 * plausible size.
 */
#include "native_renderer/capture/index_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"

namespace {

namespace native = aerolith::native;
using ziv::memory::Memory;

// The expected keys are four times the endian mode plus 1 for 16-bit or 2 for 32-bit indices: 3 *
// 4 + 1 = 13 and 2 * 4 + 2 = 10. No two combinations share a key.
TEST(IndexFormatKey, SixteenAndThirtyTwoBitPerEndianMode) {
  EXPECT_EQ(native::IndexFormatKey(false, 0), 1u);
  EXPECT_EQ(native::IndexFormatKey(false, 3), 13u);
  EXPECT_EQ(native::IndexFormatKey(true, 0), 2u);
  EXPECT_EQ(native::IndexFormatKey(true, 2), 10u);
}

// Bit 31 of the header gives the index width and the two bits below it the endian mode, so
// 0xC0000000 is 32-bit with mode 2. Only the low 24 bits of the size count: 0xFF000102 becomes
// 0x102, then 0x104. In the 0xE0000000 window the physical address gains 0x1000, so 0xE0100000
// gives 0x00101000.
TEST(DecodeIndexBuffer, HeaderAddressAndSize) {
  const struct {
    uint32_t header, address, size;
    bool is32;
    uint32_t endian, physical, bytes;
  } cases[] = {
      {0x20000000, 0xA0100000, 0x00000100, false, 1, 0x00100000, 0x100},
      {0xC0000000, 0x00100000, 0xFF000102, true, 2, 0x00100000, 0x104},  // size rounded up to words
      {0x60000000, 0xE0100000, 0x00000006, false, 3, 0x00101000, 0x8},   // the shifted window
      {0x00000000, 0xDFFFFFFF, 0x00000003, false, 0, 0x1FFFFFFF, 0x3},
  };
  for (const auto& c : cases) {
    const auto info = native::DecodeIndexBuffer(c.header, c.address, c.size);
    EXPECT_EQ(info.index_32bit, c.is32) << std::hex << c.header;
    EXPECT_EQ(info.endian_mode, c.endian) << std::hex << c.header;
    EXPECT_EQ(info.address, c.physical) << std::hex << c.address;
    EXPECT_EQ(info.size, c.bytes) << std::hex << c.size;
  }
}

TEST(IndexDmaLog, OncePerHeaderCombination) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  native::LogIndexDmaOnce(0x20000010);  // 16-bit, endian 1
  // Only the low bits differ from the first header, and they take no part in the combination, so
  // this call must add no line.
  native::LogIndexDmaOnce(0x20000020);  // the same combination
  native::LogIndexDmaOnce(0xC0000000);  // 32-bit, endian 2
  ziv::RemoveSink(sink);
  std::vector<std::string> lines;
  for (const auto& e : sink->TakeSnapshot().entries) {
    // The sink receives whatever else is logged meanwhile, so only lines that begin with this
    // prefix are compared.
    if (e.text.rfind("native: index DMA", 0) == 0) lines.push_back(e.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"native: index DMA 16-bit endian 1 (header 20000010)",
                                             "native: index DMA 32-bit endian 2 (header C0000000)"}));
}

// 0xFFFFFFFF is the answer for no restart. The reset register is cut to 24 bits before the width
// check, so 0xFF00FFFF becomes 0xFFFF and fits 16-bit indices, while 0x10000 does not.
TEST(PrimitiveRestartIndex, OnlyStripsWithRestartEnabled) {
  constexpr uint32_t kEnabled = 1u << 21;
  const struct {
    uint32_t primitive, mode, reset;
    bool is32;
    uint32_t restart;
  } cases[] = {
      {6, kEnabled, 0x10000, false, 0xFFFFFFFF},  // 16-bit cannot hold it
      {6, kEnabled, 0x10000, true, 0x10000},
      {3, kEnabled, 0xFF00FFFF, false, 0xFFFF},   // 24 bits of the register
      {6, 0, 0xFFFF, false, 0xFFFFFFFF},          // restart off
      {4, kEnabled, 0xFFFF, false, 0xFFFFFFFF},   // triangle list
      {13, kEnabled, 0xFFFF, true, 0xFFFFFFFF},   // quad list
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native::PrimitiveRestartIndex(c.primitive, c.mode, c.reset, c.is32), c.restart)
        << c.primitive << " " << c.reset << " " << c.is32;
  }
}

TEST(IndexCache, TwoWaysPerSlotReplacedAlternately) {
  native::IndexCache cache;
  native::TrackedBuffer a, b, c;
  // Three buffers in one slot: the same address with three sizes.
  auto miss = cache.Find(0x00100000, 0x100, 0xFFFFFFFF, 1, false);
  EXPECT_FALSE(miss.hit);
  // Store writes to the place the preceding Find chose, so the result of a miss has to be passed
  // on to it. This first miss fills way 0 and the next one way 1.
  cache.Store(miss, 0x00100000, 0x100, 0xFFFFFFFF, 1, 11, &a);
  miss = cache.Find(0x00100000, 0x200, 0xFFFFFFFF, 1, false);
  EXPECT_FALSE(miss.hit);
  cache.Store(miss, 0x00100000, 0x200, 0xFFFFFFFF, 1, 22, &b);

  auto hit = cache.Find(0x00100000, 0x100, 0xFFFFFFFF, 1, false);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.entry->key, 11u);
  EXPECT_EQ(cache.Find(0x00100000, 0x200, 0xFFFFFFFF, 1, false).entry->record, &b);
  // Another restart or format is another buffer; always-dirty never matches.
  EXPECT_FALSE(cache.Find(0x00100000, 0x100, 0xFFFF, 1, false).hit);
  EXPECT_FALSE(cache.Find(0x00100000, 0x100, 0xFFFFFFFF, 2, false).hit);
  EXPECT_FALSE(cache.Find(0x00100000, 0x100, 0xFFFFFFFF, 1, true).hit);

  // A hit stores into its own way without flipping; the third buffer replaces way 0 (the first).
  cache.Store(hit, 0x00100000, 0x100, 0xFFFFFFFF, 1, 11, &a);
  // Both ways are taken by now. Had the hit's store flipped the replacement order, this miss would
  // evict the 0x200 buffer instead of the 0x100 one.
  miss = cache.Find(0x00100000, 0x300, 0xFFFFFFFF, 1, false);
  cache.Store(miss, 0x00100000, 0x300, 0xFFFFFFFF, 1, 33, &c);
  EXPECT_FALSE(cache.Find(0x00100000, 0x100, 0xFFFFFFFF, 1, false).hit);
  EXPECT_TRUE(cache.Find(0x00100000, 0x200, 0xFFFFFFFF, 1, false).hit);
  EXPECT_TRUE(cache.Find(0x00100000, 0x300, 0xFFFFFFFF, 1, false).hit);
}

// The stride is in dwords and the low two bits of the fetch word are dropped: 0x1FFFF000 + 2 * 3 *
// 4 = 0x1FFFF018, seen at 0xBFFFF018, with 4 * 3 * 4 = 48 bytes. With 400 vertices the 4800 bytes
// would end at 0x200002D8, past the 512 MiB of physical memory. Both wrapping rows have a product
// of exactly 2^32, which is 0 in 32 bits.
TEST(RectListVertices, VerticesInThePhysicalWindow) {
  const struct {
    const char* name;
    uint32_t word, stride, start, count;
    bool valid;
    uint32_t address, bytes;
  } cases[] = {
      {"near the top of memory", 0x1FFFF003, 3, 2, 4, true, 0xBFFFF018, 48},
      {"empty fetch constant", 0x00000003, 3, 2, 4, false, 0, 0},
      {"zero stride", 0x00100000, 0, 0, 4, false, 0, 0},
      {"past the top of memory", 0x1FFFF003, 3, 2, 400, false, 0, 0},
      {"a count that wraps in 32 bits", 0x00100000, 4, 0, 0x10000000, false, 0, 0},
      {"a start that wraps in 32 bits", 0x00100000, 16, 0x04000000, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto span = native::RectListVertices(c.word, c.stride, c.start, c.count);
    EXPECT_EQ(span.valid, c.valid) << c.name;
    EXPECT_EQ(span.guest_address, c.address) << c.name;
    EXPECT_EQ(span.bytes, c.bytes) << c.name;
  }
}

TEST(UserVertexBytes, CountTimesStrideWithoutWrapping) {
  // Starts at a value no call here produces, so the result can't be mistaken for an untouched
  // variable.
  uint32_t bytes = 1;
  EXPECT_TRUE(native::UserVertexBytes(0x40000000, 3, 20, bytes));
  EXPECT_EQ(bytes, 60u);
  EXPECT_FALSE(native::UserVertexBytes(0, 3, 20, bytes));
  EXPECT_FALSE(native::UserVertexBytes(0x40000000, 3, 0, bytes));
  EXPECT_FALSE(native::UserVertexBytes(0x40000000, 0x10000001, 16, bytes)) << "wraps to 16 bytes in 32 bits";
  // A refused call also clears the output, so the 16 that the wrapped product would give never
  // reaches the caller.
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(native::UserVertexBytes(0xFFFFFF00, 16, 32, bytes)) << "past 4 GiB";
  // Each unit counts 16 bytes up to a ceiling of 1024: 3 gives 48, while 100 would give 1600 and
  // is capped.
  EXPECT_EQ(native::CappedRectangleBytes(100), 1024u);
  EXPECT_EQ(native::CappedRectangleBytes(3), 48u);
}

// Any one of the three flags is enough to make the answer false, whatever the text says. The
// comparison is case-sensitive.
TEST(IsDlssOff, ExactTextAndOnlyOnTheDirectPath) {
  EXPECT_TRUE(native::IsDlssOffFor(false, false, false, "off"));
  EXPECT_FALSE(native::IsDlssOffFor(false, false, false, "OFF"));
  EXPECT_FALSE(native::IsDlssOffFor(false, false, false, "quality"));
  EXPECT_FALSE(native::IsDlssOffFor(true, false, false, "off"));
  EXPECT_FALSE(native::IsDlssOffFor(false, true, false, "off"));
  EXPECT_FALSE(native::IsDlssOffFor(false, false, true, "off"));
}

}  // namespace
