// The HDR watch's scan of a 16-bit float image and its choice of the watched frame, and the breadcrumb ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_lines.h"
#include "native_renderer/d3d12/diagnostic_reports.h"
#include "native_renderer/d3d12/hdr_watch.h"

namespace {

using aerolith::native::HdrWatchScan;
using aerolith::native::HdrWatchState;

// Half-float bits (checked with Python's struct 'e'): 30.0 is 0x4F80, 29.5 0x4F60, 2.0 0x4000, 1.0 0x3C00.
constexpr uint16_t k30 = 0x4F80, k29_5 = 0x4F60, k29_75 = 0x4F70, k2 = 0x4000, k1 = 0x3C00, k0_25 = 0x3400;

TEST(HdrWatch, HalfBitsBecomeTheirFloats) {
  EXPECT_EQ(aerolith::native::HalfBitsToFloat(k30), 30.0f);
  EXPECT_EQ(aerolith::native::HalfBitsToFloat(0xC000), -2.0f);
  EXPECT_EQ(aerolith::native::HalfBitsToFloat(0x0001), 5.9604644775390625e-8f);  // the smallest subnormal
  EXPECT_TRUE(std::isinf(aerolith::native::HalfBitsToFloat(0x7C00)));
}

// A 4-wide image of 402 rows with a pitch of 40 bytes (8 of padding a row): sentinels count only from row 400 on,
// dashes everywhere; the probe reads its texel.
TEST(HdrWatch, TheScanCountsSentinelsFromRow400DashesEverywhereAndReadsTheProbe) {
  constexpr uint32_t kWidth = 4, kHeight = 402, kPitch = 40;
  std::vector<uint8_t> image(size_t(kPitch) * kHeight, 0);
  auto put = [&](uint32_t x, uint32_t y, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    const uint16_t texel[4] = {r, g, b, a};
    std::memcpy(&image[size_t(y) * kPitch + 8 * x], texel, 8);
  };
  put(0, 10, 0, 0, k30, k1);      // a dash in an upper row
  put(1, 401, 0, 0, k30, k1);     // a dash; 30 is above the sentinels' 29.5
  put(2, 400, 0, 0, k29_5, k1);   // the first sentinel
  put(3, 401, k0_25, 0, k2, k1);  // 2 is not above 8 x 0.25: no sentinel
  put(0, 401, 0, 0, k2 + 1, k1);  // a sentinel
  put(2, 399, 0, 0, k29_5, k1);   // above row 400: no sentinel
  put(3, 400, 0, 0, k29_75, k1);  // above 29.5: neither
  put(1, 5, k1, 0, k30, k1);      // red not 0: no dash
  const HdrWatchScan scan = aerolith::native::ScanHdrWatch(image, kPitch, kWidth, kHeight, 2, 400);
  EXPECT_EQ(scan.sentinels, 2);
  EXPECT_EQ(scan.first_x, 2);
  EXPECT_EQ(scan.first_y, 400);
  EXPECT_EQ(scan.dashes, 2);
  EXPECT_EQ(scan.probe, (std::array<float, 4>{0, 0, 29.5f, 1}));
  // A 400-row image has no sentinel rows; a probe outside reads nothing; rows past the bytes are not read.
  const HdrWatchScan short_scan = aerolith::native::ScanHdrWatch(image, kPitch, kWidth, 400, 4, 0);
  EXPECT_EQ(short_scan.sentinels, 0);
  EXPECT_EQ(short_scan.probe[0], -1.0f);
  const std::vector<uint8_t> part(image.begin(), image.begin() + 11 * kPitch);
  EXPECT_EQ(aerolith::native::ScanHdrWatch(part, kPitch, kWidth, kHeight, -1, -1).dashes, 1);
}

TEST(HdrWatch, TheProbeTextIsTwoNumbers) {
  int32_t x = 0, y = 0;
  aerolith::native::ParseWatchXy("640,50", x, y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 50);
  aerolith::native::ParseWatchXy("7", x, y);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, -1);
}

// The watch takes the first frame whose draw 0 it sees; a frame whose last draw index is below 800 is dropped (the
// next frame's draw 0 is watched), one that reached draw index 800 ends the watch, logging that index + 1.
TEST(HdrWatch, AShortFrameIsDroppedForTheNextAndASceneFrameEndsTheWatch) {
  const ziv::graphics::test::LogLines logs;
  HdrWatchState watch;
  EXPECT_FALSE(watch.BeforeDraw(3, 5));  // not from a frame's start
  EXPECT_TRUE(watch.BeforeDraw(4, 0));
  EXPECT_TRUE(watch.BeforeDraw(4, 1));
  watch.probe = {1, 2, 3, 4};
  watch.ops = " Clear(1)";
  EXPECT_TRUE(watch.BeforeDraw(5, 0));  // two draws: the next frame instead
  EXPECT_EQ(watch.frame, 5);
  EXPECT_EQ(watch.probe[0], -1.0f);
  EXPECT_TRUE(watch.ops.empty());
  for (int32_t i = 1; i <= 800; ++i) EXPECT_TRUE(watch.BeforeDraw(5, i));
  EXPECT_FALSE(watch.BeforeDraw(6, 0));
  EXPECT_TRUE(watch.finished);
  EXPECT_FALSE(watch.BeforeDraw(7, 0));
  EXPECT_EQ(logs.Starting("native watch:"), (std::vector<std::string>{"native watch: frame done (801 draws)"}));
}

TEST(HdrWatch, OnlyAChangedScanIsLogged) {
  HdrWatchState watch;
  HdrWatchScan scan;
  EXPECT_TRUE(watch.Compare(scan, 0, 1, 2).empty());  // the reset state: nothing counted, no probe
  scan.dashes = 3;
  scan.probe = {0, 0, 30, 1};
  watch.ops = " Resolve(0)";
  EXPECT_EQ(watch.Compare(scan, 7, 0xA, 0xB),
            "native watch: before draw 7 sentinel px 0 -> 0 dashes 0 -> 3 (first -1,-1) probe (-1 -1 -1 -1) -> "
            "(0 0 30 1) ops since last read: Resolve(0) | previous draw vs 000000000000000A ps 000000000000000B");
  EXPECT_TRUE(watch.ops.empty());
  EXPECT_TRUE(watch.Compare(scan, 8, 0xA, 0xB).empty());
}

// The ring keeps breadcrumb n at n AND 4095: the 4097th takes the first one's entry.
TEST(Breadcrumbs, TheRingWrapsAfter4096) {
  auto crumbs = std::make_unique<aerolith::native::DrawBreadcrumbs>();
  aerolith::native::DrawBreadcrumb context;
  context.operation = "draw";
  for (uint32_t i = 0; i < 4096; ++i) aerolith::native::RecordBreadcrumb(*crumbs, context);
  context.operation = "color resolve";
  context.pass = 3;
  EXPECT_EQ(aerolith::native::RecordBreadcrumb(*crumbs, context), 4097u);
  EXPECT_EQ(crumbs->ring[1].number, 4097u);
  EXPECT_STREQ(crumbs->ring[1].operation, "color resolve");
  EXPECT_EQ(crumbs->ring[1].pass, 3);
  EXPECT_EQ(crumbs->ring[2].number, 2u);
  EXPECT_EQ(crumbs->recorded, 4097u);
}

}  // namespace
