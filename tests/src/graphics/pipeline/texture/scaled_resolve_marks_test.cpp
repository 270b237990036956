// The two-level scaled-resolve page marks against a plain bitset of 131072 pages.
#include <gtest/gtest.h>

#include <bitset>
#include <memory>
#include <random>

#include "graphics/pipeline/texture/cache.h"

namespace {

using ziv::graphics::ScaledResolveMarks;
// Pages are 4 KiB, so an address shifted right by 12 is its index in the model.
constexpr uint32_t kPages = ScaledResolveMarks::kGuestSize >> 12;

// Checks both levels: the page words bit for bit, then the summary bit of each word, which must be
// set exactly when the word has a marked page, so a stale bit fails as well as a missing one. A
// failed ASSERT only leaves this helper, which is why the caller tests HasFatalFailure.
void ExpectConsistent(const ScaledResolveMarks& marks, const std::bitset<kPages>& model) {
  for (uint32_t w = 0; w < ScaledResolveMarks::kPageWordCount; ++w) {
    uint32_t expected = 0;
    for (uint32_t p = 0; p < 32; ++p) expected |= uint32_t(model[w * 32 + p]) << p;
    ASSERT_EQ(marks.pages()[w], expected) << "word " << w;
    // Word 70, for example, is bit 6 of block word 1.
    ASSERT_EQ(bool((marks.blocks()[w >> 6] >> (w & 63)) & 1), expected != 0) << "block bit of word " << w;
  }
}

TEST(ScaledResolveMarks, MatchBitsetModel) {
  for (bool pre_mask : {true, false}) {
    auto marks = std::make_unique<ScaledResolveMarks>();
    auto model = std::make_unique<std::bitset<kPages>>();
    // Fixed seeds, one for each mode, make a failing step repeatable.
    std::mt19937 random(pre_mask ? 11 : 12);
    // Ranges cluster in a few megabytes so that marks, unmarks and queries overlap, with some large ones.
    auto pick = [&](uint32_t& start, uint32_t& length) {
      start = (random() % 4 == 0) ? random() % ScaledResolveMarks::kGuestSize : 0x3F00000 + random() % 0x400000;
      uint32_t size_class = random() % 4;
      length = size_class == 0   ? 1 + random() % 4096
               : size_class == 1 ? 1 + random() % 0x40000
               : size_class == 2 ? 1 + random() % 0x1000000
                                 : 1 + random() % 64;
      // Since start is below kGuestSize, at least one byte remains, and the last page computed
      // from start + length - 1 neither underflows nor leaves the model.
      length = std::min(length, ScaledResolveMarks::kGuestSize - start);
    };
    for (int step = 0; step < 3000; ++step) {
      uint32_t start, length;
      pick(start, length);
      uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
      switch (random() % 3) {
        case 0:
          marks->Mark(start, length);
          for (uint32_t p = first_page; p <= last_page; ++p) model->set(p);
          break;
        case 1:
          // Unmark takes the inclusive last address where Mark takes a length.
          marks->Unmark(start, start + length - 1, pre_mask);
          for (uint32_t p = first_page; p <= last_page; ++p) model->reset(p);
          break;
        default: {
          bool expected = false;
          for (uint32_t p = first_page; p <= last_page && !expected; ++p) expected = (*model)[p];
          ASSERT_EQ(marks->IsAnyMarked(start, length), expected) << "step " << step;
          break;
        }
      }
      if (step % 100 == 0) {
        ExpectConsistent(*marks, *model);
        if (HasFatalFailure()) return;
      }
    }
    ExpectConsistent(*marks, *model);
  }
}

TEST(ScaledResolveMarks, CpuWriteKeepsTheUnwrittenPages) {
  ScaledResolveMarks marks;
  marks.Mark(0x100000, 0x40000);  // pages 0x100-0x13F, two page words
  // The write covers only part of page 0x110, yet the whole page loses its mark while pages 0x10F
  // and 0x111 keep theirs.
  marks.Unmark(0x110800, 0x110900, true);
  EXPECT_FALSE(marks.IsAnyMarked(0x110000, 0x1000));
  EXPECT_TRUE(marks.IsAnyMarked(0x10F000, 0x1000));
  EXPECT_TRUE(marks.IsAnyMarked(0x111000, 0x1000));
  EXPECT_TRUE(marks.IsAnyMarked(0x13F000, 1));
  // Starts right after the last marked page, so a long query must not pick up its neighbour.
  EXPECT_FALSE(marks.IsAnyMarked(0x140000, 0x10000000));
  // The last page of the guest space, and a write reaching past it.
  marks.Mark(0x1FFFFFFF, 1);
  EXPECT_TRUE(marks.IsAnyMarked(0x1FFFF000, 0x1000));
  marks.Unmark(0x1FFFF000, 0xFFFFFFFF, false);
  EXPECT_FALSE(marks.IsAnyMarked(0x1FFFF000, 0x1000));
}

}  // namespace
