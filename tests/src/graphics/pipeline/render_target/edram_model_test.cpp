// The EDRAM ownership map against a per-tile model, and tile ranges as rectangles against a brute-force cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "fake_render_target_cache.h"
#include "graphics/pipeline/render_target/cache.h"
#include "log_lines.h"

namespace {

using ziv::graphics::EdramRectangle;
using ziv::graphics::GetTileRangeRectangles;
using ziv::graphics::OwnershipTransfer;
using ziv::graphics::RenderTarget;
using ziv::graphics::RenderTargetCache;
using ziv::graphics::RenderTargetKey;
using ziv::graphics::SubtractRectangle;
using ziv::graphics::TileOwnershipRange;

using ziv::graphics::test::FakeCache;

// Claims of EDRAM tile ranges go through a FakeCache, and the resulting ownership map and transfer
// list are compared with a plain array of 2048 tiles that ModelClaim updates one tile at a time.
// The random test keeps both sides in step: it reads what the model expects before claiming,
// claims on both, then compares transfers and map. The remaining claim and key tests pin single
// rules with hand-computed numbers. The rectangle tests use no cache and check the geometry
// functions by testing which points the returned rectangles cover.
RenderTargetKey Color(uint32_t base, uint32_t pitch, uint32_t format = 0, uint32_t msaa = 0) {
  return RenderTargetKey::Make(base, pitch, msaa, false, format);
}
RenderTargetKey Depth(uint32_t base, uint32_t pitch, uint32_t format) {
  return RenderTargetKey::Make(base, pitch, 0, true, format);
}

// Holds whole packed keys, with 0 for nobody. A real key here cannot be 0, because its pitch is at
// least 1 and starts at bit 11.
struct Tile {
  uint32_t owner = 0, d24s8 = 0, d24fs8 = 0;
};
// The tile range is half open. Targets are named by key instead of by pointer, and a
// host_depth_source of 0 stands for a null pointer in the real transfer.
struct ModelTransfer {
  uint32_t start, end, source, host_depth_source;
  bool operator==(const ModelTransfer& o) const {
    return start == o.start && end == o.end && source == o.source && host_depth_source == o.host_depth_source;
  }
};

// Tile by tile: the claimed tiles in claim order (from the start up to 2048, then from 0, never past the start).
std::vector<uint32_t> ClaimedTiles(RenderTargetKey key, uint32_t offset, uint32_t length) {
  // Order matters to ModelClaim, which joins neighbouring tiles only when they are visited one
  // after the other. Base 2000 with length 100 gives 2000 to 2047, then 0 to 51.
  std::vector<uint32_t> tiles;
  uint32_t start = (key.base_tiles() + offset) & 2047;
  // The cap at 2048 keeps a tile from being visited twice, however long the requested range is.
  for (uint32_t i = 0; i < std::min<uint32_t>(length, 2048); ++i) tiles.push_back((start + i) & 2047);
  return tiles;
}

// Updates the tiles in place and returns the copies the claim calls for, so anything to be learned
// about the earlier owners must be read before this call. With track set, a claim also writes its
// key into a host-depth slot, which later colour claims leave alone.
std::vector<ModelTransfer> ModelClaim(std::array<Tile, 2048>& tiles, RenderTargetKey key, uint32_t offset,
                                      uint32_t length, bool track) {
  std::vector<ModelTransfer> transfers;
  uint32_t* (*slot)(Tile&, RenderTargetKey) = [](Tile& t, RenderTargetKey k) {
    return (k.resource_format() & 1) ? &t.d24fs8 : &t.d24s8;
  };
  for (uint32_t index : ClaimedTiles(key, offset, length)) {
    Tile& tile = tiles[index];
    // A tracked key must hold both the tile and its slot for the tile to be skipped. The slot is
    // looked at only when tracking, since it means nothing for other keys.
    if (tile.owner == key.key && (!track || *slot(tile, key) == key.key)) continue;
    // A tile nobody owns has no contents to bring over, so it is taken below without a transfer.
    if (tile.owner && tile.owner != key.key) {
      uint32_t host_depth = track ? *slot(tile, key) : 0;
      // When the slot names the current owner, the source already is that target, and a second one
      // would add nothing. The slot may name the claiming key itself: if a depth key claims, a
      // colour key follows and the same depth key returns, source is the colour key and host depth
      // the depth key.
      if (host_depth == tile.owner) host_depth = 0;
      // Tiles join only if they are adjacent and agree on both sources. After a wrap the previous
      // end is 2048 and the next index is 0, so a claim across the end yields at least two
      // transfers when its tiles had other owners.
      if (!transfers.empty() && transfers.back().end == index && transfers.back().source == tile.owner &&
          transfers.back().host_depth_source == host_depth) {
        transfers.back().end = index + 1;
      } else {
        transfers.push_back({index, index + 1, tile.owner, host_depth});
      }
    }
    tile.owner = key.key;
    if (track) *slot(tile, key) = key.key;
  }
  return transfers;
}

// Walks the map once in order of start tile. The ASSERT macros leave only this helper, so the
// caller has to look for a fatal failure itself.
void ExpectMapMatchesModel(const RenderTargetCache& cache, const std::array<Tile, 2048>& tiles) {
  uint32_t next = 0;
  const TileOwnershipRange* previous = nullptr;
  for (const auto& [start, range] : cache.ownership_ranges()) {
    ASSERT_EQ(start, next) << "ranges must be contiguous";
    // An empty range would slip through the tile loop below without a single comparison.
    ASSERT_GT(range.end_tiles, start);
    // Two neighbours with the same owner and the same host-depth slots should have been merged
    // into one range. The first range has no neighbour to compare with.
    if (previous) {
      EXPECT_FALSE(previous->AreKeysEqual(range)) << "unmerged neighbours at " << start;
    }
    for (uint32_t t = start; t < range.end_tiles; ++t) {
      ASSERT_EQ(range.owner.key, tiles[t].owner) << "tile " << t;
      ASSERT_EQ(range.host_depth_owner_d24s8.key, tiles[t].d24s8) << "tile " << t;
      ASSERT_EQ(range.host_depth_owner_d24fs8.key, tiles[t].d24fs8) << "tile " << t;
    }
    next = range.end_tiles;
    previous = &range;
  }
  // With the first start at 0 and no gaps in between, ending at 2048 shows that the map covers the
  // whole EDRAM.
  EXPECT_EQ(next, 2048u);
}

class ClaimProperty : public ::testing::TestWithParam<RenderTargetCache::Path> {};

TEST_P(ClaimProperty, RandomClaimsMatchPerTileModel) {
  FakeCache cache(GetParam());
  bool host = GetParam() == RenderTargetCache::Path::kHostRenderTargets;
  // A fixed seed makes the step number in a failure message reproducible.
  std::mt19937 random(1234);
  std::vector<RenderTargetKey> keys;
  // Three keys of each of four kinds: 32bpp colour, 64bpp colour at 4x MSAA, and depth of formats
  // 1 and 0. The pitch is at least 1, so no key is empty.
  for (int i = 0; i < 12; ++i) {
    uint32_t base = random() % 2048, pitch = 1 + random() % 40;
    switch (i % 4) {
      case 0: keys.push_back(Color(base, pitch, 0)); break;
      case 1: keys.push_back(Color(base, pitch, 7, 2)); break;
      case 2: keys.push_back(Depth(base, pitch, 1)); break;
      default: keys.push_back(Depth(base, pitch, 0)); break;
    }
  }
  // The targets must exist before any claim. A transfer from a key without a target is not
  // recorded, while the model would still expect one.
  for (RenderTargetKey key : keys) ASSERT_NE(cache.GetOrCreateRenderTarget(key), nullptr);
  std::array<Tile, 2048> tiles{};
  for (int step = 0; step < 600; ++step) {
    RenderTargetKey key = keys[random() % keys.size()];
    uint32_t offset = random() % 2048;
    uint32_t length;
    switch (random() % 4) {
      // Short claims, which include length 0, a claim that should change nothing.
      case 0: length = random() % 16; break;
      case 1: length = random() % 2049; break;
      case 2: length = 2048 + random() % 2100; break;  // wraps; the end may pass 4096
      default: length = random() % 300; break;
    }
    // Only format 1 depth on the host path writes a host-depth slot. The d24s8 slot therefore
    // stays 0 in the model for the whole test, and the map has to agree.
    bool track = host && key.is_depth() && key.resource_format() == 1;
    bool expected_needs = false;
    // Has to run before ModelClaim, which overwrites the owners. Only owners count here: a tile
    // that is free or already held by the key needs no transfer.
    for (uint32_t t : ClaimedTiles(key, offset, length)) {
      expected_needs |= tiles[t].owner != 0 && tiles[t].owner != key.key;
    }
    EXPECT_EQ(cache.ClaimNeedsTransfers(key, offset, length), expected_needs) << "step " << step;
    std::vector<ModelTransfer> expected = ModelClaim(tiles, key, offset, length, track);
    std::vector<OwnershipTransfer> transfers;
    cache.ClaimTileRange(key, offset, length, &transfers);
    std::vector<ModelTransfer> actual;
    for (const OwnershipTransfer& t : transfers) {
      // The source is dereferenced without a check because each recorded transfer must have one;
      // only the host-depth source may be null.
      actual.push_back({t.start_tiles, t.end_tiles, t.source->key().key,
                        t.host_depth_source ? t.host_depth_source->key().key : 0});
    }
    ASSERT_EQ(actual, expected) << "step " << step << " offset " << offset << " length " << length;
    ExpectMapMatchesModel(cache, tiles);
    // Without this, a mismatch inside the helper would let the loop go on and report every later
    // step of two maps that have already diverged.
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ClaimProperty,
                         ::testing::Values(RenderTargetCache::Path::kHostRenderTargets,
                                           RenderTargetCache::Path::kPixelShaderInterlock));

// Each case starts from a fresh cache and lists the ranges the key ends up owning, by start tile.
// Base 2000 with length 100 ends at 2100, which is 52 past the end, so it owns [0, 52) and [2000,
// 2048). Base 0 with offset 2000 must give the same, and length 0 must own nothing.
TEST(EdramClaim, WrapsAndStopsAtItsOwnStart) {
  struct Case {
    uint32_t base, offset, length;
    std::vector<std::pair<uint32_t, uint32_t>> owned;
  } cases[] = {
      {2000, 0, 100, {{0, 52}, {2000, 2048}}},
      {0, 2000, 100, {{0, 52}, {2000, 2048}}},
      {2000, 0, 3000, {{0, 2048}}},
      // The end passes 4096: the whole EDRAM is claimed, not [0, 4) beside [2000, 2048).
      {2000, 0, 2100, {{0, 2048}}},
      {100, 0, 2048, {{0, 2048}}},
      {5, 0, 0, {}},
  };
  for (const Case& c : cases) {
    FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
    RenderTargetKey key = Color(c.base, 4);
    cache.ClaimTileRange(key, c.offset, c.length, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> owned;
    for (const auto& [start, range] : cache.ownership_ranges()) {
      if (range.owner == key) owned.push_back({start, range.end_tiles});
    }
    EXPECT_EQ(owned, c.owned) << c.base << "+" << c.offset << " length " << c.length;
  }
}

TEST(EdramClaim, TransfersAndClearRectangle) {
  FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
  // The two keys differ only in format, which is enough to make them different owners of the same
  // tiles.
  RenderTargetKey a = Color(0, 10), b = Color(0, 10, 4);
  ASSERT_NE(cache.GetOrCreateRenderTarget(a), nullptr);
  ASSERT_NE(cache.GetOrCreateRenderTarget(b), nullptr);
  cache.ClaimTileRange(a, 0, 40, nullptr);
  auto ranges_before = cache.ownership_ranges().size();
  std::vector<OwnershipTransfer> transfers;
  // Claiming again what the key already owns must record no transfer and must not split the range.
  cache.ClaimTileRange(a, 0, 40, &transfers);
  EXPECT_TRUE(transfers.empty());
  EXPECT_EQ(cache.ownership_ranges().size(), ranges_before);

  // Tiles 0-19 are rows 0-1 of b (800 x 32 pixels at 1 sample).
  EdramRectangle covers{0, 0, 800, 32};
  // Tiles 0 to 19 belonged to a, yet nothing is copied, because the clear rectangle overwrites all
  // of them.
  cache.ClaimTileRange(b, 0, 20, &transfers, &covers);
  EXPECT_TRUE(transfers.empty());
  EdramRectangle partial{0, 0, 800, 20};
  cache.ClaimTileRange(b, 20, 20, &transfers, &partial);  // rows 2-3 are below the rectangle: recorded whole
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].start_tiles, 20u);
  EXPECT_EQ(transfers[0].end_tiles, 40u);
  EXPECT_EQ(transfers[0].source->key(), a);
  // Owned by b on [0, 40) whatever was recorded; merged into one range.
  EXPECT_EQ(cache.ownership_ranges().begin()->second.owner, b);
  EXPECT_EQ(cache.ownership_ranges().begin()->second.end_tiles, 40u);

  // A source whose creation failed is not recorded.
  RenderTargetKey broken = Color(0, 10, 6);
  // The key must be marked before its first request, since a later request does not try the
  // creation again.
  cache.failing.insert(broken.key);
  EXPECT_EQ(cache.GetOrCreateRenderTarget(broken), nullptr);
  int creations = cache.creations;
  EXPECT_EQ(cache.GetOrCreateRenderTarget(broken), nullptr);
  EXPECT_EQ(cache.creations, creations) << "a failed key is never created again";
  // A key without a target can still own tiles. Tiles 0 to 9 now belong to it, and 10 to 39 stay
  // with b.
  cache.ClaimTileRange(broken, 0, 10, nullptr);
  transfers.clear();
  // Of the 20 tiles, 0 to 9 have a source with no target and are left out, so the single transfer
  // begins at 10 and comes from b.
  cache.ClaimTileRange(a, 0, 20, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].start_tiles, 10u);
  EXPECT_EQ(transfers[0].source->key(), b);
}

