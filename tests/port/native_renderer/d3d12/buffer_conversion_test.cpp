// Guest buffer conversion: index endian modes, restart and 24-bit indices, vertex elements swapped per declaration,
// and the index range (vector path against the scalar one, restart-only and negative ranges).
#include "native_renderer/d3d12/buffer_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/index_capture.h"

namespace aerolith::native {
namespace {

// Places big-endian guest bytes in physical memory, runs the conversion or the index range search
// over them, and compares the result with values worked out by hand or by the scalar routine.
// Conversion reads through the virtual base and the range search through the physical one, both at
// the same address. Memory is initialised before each test, and bytes must be put in place before
// a format or range that points at them is used.
constexpr uint32_t kPhysical = 0x00200000;

class BufferConversionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory_.Initialize()); }
  // Random trials can produce zero indices, and memcpy must not be given the null pointer an empty
  // vector may return.
  void Put(const std::vector<uint8_t>& bytes, uint32_t at = kPhysical) {
    if (!bytes.empty()) std::memcpy(memory_.TranslatePhysical(at), bytes.data(), bytes.size());
  }
  // Offsets are bytes from the buffer's start, with the end excluded. The 0xCC fill occurs in no
  // expected result, so a byte left unwritten shows up.
  std::vector<uint8_t> Copy(const GuestBufferFormat& f, uint32_t first, uint32_t end) {
    std::vector<uint8_t> out(end - first, 0xCC);
    CopyGuestBufferRange(memory_.virtual_membase(), f, first, end, out.data());
    return out;
  }
  ziv::memory::Memory memory_;
};

TEST_F(BufferConversionTest, IndicesTakeTheEndianModeRestartAnd24Bits) {
  // As big-endian values these are 0x0001, 0x0002, 0xFFFF and 0x1234, or 0x00010002 and 0xFFFF1234
  // when read as 32 bits.
  Put({0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34});
  const struct {
    const char* name;
    uint32_t format, restart;
    std::vector<uint8_t> want;
  } cases[] = {
      {"16-bit, 8-in-16", IndexFormatKey(false, 1), 0xFFFF, {0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0x34, 0x12}},
      {"16-bit, none", IndexFormatKey(false, 0), kNoRestartIndex, {0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34}},
      {"16-bit, 8-in-32", IndexFormatKey(false, 2), kNoRestartIndex, {0x02, 0x00, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF}},
      {"16-bit, 16-in-32", IndexFormatKey(false, 3), kNoRestartIndex, {0x00, 0x02, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF}},
      {"16-bit restart 0x0100 becomes 0xFFFF", IndexFormatKey(false, 0), 0x0100,
       {0xFF, 0xFF, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34}},
      {"32-bit, 8-in-32: the top byte goes", IndexFormatKey(true, 2), kNoRestartIndex,
       {0x02, 0x00, 0x01, 0x00, 0x34, 0x12, 0xFF, 0x00}},
      {"32-bit restart in 24 bits becomes all ones", IndexFormatKey(true, 2), 0x10002,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0xFF, 0x00}},
  };
  // Restart is compared after the endian mode is applied: with no swap the bytes 00 01 read as
  // 0x0100 on the host and match that restart. Mode 2 on 16-bit indices swaps whole words, so
  // neighbours trade places and 1, 2 becomes 2, 1. A 32-bit 0xFFFF1234 loses its top byte and
  // becomes 0x00FF1234.
  for (const auto& c : cases) {
    GuestBufferFormat f;
    f.address = kPhysical;
    f.size = 8;
    f.format = c.format;
    f.restart = c.restart;
    EXPECT_EQ(Copy(f, 0, 8), c.want) << c.name;
  }
  // A window inside the buffer swaps with the buffer's groups.
  GuestBufferFormat f;
  f.address = kPhysical, f.size = 8, f.format = IndexFormatKey(false, 2);
  // Both ends fall inside a four-byte group. Swapping from the window's own start would give FF FF
  // 02 00 instead.
  EXPECT_EQ(Copy(f, 2, 6), (std::vector<uint8_t>{0x01, 0x00, 0x34, 0x12}));
}

