// The device constant shadow with the mirror off: which ring runs are kept, the order they land in, the literal
// records that fit the 512 registers (and where a pixel register lands), and that the mirror makes both inert.
#include "native_renderer/d3d12/constant_shadow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"

namespace aerolith::native {
namespace {

constexpr uint32_t kDevice = 0x40000000;
constexpr uint32_t kShader = 0x40010000;
constexpr uint32_t kRing = 0x40020000;
constexpr uint32_t kDataBase = 0xA0100000;  // guest physical window: physical 0x100000

class ConstantShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    // Ring values: register i of the ring holds the word 0x1000 + i in each of its four components.
    for (uint32_t i = 0; i < 256; ++i) {
      for (uint32_t c = 0; c < 4; ++c) Be32(kRing + 16 * i + 4 * c, 0x1000 + i);
    }
  }
  void Be32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) base_[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  void Be16(uint32_t at, uint32_t v) {
    base_[at] = uint8_t(v >> 8);
    base_[at + 1] = uint8_t(v);
  }
  uint32_t Shadow(uint32_t reg, uint32_t component = 0) {  // register of the 512-register run
    const uint8_t* p = base_ + kDevice + kVertexConstantShadow + 16 * reg + 4 * component;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  // A definition table of literal records {register, dwords}; record i's values are 0xC0DE0000 + 16 i + dword.
  void PutLiterals(const std::vector<std::pair<uint32_t, uint32_t>>& records) {
    Be32(kShader + 20, 0x100);
    const uint32_t table = kShader + 0x100;
    Be32(table + 16, uint32_t(8 * records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
      Be16(table + 20 + 8 * uint32_t(i), records[i].first);
      Be16(table + 22 + 8 * uint32_t(i), records[i].second);
      Be32(table + 24 + 8 * uint32_t(i), 0x400 * uint32_t(i));
      for (uint32_t d = 0; d < 8; ++d) {
        uint8_t* p = memory_.TranslatePhysical(kDataBase + 0x400 * uint32_t(i) + 4 * d);
        const uint32_t v = 0xC0DE0000 + 16 * uint32_t(i) + d;
        for (int b = 0; b < 4; ++b) p[b] = uint8_t(v >> (24 - 8 * b));
      }
    }
  }
  static ConstantShadow::Switches MirrorOff(bool ring_constants = true) {
    ConstantShadow::Switches s;
    s.pm4_mirror = false;
    s.ring_constants = ring_constants;
    return s;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  ConstantShadow shadow_;
};

TEST_F(ConstantShadowTest, RingRunsInsideTheirBankAreKeptAndLandInOrder) {
  const struct Case {
    uint8_t stage;
    uint32_t first, count, ring;
    bool kept;
  } cases[] = {
      {0, 250, 6, kRing, true},        {0, 251, 6, kRing, false}, {1, 0, 0, kRing, false},
      {1, 0, 4, 0, false},             {1, 2, 0xFFFFFFFF, kRing, false},  // a 32-bit sum would wrap to 1
      {1, 10, 2, kRing + 16 * 3, true},
  };
  for (const Case& c : cases) shadow_.NoteRingConstants(MirrorOff(), c.stage, c.first, c.count, c.ring);
  ASSERT_EQ(shadow_.requests().size(), 2u);
  // A later run over the same registers wins.
  shadow_.NoteRingConstants(MirrorOff(), 0, 252, 1, kRing + 16 * 100);
  shadow_.FlushRingConstants(MirrorOff(), base_, kDevice);
  EXPECT_TRUE(shadow_.requests().empty());
  EXPECT_EQ(Shadow(250), 0x1000u);
  EXPECT_EQ(Shadow(251, 3), 0x1001u);
  EXPECT_EQ(Shadow(252), 0x1000u + 100);
  EXPECT_EQ(Shadow(255), 0x1005u);
  EXPECT_EQ(Shadow(256 + 10), 0x1003u);  // pixel c10 from ring register 3
  EXPECT_EQ(Shadow(256 + 11, 2), 0x1004u);
  EXPECT_EQ(Shadow(256 + 12), 0u);

  // With kx_native_ring_constants off the runs are recorded and then discarded.
  shadow_.NoteRingConstants(MirrorOff(false), 0, 0, 1, kRing);
  EXPECT_EQ(shadow_.requests().size(), 1u);
  shadow_.FlushRingConstants(MirrorOff(false), base_, kDevice);
  EXPECT_TRUE(shadow_.requests().empty());
  EXPECT_EQ(Shadow(0), 0u);
}

TEST_F(ConstantShadowTest, LiteralsFillTheRegistersTheirRecordsName) {
  // 300 is pixel c44; 511 + 4 dwords ends exactly at 2048, + 5 would pass it and is skipped, the walk goes on;
  // a zero count ends it.
  PutLiterals({{300, 4}, {511, 5}, {511, 4}, {2, 6}, {20, 0}, {30, 4}});
  shadow_.NoteRingConstants(MirrorOff(false), 0, 40, 1, kRing);  // ring runs off: flushed away, not copied
  shadow_.NoteShaderLiterals(MirrorOff(false), base_, kDevice, kShader, kDataBase);
  EXPECT_TRUE(shadow_.requests().empty());
  EXPECT_EQ(kVertexConstantShadow + 16 * 300, 0x700u + 4800);
  EXPECT_EQ(Shadow(300), 0xC0DE0000u);
  EXPECT_EQ(Shadow(300, 3), 0xC0DE0003u);
  EXPECT_EQ(Shadow(511), 0xC0DE0020u);  // record 2, not record 1
  EXPECT_EQ(Shadow(511, 3), 0xC0DE0023u);
  EXPECT_EQ(Shadow(2), 0xC0DE0030u);
  EXPECT_EQ(Shadow(3, 1), 0xC0DE0035u);  // 6 dwords: c2 whole and half of c3
  EXPECT_EQ(Shadow(3, 2), 0u);
  EXPECT_EQ(Shadow(30), 0u);  // after the end
  EXPECT_EQ(Shadow(40), 0u);

  // The table is read through the capture view: a captured copy that names other registers wins over live memory.
  graphics::guest::WorkBatch batch;
  batch.bytes.assign(base_ + kShader, base_ + kShader + 0x200);
  const uint32_t record0 = 0x100 + 20;
  batch.bytes[record0] = 0, batch.bytes[record0 + 1] = 100;  // register 100
  batch.command_ranges = {{kShader, 0x200, 0}};
  graphics::guest::WorkCmd cmd;
  cmd.range_count = 1;
  graphics::guest::ScopedCaptureView view(batch, cmd);
  shadow_.NoteShaderLiterals(MirrorOff(), base_, kDevice, kShader, kDataBase);
  EXPECT_EQ(Shadow(100), 0xC0DE0000u);

  // No table, or no data base: nothing.
  std::memset(base_ + kDevice + kVertexConstantShadow, 0, 0x2000);
  shadow_.NoteShaderLiterals(MirrorOff(), base_, kDevice, kShader, 0);
  EXPECT_EQ(Shadow(100), 0u);
}

TEST_F(ConstantShadowTest, TheMirrorMakesBothInert) {
  PutLiterals({{0, 4}});
  ConstantShadow::Switches mirror;
  mirror.pm4_mirror = true;
  shadow_.NoteRingConstants(mirror, 0, 0, 4, kRing);
  EXPECT_TRUE(shadow_.requests().empty());
  shadow_.NoteRingConstants(MirrorOff(), 0, 0, 4, kRing);
  shadow_.NoteShaderLiterals(mirror, base_, kDevice, kShader, kDataBase);
  EXPECT_EQ(shadow_.requests().size(), 1u);
  EXPECT_EQ(Shadow(0), 0u);
  // A flush with the mirror on empties the list without copying.
  shadow_.FlushRingConstants(mirror, base_, kDevice);
  EXPECT_TRUE(shadow_.requests().empty());
  EXPECT_EQ(Shadow(0), 0u);
}

}  // namespace
}  // namespace aerolith::native