TEST(EdramClaim, HostDepthSourceOnlyForConvertedDepthOnTheHostPath) {
  FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
  RenderTargetKey fs8 = Depth(0, 8, 1), other_fs8 = Depth(0, 16, 1), color = Color(0, 8);
  for (auto key : {fs8, other_fs8, color}) ASSERT_NE(cache.GetOrCreateRenderTarget(key), nullptr);
  cache.ClaimTileRange(fs8, 0, 16, nullptr);
  // The colour claim takes the tiles but leaves fs8 in the host-depth slot, and the next depth
  // claim finds it there.
  cache.ClaimTileRange(color, 0, 16, nullptr);
  std::vector<OwnershipTransfer> transfers;
  cache.ClaimTileRange(other_fs8, 0, 16, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].source->key(), color);
  ASSERT_NE(transfers[0].host_depth_source, nullptr);
  EXPECT_EQ(transfers[0].host_depth_source->key(), fs8);
  const TileOwnershipRange& range = cache.ownership_ranges().begin()->second;
  EXPECT_EQ(range.host_depth_owner_d24fs8, other_fs8);
  // Format 1 writes only the d24fs8 slot; the other one remains empty.
  EXPECT_EQ(range.host_depth_owner_d24s8, RenderTargetKey());

  // ClearCache keeps every key a range names, the host-depth slots included.
  cache.ClaimTileRange(color, 0, 16, nullptr);
  RenderTargetKey unused = Color(100, 8, 14);
  cache.GetOrCreateRenderTarget(unused);
  // By now the owner is color and the slot holds other_fs8, which replaced fs8. So fs8 is named
  // nowhere and goes, as does the target that claimed no tiles.
  cache.ClearCache();
  EXPECT_EQ(cache.render_targets().count(unused), 0u);
  EXPECT_EQ(cache.render_targets().count(fs8), 0u);
  EXPECT_EQ(cache.render_targets().count(color), 1u);
  EXPECT_EQ(cache.render_targets().count(other_fs8), 1u) << "named only by the host-depth slot";
}