TEST_F(BufferConversionTest, VertexElementsSwapPerTheDeclarationFromTheFirstVertexByTheStreamsByteOrder) {
  // Declaration at guest 0x100000 (virtual): one float3 position and one 16-bit pair of stream 0, stride 16.
  uint8_t* declaration = memory_.TranslateVirtual(0x100000);
  const uint8_t object[52 + 36] = {};
  std::memcpy(declaration, object, sizeof(object));
  declaration[27] = 2;
  const uint8_t e0[12] = {0, 0, 0, 0, 0x00, 0x2A, 0x23, 0xB9, 0, 0, 0, 0};
  const uint8_t e1[12] = {0, 0, 0, 12, 0x00, 0x2C, 0x23, 0x5F, 0, 5, 0, 0};
  const uint8_t end[12] = {0, 0xFF};
  std::memcpy(declaration + 52, e0, 12);
  std::memcpy(declaration + 64, e1, 12);
  std::memcpy(declaration + 76, end, 12);
  std::vector<uint8_t> vertex(32);
  // Each byte holds its own offset, so the output shows where every byte came from.
  for (size_t i = 0; i < vertex.size(); ++i) vertex[i] = uint8_t(i);
  Put(vertex);
  GuestBufferFormat f;
  f.address = kPhysical, f.size = 32, f.declaration = 0x100000, f.stride = 16, f.format = 2 << 2;  // 8-in-32
  const std::vector<uint8_t> out = Copy(f, 0, 32);
  // The three floats are reversed in fours, but the pair at offset 12 is swapped in twos. Applying
  // the stream's 8-in-32 order blindly would end in 15, 14, 13, 12.
  const std::vector<uint8_t> first = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 13, 12, 15, 14};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), first);
  // The second vertex starts at 16, and its first float is reversed as well, so byte 19 comes
  // first.
  EXPECT_EQ(out[16], 19);
  // A stream in the GPU's own byte order is the host's already.
  f.format = 0;
  EXPECT_EQ(Copy(f, 0, 32), vertex);
}

TEST_F(BufferConversionTest, TheVectorIndexRangeEqualsTheScalarOne) {
  // The fixed seed repeats the same trials on every run, so a reported trial number can be
  // reproduced.
  std::mt19937 random(7);
  uint8_t* physical = memory_.physical_membase();
  for (int trial = 0; trial < 400; ++trial) {
    VertexRange range;
    range.index_32bit = trial % 2;
    // Of every four trials, two use the usual swap for their width with an all-ones restart; the
    // other two draw any mode and a restart from 0 to 7.
    const bool fast = trial % 4 < 2;
    range.endian_mode = fast ? (range.index_32bit ? 2 : 1) : random() % 4;
    range.restart = fast ? (range.index_32bit ? 0xFFFFFF : 0xFFFF) : random() % 8;
    range.index_address = kPhysical;
    range.start_index = random() % 5;
    // Zero to 69 indices covers the empty range and lengths that leave a remainder after whole
    // vectors.
    range.index_count = random() % 70;
    range.index_size = (range.start_index + range.index_count) * (range.index_32bit ? 4 : 2);
    range.base_vertex = int32_t(random() % 20) - 5;
    std::vector<uint8_t> bytes(range.index_size);
    // About a third of the bytes are 0xFF and the rest 0 to 3, so restart indices and small vertex
    // numbers both turn up.
    for (auto& b : bytes) b = uint8_t(random() % 3 == 0 ? 0xFF : random() % 4);
    Put(bytes);
    // Each routine writes its answer into the range it is given, so each gets its own copy.
    VertexRange fast_range = range, scalar = range;
    ComputeIndexRange(physical, fast_range);
    ComputeIndexRangeScalar(physical, scalar);
    ASSERT_EQ(fast_range.first, scalar.first) << trial;
    ASSERT_EQ(fast_range.end, scalar.end) << trial;
  }
}

TEST_F(BufferConversionTest, IndexRangeEdgeCases) {
  uint8_t* physical = memory_.physical_membase();
  auto range_of = [&](std::vector<uint8_t> bytes, bool wide, uint32_t mode, uint32_t restart, int32_t base) {
    Put(bytes);
    VertexRange r;
    r.index_32bit = wide, r.endian_mode = mode, r.restart = restart, r.base_vertex = base;
    r.index_address = kPhysical;
    r.index_count = uint32_t(bytes.size()) / (wide ? 4 : 2);
    r.index_size = uint32_t(bytes.size());
    ComputeIndexRange(physical, r);
    return std::pair(r.first, r.end);
  };
  const auto none = std::pair(0u, kNoEndVertex);
  EXPECT_EQ(range_of({0xFF, 0xFF, 0xFF, 0xFF}, false, 1, 0xFFFF, 0), none);
  // Indices 3 and 9 plus base 2 give 5 and 11, and the end is one past the last vertex: 12. The
  // restart index is left out.
  EXPECT_EQ(range_of({0x00, 0x03, 0x00, 0x09, 0xFF, 0xFF}, false, 1, 0xFFFF, 2), std::pair(5u, 12u));
  EXPECT_EQ(range_of({0x00, 0x03}, false, 1, 0xFFFF, -4), none);  // the lowest vertex would be negative
  // 24-bit indices: the top byte does not count.
  EXPECT_EQ(range_of({0xAB, 0x00, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF}, true, 2, 0xFFFFFF, 0), std::pair(7u, 8u));
  // Too few bytes for the indices asked: nothing, but the range counts as computed.
  VertexRange r;
  // Four indices need at least 8 bytes, one more than the size given.
  r.index_address = kPhysical, r.index_count = 4, r.index_size = 7;
  ComputeIndexRange(physical, r);
  EXPECT_EQ(r.end, kNoEndVertex);
  EXPECT_TRUE(r.computed);
}

}  // namespace
}  // namespace aerolith::native
