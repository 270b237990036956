// Resolve decisions: destination bases, identities, stacked volumes, and tiles resolved in place.
#include "native_renderer/d3d12/resolves.h"

#include <gtest/gtest.h>

#include "native_renderer/d3d12/surface_table.h"

namespace aerolith::native {
namespace {

TEST(Resolves, BasesAndIdentities) {
  // The base is the start of a 0x1000-byte page, so the low twelve bits 0x123 are dropped.
  EXPECT_EQ(ResolveDestinationBase(0x1ABCD123u), 0x1ABCD000u);
  // An address at 0xE0000000 loses its top three bits and lands one page higher: 0x2000 + 0x1000 =
  // 0x3000.
  EXPECT_EQ(ResolveDestinationBase(0xE0002000u), 0x00003000u);
  // 1280x720 R8G8B8A8 (28): only 11 bits of height - 1 survive.
  EXPECT_EQ(ResolveIdentityWithoutCache(0x10000000u, 28, 1280, 720), 0x10000000'59E4FF1Cull);
  // 2049 - 1 is 2048, which needs a twelfth bit, so the height field reads 0 and only format 28 is
  // left in the low word, just as for a height of 1.
  EXPECT_EQ(ResolveIdentityWithoutCache(0, 28, 1, 2049) & 0xFFFFFFFFu, 28u);
}

// A 4-deep 2D stacked texture of 64x64: fetch type 2, stacked bit, dimension 1, no mips.
StackedResolveInput Stacked(uint32_t slice) {
  StackedResolveInput in;
  in.enabled = true;
  in.fetch[0] = 2;
  in.fetch[1] = 1u << 10;
  // Sizes are stored less one: 63 stands for 64 texels at bits 0 and 13, and 3 at bit 26 for four
  // layers.
  in.fetch[2] = 63 | 63u << 13 | 3u << 26;
  in.fetch[5] = 1u << 9;
  in.slice = slice;
  return in;
}

TEST(Resolves, StackedResolvesBecomeOneVolume) {
  for (uint32_t slice = 0; slice < 4; ++slice) {
    const StackedResolve s = DecideStackedResolve(Stacked(slice));
    EXPECT_TRUE(s.volume) << slice;
    // The layer count comes from the texture's depth, not from the slice being resolved, so each
    // slice's resolve agrees on the same volume.
    EXPECT_EQ(s.layers, 4u) << slice;
    EXPECT_FALSE(s.unsupported) << slice;
  }
  // Depth is drawn into its slice: from one sample or several.
  for (const uint32_t samples : {1u, 4u}) {
    // Several samples are accepted only because the source is depth; a colour source with four is
    // among the refusals below.
    StackedResolveInput in = Stacked(1);
    in.colour_source = false;
    in.samples = samples;
    const StackedResolve s = DecideStackedResolve(in);
    EXPECT_TRUE(s.volume) << samples;
    EXPECT_EQ(s.layers, 4u) << samples;
  }
  // Each entry spoils one thing in an accepted input. The flag separates stacked requests that
  // cannot be met (true) from cases where no volume was called for (false). At scale 40 the host
  // width is 64 * 40 = 2560, above 2048.
  const struct {
    const char* name;
    StackedResolveInput in;
    bool unsupported;
  } refused[] = {
      {"slice 4 of 4", Stacked(4), true},
      {"off", [] { auto in = Stacked(0); in.enabled = false; return in; }(), false},
      {"four samples", [] { auto in = Stacked(0); in.samples = 4; return in; }(), true},
      {"host size above 2048", [] { auto in = Stacked(0); in.scale = 40.0f; return in; }(), true},
      {"with mips", [] { auto in = Stacked(0); in.fetch[4] = 1u << 2; return in; }(), true},
      {"level 1", [] { auto in = Stacked(0); in.level = 1; return in; }(), true},
      {"not stacked", [] { auto in = Stacked(0); in.fetch[1] = 0; return in; }(), false},
  };
  for (const auto& c : refused) {
    const StackedResolve s = DecideStackedResolve(c.in);
    EXPECT_FALSE(s.volume) << c.name;
    EXPECT_EQ(s.layers, 1u) << c.name;
    EXPECT_EQ(s.unsupported, c.unsupported) << c.name;
  }
}

TEST(Resolves, ATileResolvedToTheOriginLandsInPlaceWhenTheDestinationHoldsTheSurface) {
  ResolveArea area;
  area.has_rect = true;
  area.x0 = 640, area.y0 = 0, area.x1 = 1280, area.y1 = 360;
  area.has_point = true;
  area.px = area.py = 0;
  area.tile_in_place = true;
  const ResolveCopy full = PlanResolveCopy(area, 1280, 720, 1280, 720);
  EXPECT_TRUE(full.copy);
  // The requested point is 0,0, but the 1280x720 destination has room for the whole surface, so
  // the tile keeps its source offset x0 = 640.
  EXPECT_EQ(full.dx, 640u);
  EXPECT_EQ(full.dy, 0u);
  const ResolveCopy smaller = PlanResolveCopy(area, 1280, 720, 640, 360);
  EXPECT_TRUE(smaller.copy);
  // A 640x360 destination holds just the tile, so the point 0,0 is obeyed; x1 stays in source
  // coordinates and 640..1280 fits uncut.
  EXPECT_EQ(smaller.dx, 0u);
  EXPECT_EQ(smaller.x1, 1280u);
  area.tile_in_place = false;
  EXPECT_EQ(PlanResolveCopy(area, 1280, 720, 1280, 720).dx, 0u);
}

}  // namespace
}  // namespace aerolith::native