// EXPECT_DEATH runs the claim in a child process and matches its stderr, so the test process goes
// on. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(EdramClaimDeathTest, IllegalDepthFormatEndsTheProcess) {
  FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
  EXPECT_DEATH(cache.ClaimTileRange(Depth(0, 4, 2), 0, 4, nullptr),
               "Assertion failed: Illegal resource format\n  Expression: resource_format == ");
}

// Sizes follow from the keys. At 4x a tile is 40 x 8 pixels, so pitch 16 gives 640 wide and 2048 /
// 16 = 128 tile rows of 8, or 1024. At 1x a tile is 80 x 16, so pitch 8 gives 640 wide and 256
// rows of 16, or 4096. A failed creation is logged with the same details.
TEST(EdramKeys, CreationIsLogged) {
  ziv::graphics::test::LogLines lines;
  FakeCache cache(RenderTargetCache::Path::kHostRenderTargets);
  RenderTargetKey color = Color(100, 16, 7, 2), depth = Depth(5, 8, 1);
  cache.failing.insert(depth.key);
  cache.GetOrCreateRenderTarget(color);
  cache.GetOrCreateRenderTarget(depth);
  EXPECT_TRUE(lines.Contains("Created a 640x1024 4xMSAA color render target with guest format 7 at EDRAM base 100"));
  EXPECT_TRUE(lines.Contains("Failed to create a 640x4096 1xMSAA depth render target with guest format 1 at EDRAM "
                             "base 5"));
}

