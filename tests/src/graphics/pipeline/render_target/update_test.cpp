// The per-draw update: which tiles each bound target claims, refusals of odd guest state, keeping host bindings,
// and the pixel-shader-interlock colour clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_render_target_cache.h"
#include "graphics/pipeline/render_target/cache.h"
#include "log_lines.h"

namespace {

using namespace ziv::graphics;
using ziv::graphics::test::FakeCache;
using Path = RenderTargetCache::Path;

// Each test describes draws as small Draw records, and RunDraw writes them into the fake cache's
// registers and calls Update. The results are read back as ownership ranges, transfers, current
// and last bound targets, or flush counts. State carries over between draws on one cache, so the
// binding and flush tests depend on the order of their draws, while the table tests start each
// case on a new cache. The last two tests check format and clamp tables without any draw.
constexpr uint32_t kColorInfo[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO, reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};
const EstimatedVertexShader kNoVertexShader;

// Guest state of one draw: surface, targets and how many rows the viewport reaches.
struct Draw {
  // The defaults describe an 800-pixel surface at 1x with no target in use. color_mask has four
  // bits per colour target, so 0x10 enables only target 1.
  uint32_t pitch = 800;
  uint32_t msaa = 0;
  uint32_t rows = 64;
  uint32_t depth_control = 0;
  uint32_t color_mask = 0;
  uint32_t depth_info = 0;
  uint32_t color_info[4] = {};
};

// Writes all four colour registers and the surface, depth, viewport and scissor state each time,
// so none of these is left over from the previous draw on the same cache.
void SetUpDraw(FakeCache& cache, const Draw& draw) {
  RegisterFile& regs = cache.guest_regs();
  regs[reg::RB_SURFACE_INFO] = draw.pitch | draw.msaa << 16;
  regs[reg::RB_DEPTH_INFO] = draw.depth_info;
  for (uint32_t i = 0; i < 4; ++i) regs[kColorInfo[i]] = draw.color_info[i];
  // Clipped draw: the viewport's bottom (offset + scale + half a pixel) bounds the rows.
  regs[reg::PA_CL_VTE_CNTL] = 0xC;
  // Scale and offset are each half the row count, so their sum is the bottom edge: 32 + 32 for 64
  // rows.
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, float(draw.rows) * 0.5f);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, float(draw.rows) * 0.5f);
  // Both scissors are opened to 8192 so that the viewport alone limits these draws.
  regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 8192 | 8192 << 16;
  regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 8192 | 8192 << 16;
}

bool RunDraw(FakeCache& cache, const Draw& draw) {
  SetUpDraw(cache, draw);
  return cache.Update(true, draw.depth_control, draw.color_mask, kNoVertexShader);
}

// Builds a register value, with the format at bit 16, and not a render target key; Key below makes
// those.
uint32_t Color(uint32_t base, uint32_t format = 0) { return base | format << 16; }

// {first tile, end tile, owner} of every range.
std::vector<std::vector<uint32_t>> Ranges(const RenderTargetCache& cache) {
  // The owner is kept as a bare key, with 0 for free tiles, so whole maps can be compared as
  // literals.
  std::vector<std::vector<uint32_t>> ranges;
  for (const auto& [start, range] : cache.ownership_ranges())
    ranges.push_back({start, range.end_tiles, range.owner.key});
  return ranges;
}

uint32_t Key(uint32_t base, uint32_t pitch_tiles, bool depth, uint32_t format, uint32_t msaa = 0) {
  return RenderTargetKey::Make(base, pitch_tiles, msaa, depth, format).key;
}

// A refused draw must create no target and claim no tile, leaving one free range over all 2048
// tiles. In the last case 8192 pixels round up to 103 tiles or 8240 pixels, and tripled that is
// 24720, above 16384.
TEST(RenderTargetUpdate, RefusalsLeaveTheMapAlone) {
  struct Case {
    const char* name;
    Path path;
    uint32_t pitch, msaa, scale_x;
    const char* message;
  } cases[] = {
      {"msaa code 3", Path::kHostRenderTargets, 800, 3, 1,
       "8x MSAA requested by the guest, Xenos only supports up to 4x"},
      {"pitch past 8192", Path::kPixelShaderInterlock, 8193, 0, 1,
       "Surface pitch 8193 larger than the maximum texture width 8192 specified by the guest"},
      {"scaled width past the host's", Path::kHostRenderTargets, 8192, 0, 3,
       "Surface pitch aligned to EDRAM tiles and resolution-scaled 24720 larger than the maximum host render target "
       "width 16384"},
  };
  for (const Case& c : cases) {
    ziv::graphics::test::LogLines lines;
    FakeCache cache(c.path, 1, 16384, c.scale_x);
    Draw draw;
    draw.pitch = c.pitch;
    draw.msaa = c.msaa;
    draw.color_mask = 0xF;
    EXPECT_FALSE(RunDraw(cache, draw)) << c.name;
    EXPECT_TRUE(lines.Contains(c.message)) << c.name;
    EXPECT_EQ(Ranges(cache), (std::vector<std::vector<uint32_t>>{{0, 2048, 0}})) << c.name;
    EXPECT_EQ(cache.creations, 0) << c.name;
  }
  // The interlock path has no host width limit.
  FakeCache interlock(Path::kPixelShaderInterlock, 1, 16384, 3);
  Draw wide;
  wide.pitch = 8192;
  wide.color_mask = 0xF;
  EXPECT_TRUE(RunDraw(interlock, wide));
}

