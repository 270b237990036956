// What the capture computes before a structure build: strip triangles, list counts, keys, instanced copies, and
// the character buffer room of list and strip draws.
#include "native_renderer/rt_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace aerolith::native;

TEST(RtStrips, TrianglesKeepOneWinding) {
  const std::vector<uint32_t> strip = {0, 1, 2, 3, 0xFFFF, 4, 5, 6};
  EXPECT_EQ(RtStripToList(strip, 0xFFFF, 0xFFFFFFFF), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 4, 5, 6}));
  // The strip-cut value restarts as well; runs of one or two indices make nothing.
  const std::vector<uint32_t> cut = {7, 8, 9, 10, 11, 40, 1, 2, 40, 3, 4, 5};
  EXPECT_EQ(RtStripToList(cut, 0xFFFFFFFF, 40),
            (std::vector<uint32_t>{7, 8, 9, 9, 8, 10, 9, 10, 11, 3, 4, 5}));
  EXPECT_EQ(RtListIndexCount(true, cut, 0xFFFFFFFF, 40), 12u);
  EXPECT_EQ(RtListIndexCount(true, strip, 0xFFFF, 0xFFFFFFFF), 9u);
  EXPECT_EQ(RtListIndexCount(false, strip, 0xFFFF, 0xFFFFFFFF), 6u);
}

TEST(RtKeys, SameDrawSameKeyAndSixtyFourthsApart) {
  float t[12] = {1, 0, 0, 100, 0, 1, 0, 5, 0, 0, 1, -7};
  const uint64_t key = RtInstanceKey(0x1234, t);
  EXPECT_EQ(RtInstanceKey(0x1234, t), key);
  EXPECT_NE(RtInstanceKey(0x1235, t), key);
  float moved[12];
  std::copy(t, t + 12, moved);
  moved[3] += 1.0f / 64.0f;
  EXPECT_NE(RtInstanceKey(0x1234, moved), key);
  EXPECT_NE(HashTransform(moved), HashTransform(t));
  moved[3] = t[3] + 1.0f / 256.0f;  // rounds to the same 64th
  EXPECT_EQ(HashTransform(moved), HashTransform(t));
}

TEST(RtInstancedCopies, TwoAndFourRegisterCopies) {
  std::vector<float> c(256 * 4, 0.0f);
  // K = 2, copy 1: R0 = position, R1 = (1, 0, 0): a pure translation.
  float* r0 = &c[(100 + 2) * 4];
  r0[0] = 3;
  r0[1] = 4;
  r0[2] = 5;
  r0[4] = 1;
  float t[12];
  ASSERT_TRUE(RtCopyTransform(c.data(), 100, 2, 1, t));
  EXPECT_EQ(std::vector<float>(t, t + 12), (std::vector<float>{1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5}));
  // K = 4: columns of four registers become rows.
  for (int r = 0; r < 4; ++r) {
    for (int j = 0; j < 4; ++j) c[(100 + r) * 4 + j] = float(r * 10 + j);
  }
  ASSERT_TRUE(RtCopyTransform(c.data(), 100, 4, 0, t));
  EXPECT_EQ(std::vector<float>(t, t + 12), (std::vector<float>{0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32}));
  c[101 * 4] = std::nanf("");
  EXPECT_FALSE(RtCopyTransform(c.data(), 100, 4, 0, t));
}

// Each captured draw's records (list index count of them) lie inside its own stream-output range, and the ranges
// of a frame never overlap: a strip writes more records than it has indices.
TEST(RtCharacterBuffers, RoomFollowsTheRecordsAStripWrites) {
  RtCharacterBuffers buffers;
  struct Draw {
    bool strip;
    std::vector<uint32_t> indices;
  };
  const std::vector<Draw> draws = {{false, std::vector<uint32_t>(30, 1)},
                                   {true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                   {true, {0, 1, 2, 3, 0xFFFF, 4, 5, 6}},
                                   {false, {0, 1, 2, 3}}};
  uint64_t end = 0;
  for (const Draw& d : draws) {
    const uint32_t records = RtListIndexCount(d.strip, d.indices, 0xFFFF, 0xFFFFFFFF);
    const RtCharacterBuffers::Room room = buffers.Reserve(records);
    ASSERT_TRUE(room.ok);
    EXPECT_EQ(room.offset, end) << "starts where the last draw's records end";
    EXPECT_GE(room.size, uint64_t(records) * 32) << "stream output writes every record";
    buffers.Commit(room);
    end = room.offset + uint64_t(records) * 32;
  }
  EXPECT_EQ(buffers.bytes_used(), (30 + 24 + 9 + 3) * 32u);
  // The 64 MiB bound is checked against the records too.
  EXPECT_FALSE(buffers.Reserve(uint32_t(RtCharacterBuffers::kBufferBytes / 32)).ok);
  EXPECT_FALSE(buffers.Reserve(0).ok);
  // Two built frames use buffers 0 and 1 in turn.
  EXPECT_EQ(buffers.next(), 0u);
  buffers.Built();
  EXPECT_EQ(buffers.built(), 0u);
  EXPECT_EQ(buffers.next(), 1u);
  EXPECT_EQ(buffers.bytes_used(), 0u);
  buffers.Built();
  EXPECT_EQ(buffers.built(), 1u);
}

}  // namespace