TEST(EdramKeys, FieldsAndDerivedValues) {
  // The base and pitch are the largest that fit their fields, so an overlap with a neighbouring
  // field would change the packed value checked next. Bit 21 stays clear for this colour key.
  RenderTargetKey key = RenderTargetKey::Make(2047, 255, 2, false, 15);
  EXPECT_EQ(key.key, 2047u | (255u << 11) | (2u << 19) | (15u << 22));
  EXPECT_TRUE(key.Is64bpp());
  // A 64bpp row takes twice the tiles, 255 * 2 = 510, while the width in pixels below is
  // unaffected by the format.
  EXPECT_EQ(key.GetPitchTiles(), 510u);
  EXPECT_EQ(key.GetWidth(), 255u * 40);
  for (uint32_t format : {5u, 7u, 15u}) EXPECT_TRUE(Color(0, 1, format).Is64bpp()) << format;
  for (uint32_t format : {0u, 1u, 2u, 3u, 4u, 6u, 10u, 12u, 14u}) EXPECT_FALSE(Color(0, 1, format).Is64bpp());
  EXPECT_FALSE(Depth(0, 1, 1).Is64bpp());
  // The pitch is rounded up to whole tiles, 80 pixels wide at 1x and 40 at 4x: 1281 / 80 gives 17,
  // and 8192 / 40 = 204.8 gives 205.
  EXPECT_EQ(ziv::graphics::GetSurfacePitchTiles(1280, 0), 16u);
  EXPECT_EQ(ziv::graphics::GetSurfacePitchTiles(1281, 0), 17u);
  EXPECT_EQ(ziv::graphics::GetSurfacePitchTiles(640, 2), 16u);
  EXPECT_EQ(ziv::graphics::GetSurfacePitchTiles(8192, 2), 205u);
}