TEST(RenderTargetUpdate, ClaimedTiles) {
  struct Case {
    const char* name;
    Draw draw;
    bool clamp_to_min;
    std::vector<std::vector<uint32_t>> ranges;
  };
  // Pitch 800 pixels = 10 tiles; 64 rows = 4 tile rows at 1x, 8 at 2x and 4x.
  Draw two_far;
  two_far.rows = 1000;
  two_far.color_mask = 0xFF;
  two_far.color_info[0] = Color(0);
  two_far.color_info[1] = Color(100);
  // Each tile row takes 20 tiles instead of 10, so four rows claim 80, from 10 to 90.
  Draw wide_64bpp;
  wide_64bpp.color_mask = 0x1;
  wide_64bpp.color_info[0] = Color(10, 7);
  // Both targets would need 8 rows of 10 tiles. From 2040 the depth target has only 8 + 20 = 28
  // tiles before the colour base, and the clamp gives colour the same 28, ending at 48.
  Draw depth_and_colour;
  depth_and_colour.msaa = 2;
  depth_and_colour.pitch = 400;  // 10 tiles at 4x
  depth_and_colour.depth_control = 1;
  depth_and_colour.depth_info = 2040 | 1 << 16;
  depth_and_colour.color_mask = 0x10;
  depth_and_colour.color_info[1] = Color(20);
  // All three targets start at tile 0 and only one can own it. Colour 1 has another format, so its
  // key would show up if it had won.
  Draw duplicates;
  duplicates.depth_control = 2;
  duplicates.depth_info = 0;
  duplicates.color_mask = 0x11;
  duplicates.color_info[0] = Color(0);
  duplicates.color_info[1] = Color(0, 6);
  Case cases[] = {
      {"one target: its rows",
       [] {
         Draw d;
         // One bit of the four is enough for colour 0 to count as in use.
         d.color_mask = 0x2;
         d.color_info[0] = Color(5);
         return d;
       }(),
       true,
       {{0, 5, 0}, {5, 45, Key(5, 10, false, 0)}, {45, 2048, 0}}},
      {"two targets, clamped to the smaller gap",
       two_far,
       true,
       {{0, 100, Key(0, 10, false, 0)}, {100, 200, Key(100, 10, false, 0)}, {200, 2048, 0}}},
      {"two targets, unclamped: up to the next base",
       two_far,
       false,
       {{0, 100, Key(0, 10, false, 0)}, {100, 730, Key(100, 10, false, 0)}, {730, 2048, 0}}},
      {"64bpp rows are twice as long", wide_64bpp, true, {{0, 10, 0}, {10, 90, Key(10, 10, false, 7)}, {90, 2048, 0}}},
      {"depth wraps past the end, clamped to the 28-tile gap",
       depth_and_colour,
       true,
       {{0, 20, Key(2040, 10, true, 1, 2)},
        {20, 48, Key(20, 10, false, 0, 2)},
        {48, 2040, 0},
        {2040, 2048, Key(2040, 10, true, 1, 2)}}},
      {"same base: colour 0 wins over colour 1 and depth",
       duplicates,
       true,
       {{0, 40, Key(0, 10, false, 0)}, {40, 2048, 0}}},
  };
  for (const Case& c : cases) {
    FLAGS_mrt_edram_used_range_clamp_to_min = c.clamp_to_min;
    FakeCache cache(Path::kHostRenderTargets);
    EXPECT_TRUE(RunDraw(cache, c.draw)) << c.name;
    EXPECT_EQ(Ranges(cache), c.ranges) << c.name;
  }
  // The flag is global, so it is put back for the tests that follow.
  FLAGS_mrt_edram_used_range_clamp_to_min = true;
}

