// A resolve that clears on the host path: the rectangle, the targets, the tiles they claim and what must be
// copied into them first.
#include <gtest/gtest.h>

#include <vector>

#include "fake_render_target_cache.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/util/draw.h"
#include "log_lines.h"

namespace {

using namespace ziv::graphics;
using ziv::graphics::test::FakeCache;

// Resolve descriptions are packed by hand and given to PrepareHostRenderTargetsResolveClear on a
// FakeCache using the host path. The first test lets an older colour target own tiles 100 to 199,
// then checks the clear rectangle, the chosen targets, the tiles they claim and the transfers
// still needed. The second walks one description through several reasons for refusal and checks at
// the end that the ownership map was left alone.
constexpr uint32_t kClearColor = 1 << 8, kClearDepth = 1 << 9;

// The first tile is wrapped to 11 bits so that it cannot spill into the format at bit 24. The
// pitch is not masked and has to fit in 10 bits.
uint32_t EdramInfo(uint32_t pitch_tiles, uint32_t msaa, bool depth, uint32_t first_tile, uint32_t format,
                   bool is_64bpp = false) {
  return pitch_tiles | msaa << 10 | uint32_t(depth) << 12 | (first_tile & 2047) << 13 | format << 24 |
         uint32_t(is_64bpp) << 28;
}

// Offsets and width are in units of 8 pixels, so a width8 of 100 means 800 pixels. The x offset
// has four bits and the y offset one.
uint32_t Coordinates(uint32_t x8_in_tile, uint32_t y8_in_tile, uint32_t width8) {
  return x8_in_tile | y8_in_tile << 4 | width8 << 5 | 1 << 16 | 1 << 19;
}

struct Claim {
  uint32_t start, end, owner;
  bool operator==(const Claim&) const = default;
};

std::vector<Claim> OwnedBy(const RenderTargetCache& cache, RenderTargetKey key) {
  std::vector<Claim> claims;
  // An empty key equals the owner of free ranges, so without this return a case that expects no
  // target would list all the free tiles as claims.
  if (key.IsEmpty()) return claims;
  for (const auto& [start, range] : cache.ownership_ranges()) {
    if (range.owner == key) claims.push_back({start, range.end_tiles, key.key});
  }
  return claims;
}

TEST(ResolveClear, RectanglesClaimsAndTransfers) {
  // A colour target at 100 (pitch 10) owns [100, 200) before each clear.
  const RenderTargetKey old_owner = RenderTargetKey::Make(100, 10, 0, false, 0);
  // The rectangle is in pixels from the base of the target, while the claims are absolute tile
  // numbers.
  struct Case {
    const char* name;
    draw_util::ResolveInfo info;
    EdramRectangle rectangle;
    RenderTargetKey depth_key, color_key;
    std::vector<Claim> depth_claims, color_claims;
    size_t depth_transfers, color_transfers;
  };
  auto info = [](uint32_t control, uint32_t depth_info, uint32_t depth_base, uint32_t color_info, uint32_t color_base,
                 uint32_t coordinates, uint32_t height8) {
    draw_util::ResolveInfo r = {};
    r.rb_copy_control = control;
    r.depth_edram_info = depth_info;
    r.depth_register_base = depth_base;
    r.color_edram_info = color_info;
    r.color_register_base = color_base;
    r.coordinate_info = coordinates;
    r.height_div_8 = height8;
    return r;
  };
  // In the first case tile 110 is 10 past base 100, one whole row, hence y = 16, and 32 pixel rows
  // take tiles 110 to 129. In the second, tile 112 gives x = 160; the claim runs from 112 to 123,
  // and tiles 114 to 121 lie outside the rectangle, which makes the one transfer.
  const RenderTargetKey depth_100 = RenderTargetKey::Make(100, 10, 0, true, 0);
  const RenderTargetKey color_115 = RenderTargetKey::Make(115, 10, 0, false, 2);
  // For 64bpp the pitch of 20 becomes 10 and the offset of 20 tiles becomes 10, again one row
  // down. Two rows of 10 then take 40 tiles, 320 to 359, which nobody owned before.
  const RenderTargetKey color_64 = RenderTargetKey::Make(300, 10, 0, false, 7);
  Case cases[] = {
      {"whole rows: covered tiles need no copy",
       info(kClearDepth, EdramInfo(10, 0, true, 110, 0), 100, 0, 0, Coordinates(0, 0, 100), 4),
       {0, 16, 800, 32},
       depth_100,
       {},
       {{110, 130, depth_100.key}},
       {},
       0,
       0},
      {"part of two rows: the tiles beside the rectangle are copied",
       info(kClearDepth, EdramInfo(10, 0, true, 112, 0), 100, 0, 0, Coordinates(0, 0, 20), 4),
       {160, 16, 160, 32},
       depth_100,
       {},
       {{112, 124, depth_100.key}},
       {},
       1,
       0},
      {"depth and colour: depth stops where colour starts",
       info(kClearDepth | kClearColor, EdramInfo(10, 0, true, 110, 0), 100, EdramInfo(10, 0, false, 125, 10), 115,
            Coordinates(0, 0, 100), 4),
       {0, 16, 800, 32},
       depth_100,
       color_115,
       {{110, 125, depth_100.key}},
       {{125, 145, color_115.key}},
       0,
       0},
      {"64bpp colour: pitch and offset halved, tiles doubled",
       info(kClearColor, 0, 0, EdramInfo(20, 0, false, 320, 7, true), 300, Coordinates(0, 0, 100), 4),
       {0, 16, 800, 32},
       {},
       color_64,
       {},
       {{320, 360, color_64.key}},
       0,
       0},
  };
  for (const Case& c : cases) {
    FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
    ASSERT_NE(cache.GetOrCreateRenderTarget(old_owner), nullptr);
    cache.ClaimTileRange(old_owner, 0, 100, nullptr);
    EdramRectangle rectangle;
    RenderTarget* depth = nullptr;
    RenderTarget* color = nullptr;
    // Three stale entries go in, so the sizes checked below also show that the call empties the
    // vectors first.
    std::vector<OwnershipTransfer> depth_transfers(3), color_transfers(3);
    ASSERT_TRUE(
        cache.PrepareHostRenderTargetsResolveClear(c.info, rectangle, depth, depth_transfers, color, color_transfers))
        << c.name;
    EXPECT_EQ(rectangle, c.rectangle) << c.name;
    EXPECT_EQ(depth ? depth->key() : RenderTargetKey(), c.depth_key) << c.name;
    EXPECT_EQ(color ? color->key() : RenderTargetKey(), c.color_key) << c.name;
    EXPECT_EQ(OwnedBy(cache, c.depth_key), c.depth_claims) << c.name;
    EXPECT_EQ(OwnedBy(cache, c.color_key), c.color_claims) << c.name;
    EXPECT_EQ(depth_transfers.size(), c.depth_transfers) << c.name;
    EXPECT_EQ(color_transfers.size(), c.color_transfers) << c.name;
    // Only depth transfers are examined, as no case expects a colour one.
    for (const OwnershipTransfer& t : depth_transfers) EXPECT_EQ(t.source->key(), old_owner) << c.name;
  }
}

TEST(ResolveClear, NothingToClear) {
  ziv::graphics::test::LogLines lines;
  FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
  EdramRectangle rectangle;
  RenderTarget *depth, *color;
  std::vector<OwnershipTransfer> depth_transfers, color_transfers;
  auto prepare = [&](const draw_util::ResolveInfo& info) {
    return cache.PrepareHostRenderTargetsResolveClear(info, rectangle, depth, depth_transfers, color, color_transfers);
  };
  draw_util::ResolveInfo info = {};
  info.depth_edram_info = EdramInfo(10, 0, true, 0, 0);
  info.coordinate_info = Coordinates(0, 0, 10);
  info.height_div_8 = 2;
  // The description is otherwise usable, so the missing clear bits alone must cause the refusal.
  EXPECT_FALSE(prepare(info)) << "no clear requested";
  info.rb_copy_control = kClearDepth;
  info.height_div_8 = 0;
  EXPECT_FALSE(prepare(info)) << "empty rectangle";
  info.height_div_8 = 2;
  // 104 groups of 80 samples are 8320 pixels at 1x, above the limit of 8192.
  info.depth_edram_info = EdramInfo(104, 0, true, 0, 0);
  EXPECT_FALSE(prepare(info));
  EXPECT_TRUE(lines.Contains(
      "Surface pitch in 80-sample groups 104 at 1x MSAA larger than the maximum texture width 8192 specified by the "
      "guest in a resolve"));
  info.depth_edram_info = EdramInfo(10, 0, true, 0, 1);
  // The key has to match the one the call will build: first tile 0 at base 0, pitch 10, depth
  // format 1.
  cache.failing.insert(RenderTargetKey::Make(0, 10, 0, true, 1).key);
  EXPECT_FALSE(prepare(info)) << "the only target failed";
  // A single range means that none of the refused calls claimed a tile.
  EXPECT_EQ(cache.ownership_ranges().size(), 1u);
}

}  // namespace