TEST(EdramKeys, HeightLimit) {
  // The expected rows are pixels: tile rows times 16, or times 8 when tall is set. The smaller of
  // the EDRAM and host limits wins. The EDRAM side rounds up (2048 / 3 gives 683) and the host
  // side rounds down (16384 / 48 gives 341). Pitch 0 must give 0.
  struct Case {
    uint32_t scale_y, max_height, pitch;
    bool tall;
    uint32_t rows;
  } cases[] = {
      {1, 16384, 0, false, 0},
      {1, 16384, 16, false, 128 * 16},    // EDRAM: 2048 / 16 rows of tiles
      {1, 16384, 16, true, 128 * 8},
      {1, 16384, 1, false, 512 * 16},     // host: 8192 / 16
      {1, 16384, 1, true, 1024 * 8},
      {3, 16384, 1, false, 341 * 16},     // 16384 / 48
      {1, 4096, 3, false, 256 * 16},
      {1, 16384, 3, false, 512 * 16},      // host limit below the EDRAM's 683
  };
  for (const Case& c : cases) {
    FakeCache cache(RenderTargetCache::Path::kHostRenderTargets, c.scale_y, c.max_height);
    EXPECT_EQ(cache.GetRenderTargetHeightLimit(c.pitch, c.tall), c.rows) << c.pitch << " " << c.tall;
  }
}

TEST(EdramRectangles, SubtractRectangleTable) {
  EdramRectangle a{10, 10, 20, 20};
  // Pieces are compared in order: above the cut, left of it, right of it, below it. The upper and
  // lower pieces take the full width, so the four do not overlap. Edges are half open, which is
  // why a cut starting at x = 30 leaves a, spanning 10 to 29, whole.
  struct Case {
    EdramRectangle cut;
    std::vector<EdramRectangle> pieces;
  } cases[] = {
      {{0, 0, 0, 0}, {a}},
      {{100, 100, 5, 5}, {a}},
      {{30, 10, 5, 5}, {a}},  // touches the right edge only
      {{0, 0, 100, 100}, {}},
      {{15, 15, 5, 5},
       {{10, 10, 20, 5}, {10, 15, 5, 5}, {20, 15, 10, 5}, {10, 20, 20, 10}}},
      {{0, 20, 100, 100}, {{10, 10, 20, 10}}},
      {{25, 0, 100, 100}, {{10, 10, 15, 20}}},
  };
  for (const Case& c : cases) {
    EdramRectangle out[4];
    uint32_t count = SubtractRectangle(a, c.cut, out);
    // A null output only counts, and must agree with the call that writes.
    EXPECT_EQ(SubtractRectangle(a, c.cut, nullptr), count);
    EXPECT_EQ(std::vector<EdramRectangle>(out, out + count), c.pieces) << c.cut.x << "," << c.cut.y;
  }
}

