// The plan of a guest resolve from its packet and destination fetch constant, and the component mapping of a
// resolved texture.
#include <gtest/gtest.h>

#include "graphics/vulkan/guest_resolve.h"

namespace aerolith::graphics::vulkan {
namespace {

// A two-dimensional 8:8:8:8 texture of `width` x `height` at `base` with `mips` levels (fetch dword 4 bits 6-9
// hold the highest), dimension field `dimension` and depth field `depth`.
FetchConstant Texture(uint32_t base, uint32_t width, uint32_t height, uint32_t mips = 1, uint32_t dimension = 1,
                      uint32_t depth = 0) {
  // Word 0 holds 2 for a texture. Sizes, depth and mip count are stored minus one, so 64 x 32 is
  // written as 63 and 31, and width, height and mips must be at least 1. The base shares its word
  // with flag bits: the multiples of 0x1000 used here leave bit 10 free, which the tests set to
  // mark a stacked texture.
  return {2, base | 6, (width - 1) | ((height - 1) << 13) | (depth << 26), 0, (mips - 1) << 6, dimension << 9};
}

ResolvePacket Resolve(const FetchConstant& fetch) {
  ResolvePacket packet;
  // Gives the packet a destination. The packet built without this helper further down has none and
  // is planned as a clear only.
  packet.destination_texture = 0x40000000;
  packet.destination_fetch = fetch;
  return packet;
}

// A colour surface of 64 x 32; a 1 in the second field makes it a depth surface.
constexpr SurfaceDesc kSource{5, 0, 64, 32, 0, 0, 0, 0, 0};

// Each row breaks one rule, often by a single step. A full mip chain for 64 x 32 has 7 levels, so
// 8 are refused; level 2 of a two-level texture and slice 1 of a single layer are one past the
// end; a cube with depth field 4 has five faces. Base 0x20000000 has nothing left once its top
// three bits are dropped, hence no storage.
TEST(PlanResolve, RefusalsHaveTheirMessagesAndAnEmptyPlan) {
  struct Case {
    const char* name;
    ResolvePacket packet;
    SurfaceDesc source;
    const char* message;
  } cases[] = {
      {"source without size", Resolve(Texture(0x1000, 64, 32)), {5, 0, 0, 32}, "Invalid resolve source description"},
      {"source too wide", Resolve(Texture(0x1000, 64, 32)), {5, 0, 8193, 32}, "Invalid resolve source description"},
      {"vertex fetch", [] { auto p = Resolve(Texture(0x1000, 64, 32)); p.destination_fetch[0] = 3; return p; }(),
       kSource, "Destination is not a texture fetch"},
      {"volume", Resolve(Texture(0x1000, 64, 32, 1, 2)), kSource, "Resolve destination dimension unsupported"},
      {"no page", Resolve(Texture(0x20000000, 64, 32)), kSource, "Resolve destination has no physical storage"},
      {"cube of five faces", Resolve(Texture(0x1000, 32, 32, 1, 3, 4)), kSource, "Cube resolve must contain six faces"},
      {"too many mips", Resolve(Texture(0x1000, 64, 32, 8)), kSource, "Resolve mip/layer exceeds destination"},
      {"level past the mips", [] { auto p = Resolve(Texture(0x1000, 64, 32, 2)); p.level = 2; return p; }(), kSource,
       "Resolve mip/layer exceeds destination"},
      {"slice past the layers", [] { auto p = Resolve(Texture(0x1000, 64, 32)); p.slice = 1; return p; }(), kSource,
       "Resolve mip/layer exceeds destination"},
      {"rectangle inside out",
       [] {
         auto p = Resolve(Texture(0x1000, 64, 32));
         p.has_source_rect = true;
         // Rectangles are left, top, right, bottom, not sizes: here the right edge 4 lies before
         // the left edge 8.
         p.source_rect = {8, 0, 4, 4};
         return p;
       }(),
       kSource, "Invalid resolve rectangle"},
      {"negative point",
       [] {
         auto p = Resolve(Texture(0x1000, 64, 32));
         p.has_dest_point = true;
         // The point is carried as unsigned words but read as signed, so all bits set means -1 and
         // not a huge coordinate.
         p.dest_point = {uint32_t(-1), 0};
         return p;
       }(),
       kSource, "Negative resolve destination point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    ResolvePlan plan = PlanResolve(c.packet, c.source, VK_FORMAT_R8G8B8A8_UNORM, 1, error);
    EXPECT_EQ(error.operation, "Guest resolve plan");
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(error.message, c.message);
    // A refusal also leaves nothing to copy, so a caller acting on the plan alone would not copy
    // half-checked values.
    EXPECT_TRUE(plan.empty);
    EXPECT_EQ(plan.copyExtent.width, 0u);
  }
}

// The copy size is the smallest of the rectangle, what the source holds and what is left of the
// destination level. For 32 x 32 texels to (56, 30) of a 64 x 32 texture that is 64 - 56 = 8 by 32
// - 30 = 2. Level 1 of a 64 x 32 texture is 32 x 16, which limits a whole-source copy to that
// size.
TEST(PlanResolve, TheCopyIsClampedToTheSourceAndTheDestinationMip) {
  struct Case {
    const char* name;
    FetchConstant fetch;
    bool rect;
    PacketRect source;
    // Without a point the rectangle lands at its own origin, so {8, 4, 24, 12} is written to (8,
    // 4).
    bool point;
    std::array<uint32_t, 2> at;
    uint32_t level, slice;
    SurfaceDesc surface;
    bool empty;
    VkExtent3D copy;
    VkOffset3D from, to;
    // The page is the base without its top three bits, as in 0x1F020000. The depth row's
    // 0xE0004000 gives 0x4000 and one page of 0x1000 more, so 0x5000.
    uint32_t kind, layers, mips, page;
  } cases[] = {
      {"whole source into a larger texture", Texture(0x1F020000, 128, 64), false, {}, false, {}, 0, 0, kSource, false,
       {64, 32, 1}, {0, 0, 0}, {0, 0, 0}, 0, 1, 1, 0x1F020000},
      {"whole source into a smaller texture", Texture(0x1000, 16, 8), false, {}, false, {}, 0, 0, kSource, false,
       {16, 8, 1}, {0, 0, 0}, {0, 0, 0}, 0, 1, 1, 0x1000},
      {"rectangle to its own origin", Texture(0x1000, 64, 32), true, {8, 4, 24, 12}, false, {}, 0, 0, kSource, false,
       {16, 8, 1}, {8, 4, 0}, {8, 4, 0}, 0, 1, 1, 0x1000},
      {"rectangle to a point near the edge", Texture(0x1000, 64, 32), true, {0, 0, 32, 32}, true, {56, 30}, 0, 0,
       kSource, false, {8, 2, 1}, {0, 0, 0}, {56, 30, 0}, 0, 1, 1, 0x1000},
      {"level 1 of a mipped texture", Texture(0x1000, 64, 32, 3), false, {}, false, {}, 1, 0, kSource, false,
       {32, 16, 1}, {0, 0, 0}, {0, 0, 0}, 0, 1, 3, 0x1000},
      {"rectangle beyond the mip", Texture(0x1000, 16, 16), true, {20, 0, 40, 8}, false, {}, 0, 0, kSource, true,
       {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 1, 1, 0},
      {"stacked slice 2", [] { auto f = Texture(0x1000, 64, 32, 1, 1, 3); f[1] |= 1u << 10; return f; }(), false, {},
       false, {}, 0, 2, kSource, false, {64, 32, 1}, {0, 0, 0}, {0, 0, 0}, 0, 4, 1, 0x1000},
      {"cube face 5", Texture(0x1000, 32, 32, 1, 3, 5), false, {}, false, {}, 0, 5, kSource, false, {32, 32, 1},
       {0, 0, 0}, {0, 0, 0}, 0, 6, 1, 0x1000},
      {"depth", Texture(0xE0004000, 64, 32), false, {}, false, {}, 0, 0, {5, 1, 64, 32, 0, 0, 0, 0, 0}, false,
       {64, 32, 1}, {0, 0, 0}, {0, 0, 0}, 2, 1, 1, 0x5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvePacket packet = Resolve(c.fetch);
    packet.flags = 0x100;  // also clears colour
    packet.has_source_rect = c.rect;
    packet.source_rect = c.source;
    packet.has_dest_point = c.point;
    packet.dest_point = c.at;
    packet.level = c.level;
    packet.slice = c.slice;
    Error error;
    const ResolvePlan plan = PlanResolve(packet, c.surface, VK_FORMAT_R8G8B8A8_UNORM, 1, error);
    EXPECT_TRUE(error.empty()) << error.message;
    EXPECT_EQ(plan.empty, c.empty);
    // The clear does not depend on the copy: the row whose rectangle misses the mip must still
    // clear colour, and flag 0x100 must not clear depth.
    EXPECT_TRUE(plan.clearColour);
    EXPECT_FALSE(plan.clearDepth);
    EXPECT_EQ(plan.copyExtent.width, c.copy.width);
    EXPECT_EQ(plan.copyExtent.height, c.copy.height);
    // A rectangle starting at x = 20 of a 16-wide level leaves nothing to copy. That is an empty
    // plan without an error, unlike the refusals above, and the row's remaining values are
    // fillers.
    if (c.empty) continue;
    EXPECT_EQ(plan.sourceOffset.x, c.from.x);
    EXPECT_EQ(plan.sourceOffset.y, c.from.y);
    EXPECT_EQ(plan.destinationOffset.x, c.to.x);
    EXPECT_EQ(plan.destinationOffset.y, c.to.y);
    EXPECT_EQ(plan.kind, c.kind);
    // Depth is written as a 32-bit float whatever colour format is passed in.
    EXPECT_EQ(plan.format, c.kind == 2 ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM);
    // Depth field 3 of the stacked texture means four layers, and field 5 of the cube six faces;
    // slice picks one of them.
    EXPECT_EQ(plan.layers, c.layers);
    EXPECT_EQ(plan.mips, c.mips);
    EXPECT_EQ(plan.physicalPage, c.page);
    EXPECT_EQ(plan.level, c.level);
    EXPECT_EQ(plan.slice, c.slice);
  }
  // A tile resolved to (0, 0) of a packet asking for the source origin as destination keeps its place when the
  // destination holds the whole source; into a smaller one, or without the request, it goes to the origin.
  const struct {
    const char* name;
    bool origin;
    FetchConstant fetch;
    std::array<int32_t, 2> to;
  } tiles[] = {{"source origin", true, Texture(0x1000, 64, 32), {16, 8}},
               {"source origin, destination narrower than the source", true, Texture(0x1000, 48, 32), {0, 0}},
               {"not asked", false, Texture(0x1000, 64, 32), {0, 0}}};
  for (const auto& t : tiles) {
    SCOPED_TRACE(t.name);
    ResolvePacket packet = Resolve(t.fetch);
    packet.has_source_rect = true;
    packet.source_rect = {16, 8, 32, 16};
    packet.has_dest_point = true;
    packet.dest_point = {0, 0};
    packet.source_origin_as_destination = t.origin;
    Error error;
    const ResolvePlan plan = PlanResolve(packet, kSource, VK_FORMAT_R8G8B8A8_UNORM, 1, error);
    EXPECT_TRUE(error.empty()) << error.message;
    EXPECT_EQ(plan.destinationOffset.x, t.to[0]);
    EXPECT_EQ(plan.destinationOffset.y, t.to[1]);
    // The tile is 32 - 16 = 16 texels wide and fits at either place, 16 + 16 into 64 or 0 + 16
    // into 48, so only the destination offset differs between the rows.
    EXPECT_EQ(plan.copyExtent.width, 16u);
    EXPECT_EQ(plan.sourceOffset.x, 16);
  }
  // No destination: a clear only.
  ResolvePacket clearOnly;
  // Flag 0x200 is the depth counterpart of the 0x100 used above.
  clearOnly.flags = 0x200;
  Error error;
  const ResolvePlan plan = PlanResolve(clearOnly, kSource, VK_FORMAT_R8G8B8A8_UNORM, 1, error);
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(plan.empty);
  EXPECT_TRUE(plan.clearDepth);
  // Passing 4 where the other calls pass 1 turns a colour resolve from kind 0 into kind 1; kind 2
  // is depth.
  EXPECT_EQ(PlanResolve(Resolve(Texture(0x1000, 64, 32)), kSource, VK_FORMAT_R8G8B8A8_UNORM, 4, error).kind, 1u);
}

// A stacked texture without mips of at most 2048 x 2048 texels is resolved into one volume, from colour or depth,
// as the draws bind it; any other destination keeps its layers.
TEST(PlanResolve, AStackedTextureWithoutMipsIsAVolume) {
  // Works on its own copy of the constant, so the flag is set only for the row that asks for it.
  auto stacked = [](FetchConstant f) {
    f[1] |= 1u << 10;
    return f;
  };
  const SurfaceDesc depth{5, 1, 64, 32, 0, 0, 0, 0, 0};
  const struct Case {
    const char* name;
    FetchConstant fetch;
    SurfaceDesc source;
    bool volume;
  } cases[] = {
      {"stacked, 4 layers", stacked(Texture(0x1000, 64, 32, 1, 1, 3)), kSource, true},
      {"stacked, 2048 wide", stacked(Texture(0x1000, 2048, 32, 1, 1, 3)), kSource, true},
      {"stacked, 2049 wide", stacked(Texture(0x1000, 2049, 32, 1, 1, 3)), kSource, false},
      {"stacked with two levels", stacked(Texture(0x1000, 64, 32, 2, 1, 3)), kSource, false},
      {"stacked, from depth", stacked(Texture(0x1000, 64, 32, 1, 1, 3)), depth, true},
      {"2D", Texture(0x1000, 64, 32), kSource, false},
      {"cube", Texture(0x1000, 32, 32, 1, 3, 5), kSource, false},
  };
  // The limit is inclusive: 2048 texels still make a volume, 2049 do not, although both have four
  // layers. A second mip level is enough to keep the layers, and the cube keeps its six faces
  // because it is not stacked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    const ResolvePlan plan = PlanResolve(Resolve(c.fetch), c.source, VK_FORMAT_R8G8B8A8_UNORM, 1, error);
    EXPECT_TRUE(error.empty()) << error.message;
    EXPECT_EQ(plan.volume, c.volume);
  }
}

// Selectors 0 to 3 pick R, G, B and A, 4 gives zero, and 5 to 7 all give one.
TEST(ComponentMapping, SelectorsSwapAndSingleChannelTextures) {
  // x = B, y = G, z = R, w = ONE (selectors 2, 1, 0, 5).
  FetchConstant fetch{};
  // Four selectors of three bits each, starting at bit 1 of word 3, in the order x, y, z, w.
  fetch[3] = (2u << 1) | (1u << 4) | (0u << 7) | (5u << 10);
  using S = std::array<VkComponentSwizzle, 4>;
  EXPECT_EQ(ComponentMapping(fetch, VK_FORMAT_R8G8B8A8_UNORM, false),
            (S{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_ONE}));
  // The swap exchanges R and B after selection, so x turns from B to R and z from R to B, while G
  // and the constant stay.
  EXPECT_EQ(ComponentMapping(fetch, VK_FORMAT_R8G8B8A8_UNORM, true),
            (S{VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_ONE}));
  // A format with one channel has nothing in G or B, so each selector that names a channel reads
  // R; the constant one is kept.
  EXPECT_EQ(ComponentMapping(fetch, VK_FORMAT_R32_SFLOAT, false),
            (S{VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_ONE}));
  fetch[3] = (3u << 1) | (4u << 4) | (6u << 7) | (7u << 10);
  EXPECT_EQ(ComponentMapping(fetch, VK_FORMAT_R8G8B8A8_UNORM, false),
            (S{VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE}));
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
