// Which draws the ray-traced scene takes, by their shaders and arguments, and the keys and copy ranges of what it
// takes.
#include "native_renderer/rt_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace aerolith::native;

// Each row is one draw and the route it must take. Several rows share a shader and change one
// argument, so a failing pair shows which argument decided the route.
TEST(RtCaptureRoutes, IndexedDrawsByShaderAndArguments) {
  struct Case {
    const char* name;
    uint64_t vs;
    uint32_t count;
    int32_t base;
    // An indexed strip is taken only with full_scene: the same world receiver gives kIgnored
    // without it and kWorld with sources 1 with it.
    bool strip, full_scene;
    RtDrawRoute route;
    // Compared only where the route is kWorld, so the zeros in the other rows are filler and
    // promise nothing about that field.
    uint8_t sources;
  } cases[] = {
      {"two indices", 0x92038B05CC3F389Eull, 2, 0, false, false, RtDrawRoute::kBadArgs, 0},
      {"negative base vertex", 0x92038B05CC3F389Eull, 3, -1, false, false, RtDrawRoute::kBadArgs, 0},
      {"the cape", kRtCapeVertexShader, 30, 0, false, false, RtDrawRoute::kCape, 0},
      {"neither receiver nor world", 0x1234, 30, 0, false, false, RtDrawRoute::kNotReceiver, 0},
      {"receiver without world register", 0x2C45BFFE76D77398ull, 30, 0, false, false, RtDrawRoute::kNoWorld, 0},
      {"world receiver", 0x92038B05CC3F389Eull, 30, 0, false, false, RtDrawRoute::kWorld, 1},
      {"caster pass", kRtCasterVertexShader, 30, 0, false, false, RtDrawRoute::kWorld, 2},
      {"skinned receiver", 0x57A00D4EB3BF4C31ull, 30, 0, false, false, RtDrawRoute::kSkinned, 0},
      {"world non-receiver without full scene", 0x087EEC092AC583E1ull, 30, 0, false, false,
       RtDrawRoute::kNotReceiver, 0},
      {"world non-receiver with full scene", 0x087EEC092AC583E1ull, 30, 0, false, true, RtDrawRoute::kWorld, 8},
      {"never full scene", 0x0EAF824686027895ull, 30, 0, false, true, RtDrawRoute::kNotReceiver, 0},
      {"skinned non-receiver", 0x32EAA2870BB32915ull, 30, 0, false, true, RtDrawRoute::kNotReceiver, 0},
      {"strip without full scene", 0x92038B05CC3F389Eull, 30, 0, true, false, RtDrawRoute::kIgnored, 0},
      {"strip with full scene", 0x92038B05CC3F389Eull, 30, 0, true, true, RtDrawRoute::kWorld, 1},
  };
  for (const Case& c : cases) {
    const RtIndexedDraw draw = RtClassifyIndexedDraw(c.vs, true, c.count, c.base, c.strip, c.full_scene);
    EXPECT_EQ(draw.route, c.route) << c.name;
    if (c.route == RtDrawRoute::kWorld) EXPECT_EQ(draw.sources, c.sources) << c.name;
  }
  // Shader, count and base vertex are those of the accepted "world receiver" row. The second
  // argument alone turns the draw into kBadArgs.
  EXPECT_EQ(RtClassifyIndexedDraw(0x92038B05CC3F389Eull, false, 30, 0, false, false).route, RtDrawRoute::kBadArgs);
  EXPECT_EQ(RtClassifyIndexedDraw(0x92038B05CC3F389Eull, true, 30, 0, false, false).world_register, 7u);
  const RtIndexedDraw skinned = RtClassifyIndexedDraw(0x57A00D4EB3BF4C31ull, true, 30, 0, false, false);
  EXPECT_EQ(skinned.light_rows, (std::array<uint32_t, 3>{4, 5, 6}));
}

TEST(RtCaptureKeys, IndexedMeshKeysSeparateWhatDiffers) {
  // The reference key. Each unequal key below changes exactly one argument, so a hash that dropped
  // that argument would fail on its own line.
  const uint64_t key = RtIndexedMeshKey(0xAA, 16, 32, 0, 0xBB, 0, 300, 0, false);
  EXPECT_EQ(RtIndexedMeshKey(0xAA, 16, 32, 0, 0xBB, 0, 300, 0, false), key);
  EXPECT_NE(RtIndexedMeshKey(0xAA, 16, 32, 0, 0xBB, 0, 300, 0, true), key) << "a strip of the same indices";
  EXPECT_NE(RtIndexedMeshKey(0xAA, 16, 32, 0, 0xBB, 3, 300, 0, false), key);
  EXPECT_NE(RtIndexedMeshKey(0xAA, 16, 32, 0, 0xBB, 0, 300, 4, false), key);
  EXPECT_NE(RtIndexedMeshKey(0xAA, 16, 24, 0, 0xBB, 0, 300, 0, false), key);
}

TEST(RtCaptureInstanced, CopyRanges) {
  const auto two = RtInstancedShaderOf(0x1C89B1A64AA3110Bull);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->data_register, 4u);
  EXPECT_EQ(two->first_register, 100u);
  EXPECT_EQ(two->registers_per_copy, 2u);
  EXPECT_FALSE(RtInstancedShaderOf(0x1234));
  // 30 vertices divide evenly by 10, so it is the 10 itself that is refused; 6 and 3 vertices per
  // copy are accepted below.
  EXPECT_FALSE(RtInstancedCopies(10.0f, 0, 30, *two)) << "vertices per copy";
  EXPECT_FALSE(RtInstancedCopies(0.0f, 0, 30, *two));
  EXPECT_FALSE(RtInstancedCopies(std::nanf(""), 0, 30, *two));
  auto range = RtInstancedCopies(6.0f, 6, 18, *two);  // vertices 6..23: copies 1, 2, 3
  ASSERT_TRUE(range);
  // `end` is exclusive: first = 6 / 6 = 1 and end = (6 + 18) / 6 = 4.
  EXPECT_EQ(range->first, 1u);
  EXPECT_EQ(range->end, 4u);
  range = RtInstancedCopies(3.0f, 0, 3000, *two);  // 1000 copies, room for 78 (c[100]..c[255])
  ASSERT_TRUE(range);
  // Registers 100 to 255 are 156, and at two per copy that makes 78, so the range is cut there
  // instead of reading past the constants.
  EXPECT_EQ(range->end, 78u);
  const auto four = RtInstancedShaderOf(0x5AB90FB33C54F855ull);
  range = RtInstancedCopies(3.0f, 300, 30, *four);  // copies 100-109, past c[255]
  ASSERT_TRUE(range);
  // A draw wholly past the registers still returns a range, but an empty one. That differs from
  // the missing value for bad arguments: a loop from first to end simply does nothing.
  EXPECT_EQ(range->first, range->end);
}

}  // namespace