// Every cell of a coordinate grid made of all rectangle edges is tested, so the check is exact and fast.
TEST(EdramRectangles, TileRangesCoverExactlyTheirTiles) {
  std::mt19937 random(77);
  for (int iteration = 0; iteration < 400; ++iteration) {
    uint32_t base = random() % 2048, pitch = 1 + random() % 12, msaa = random() % 3;
    bool is_64bpp = random() % 2;
    uint32_t start_relative = random() % 200, length = 1 + random() % 60;
    uint32_t start = (base + start_relative) & 2047;
    // The range is clipped at 2048 and so does not wrap itself, but its start may lie below base:
    // base 2000 plus 100 starts at tile 52.
    uint32_t end = std::min<uint32_t>(start + length, 2048);
    // Tile size in pixels: the width halves for 4x and again for 64bpp, the height halves for 2x
    // and 4x. A 64bpp tile at 4x is 80 >> 2 = 20 wide and 8 high.
    uint32_t w = 80 >> ((msaa == 2) + is_64bpp), h = 16 >> (msaa != 0);
    EdramRectangle cut;
    if (random() % 3) {
      // The cut begins at or below the row where the range starts, so that many cuts really meet
      // the range. Its width or height may come out as 0.
      cut = {uint32_t(random() % (pitch * w + 10)), uint32_t(random() % 80 + start_relative / pitch * h),
             uint32_t(random() % 300), uint32_t(random() % 100)};
    }
    EdramRectangle rects[ziv::graphics::kMaxTileRangeRectangles];
    uint32_t count = GetTileRangeRectangles(start, end, base, pitch, msaa, is_64bpp, rects, cut);
    ASSERT_EQ(GetTileRangeRectangles(start, end, base, pitch, msaa, is_64bpp, nullptr, cut), count);
    ASSERT_LE(count, ziv::graphics::kMaxTileRangeRectangles);
    std::set<uint32_t> xs{0, cut.x, cut.x + cut.width}, ys{0, cut.y, cut.y + cut.height};
    // The end tile is included so that the edge where the range stops is in the grid too.
    for (uint32_t t = start; t <= end; ++t) {
      uint32_t r = (t - base) & 2047;
      xs.insert(r % pitch * w);
      ys.insert(r / pitch * h);
      ys.insert(r / pitch * h + h);
    }
    xs.insert(pitch * w);
    for (uint32_t i = 0; i < count; ++i) {
      xs.insert(rects[i].x);
      xs.insert(rects[i].x + rects[i].width);
      ys.insert(rects[i].y);
      ys.insert(rects[i].y + rects[i].height);
    }
    for (uint32_t x : xs) {
      for (uint32_t y : ys) {
        // The cell whose top-left corner is (x, y), tested at that corner.
        bool in_tiles = false;
        // Points right of the surface belong to no tile; without this check x / w would run into
        // the next row.
        if (x < pitch * w) {
          uint32_t relative = y / h * pitch + x / w;
          uint32_t t = (base + relative) & 2047;
          // Far enough down, tile numbers repeat after 2048. The first test keeps such a repeat
          // from counting as part of the range.
          in_tiles = relative < 2048 && t >= start && t < end;
        }
        bool in_cut = x >= cut.x && x < cut.x + cut.width && y >= cut.y && y < cut.y + cut.height;
        // Counting instead of noting a hit also catches two rectangles that overlap, which would
        // give 2.
        int covered = 0;
        for (uint32_t i = 0; i < count; ++i) {
          covered += x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                     y < rects[i].y + rects[i].height;
        }
        ASSERT_EQ(covered, (in_tiles && !in_cut) ? 1 : 0)
            << "iteration " << iteration << " at " << x << "," << y << " base " << base << " pitch " << pitch;
      }
    }
  }
  // Four samples, 64 bits: one tile is 20 x 8 pixels.
  EdramRectangle one[12];
  // Tile 5 is one past base 4, so it sits in column 1 of row 0 and starts at x = 20.
  ASSERT_EQ(GetTileRangeRectangles(5, 6, 4, 4, 2, true, one), 1u);
  EXPECT_EQ(one[0], (EdramRectangle{20, 0, 20, 8}));
}

}  // namespace