TEST(RenderTargetUpdate, TransfersAndBoundTargets) {
  FakeCache cache(Path::kHostRenderTargets);
  Draw first;
  first.color_mask = 0x1;
  first.color_info[0] = Color(0);
  ASSERT_TRUE(RunDraw(cache, first));
  // Slot 0 is depth and colour i sits in slot i + 1, here and in the transfers and the format
  // bits.
  RenderTarget* first_target = cache.current_render_targets()[1];
  ASSERT_NE(first_target, nullptr);

  // The same tiles as depth: one transfer from the colour target; a colour target added in slot 2.
  Draw second;
  second.depth_control = 1;
  second.depth_info = 0;
  second.color_mask = 0x10;
  second.color_info[1] = Color(40);
  ASSERT_TRUE(RunDraw(cache, second));
  // The depth target needs tiles 0 to 39, all owned by the first draw's colour target, so they
  // come over in one piece. Tiles 40 to 79 were free, so the new colour target needs no copy.
  ASSERT_EQ(cache.last_update_transfers(0).size(), 1u);
  EXPECT_EQ(cache.last_update_transfers(0)[0].start_tiles, 0u);
  EXPECT_EQ(cache.last_update_transfers(0)[0].end_tiles, 40u);
  EXPECT_EQ(cache.last_update_transfers(0)[0].source, first_target);
  EXPECT_TRUE(cache.last_update_transfers(2).empty());
  RenderTarget* depth = cache.current_render_targets()[0];
  RenderTarget* color1 = cache.current_render_targets()[2];
  uint32_t formats[5];
  // Bits 0 and 2 stand for depth and colour 1.
  EXPECT_EQ(cache.GetBoundRenderTargetFormats(formats), 0b101u);
  EXPECT_EQ(formats[0], 0u);

  // Only depth now: colour 1 stays bound on the host while pitch and samples are unchanged.
  Draw third = second;
  third.color_mask = 0;
  ASSERT_TRUE(RunDraw(cache, third));
  // The current list follows the draw exactly; the last bound list is what may keep a target the
  // draw does not use.
  EXPECT_EQ(cache.current_render_targets()[2], nullptr);
  EXPECT_EQ(cache.last_bound_render_targets()[0], depth);
  EXPECT_EQ(cache.last_bound_render_targets()[2], color1);
  // A draw with nothing bound keeps it too.
  Draw nothing;
  ASSERT_TRUE(RunDraw(cache, nothing));
  EXPECT_EQ(cache.last_bound_render_targets()[2], color1);

  // A new frame ends that.
  cache.BeginFrame();
  ASSERT_TRUE(RunDraw(cache, third));
  EXPECT_EQ(cache.last_bound_render_targets()[2], nullptr);
  EXPECT_EQ(cache.last_bound_render_targets()[0], depth);

  // Another pitch unbinds what is left.
  ASSERT_TRUE(RunDraw(cache, second));
  Draw other_pitch = first;
  other_pitch.pitch = 1600;
  ASSERT_TRUE(RunDraw(cache, other_pitch));
  EXPECT_EQ(cache.last_bound_render_targets()[2], nullptr);
  EXPECT_EQ(cache.last_bound_render_targets()[0], nullptr);
  // Only colour 0 is left, and a null array is accepted when just the bits are wanted.
  EXPECT_EQ(cache.GetBoundRenderTargetFormats(nullptr), 0b10u);

  // Pitch 0: nothing is rasterised, nothing bound, success.
  Draw zero = first;
  zero.pitch = 0;
  EXPECT_TRUE(RunDraw(cache, zero));
  EXPECT_EQ(cache.current_render_targets()[1], nullptr);
}

TEST(RenderTargetUpdate, InterlockFlushesOnlyWhenLayoutChanges) {
  FakeCache cache(Path::kPixelShaderInterlock);
  Draw draw;
  draw.depth_control = 1;
  draw.depth_info = 100 | 1 << 16;
  draw.color_mask = 0x1;
  draw.color_info[0] = Color(0, 7);
  ASSERT_TRUE(RunDraw(cache, draw));
  // The first draw claims free tiles, so there are no earlier writes by another layout to wait
  // for.
  EXPECT_EQ(cache.flushes, 0);
  EXPECT_EQ(cache.creations, 0) << "no host targets on this path";
  EXPECT_EQ(cache.GetBoundRenderTargetFormats(nullptr), 0u);
  // Formats fold to their layout only: 64bpp colour to 5, depth to 0.
  EXPECT_EQ(Ranges(cache),
            (std::vector<std::vector<uint32_t>>{
                {0, 80, Key(0, 10, false, 5)}, {80, 100, 0}, {100, 140, Key(100, 10, true, 0)}, {140, 2048, 0}}));
  ASSERT_TRUE(RunDraw(cache, draw));
  EXPECT_EQ(cache.flushes, 0);
  draw.color_info[0] = Color(0, 0);
  ASSERT_TRUE(RunDraw(cache, draw));
  // Going from format 7 to 0 changes the folded layout at base 0 from 5 to 0, so those tiles
  // change owner, and that costs one flush.
  EXPECT_EQ(cache.flushes, 1);
}

// On the host path format 1 becomes 1 only if the cache reports gamma as UNORM16; the interlock
// path ignores that setting. There the 64bpp formats 7 and 15 fold to 5 and the 32bpp ones to 0.
TEST(RenderTargetUpdate, ColorResourceFormats) {
  struct Case {
    Path path;
    bool gamma_as_unorm16;
    uint32_t guest, resource;
  } cases[] = {
      {Path::kHostRenderTargets, false, 10, 2},    {Path::kHostRenderTargets, false, 12, 3},
      {Path::kHostRenderTargets, false, 1, 0},     {Path::kHostRenderTargets, true, 1, 1},
      {Path::kHostRenderTargets, false, 7, 7},     {Path::kPixelShaderInterlock, false, 7, 5},
      {Path::kPixelShaderInterlock, false, 15, 5}, {Path::kPixelShaderInterlock, true, 1, 0},
      {Path::kPixelShaderInterlock, false, 6, 0},
  };
  for (const Case& c : cases) {
    FakeCache cache(c.path);
    cache.gamma_as_unorm16 = c.gamma_as_unorm16;
    EXPECT_EQ(cache.GetColorResourceFormat(ColorRenderTargetFormat(c.guest)), c.resource) << c.guest;
  }
}

TEST(RenderTargetUpdate, PsiColorClampsAndKeepMasks) {
  const float nan = std::nanf("");
  struct Case {
    // Bits 0 to 3 of write_mask stand for red, green, blue and alpha. A keep mask has ones where
    // the stored bits must survive: format 0 with 0b1010 writes green and alpha, so red and blue
    // stay, 0x00FF00FF. 64bpp formats use the high word for their second half. When nothing would
    // be written, as with format 9, both words are all ones.
    uint32_t format, write_mask;
    float rgb_low, rgb_high, alpha_low, alpha_high;
    uint32_t keep_low, keep_high;
  } cases[] = {
      {0, 0b1010, 0, 1, 0, 1, 0x00FF00FF, 0},
      {1, 0b1111, 0, 1, 0, 1, 0, 0},
      {10, 0b0111, 0, 1, 0, 1, 0xC0000000, 0},
      {3, 0b1001, 0, 31.875f, 0, 1, 0x3FFFFC00, 0},
      {5, 0b0001, -32, 32, -32, 32, 0xFFFF0000, 0xFFFFFFFF},
      {4, 0b1100, -32, 32, -32, 32, 0xFFFFFFFF, 0xFFFFFFFF},  // writes none of R and G
      {6, 0b0010, -65504, 65504, -65504, 65504, 0x0000FFFF, 0},
      {7, 0b1011, -65504, 65504, -65504, 65504, 0, 0x0000FFFF},
      {14, 0b1110, nan, nan, nan, nan, 0xFFFFFFFF, 0xFFFFFFFF},
      {14, 0b0001, nan, nan, nan, nan, 0, 0},
      {15, 0b0001, nan, nan, nan, nan, 0, 0xFFFFFFFF},
      {15, 0b0010, nan, nan, nan, nan, 0xFFFFFFFF, 0},
      {9, 0b1111, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  // NaN does not equal itself, so a plain comparison would fail the rows whose clamps are expected
  // to be NaN.
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const Case& c : cases) {
    PsiColorClampsAndKeepMasks r =
        RenderTargetCache::GetPsiColorClampsAndKeepMasks(ColorRenderTargetFormat(c.format), c.write_mask);
    std::string name = std::to_string(c.format) + "/" + std::to_string(c.write_mask);
    EXPECT_TRUE(same(r.clamp_rgb_low, c.rgb_low) && same(r.clamp_rgb_high, c.rgb_high)) << name;
    EXPECT_TRUE(same(r.clamp_alpha_low, c.alpha_low) && same(r.clamp_alpha_high, c.alpha_high)) << name;
    EXPECT_EQ(r.keep_mask_low, c.keep_low) << name;
    EXPECT_EQ(r.keep_mask_high, c.keep_high) << name;
  }
}

}  // namespace
