// The surface model's arithmetic without a device: guest surface words, surface keys, host formats, clear
// rectangles and the part of a resolve that is copied.
#include "native_renderer/d3d12/surface_table.h"

#include <gtest/gtest.h>

namespace {

using aerolith::native::ClearRect;
using aerolith::native::ResolveArea;

TEST(SurfaceTable, GuestSurfaceWordsGiveTheKeyOfTheirSizeFormatAndTiles) {
  // The extent word holds width - 1 from bit 18 and height - 1 from bit 3, so 1279 and 719 decode
  // to 1280 and 720. In the second case, 0x20000 puts MSAA 2 at bit 16, the colour word 0x20ABC
  // splits into format 2 and tile 0xABC, and the stray 0x500 and the low three extent bits must
  // not show up in any field.
  const struct {
    uint32_t surface_info, colour_info, extent;
    uint32_t samples;
    uint32_t width, height, edram_base, format, msaa;
    uint64_t key;
  } cases[] = {
      // 1280x720 8:8:8:8 on tile 0.
      {0, 0, (1279u << 18) | (719u << 3), 1, 1280, 720, 0, 0, 0, (1280ull << 16) | 720},
      // 2:10:10:10 on tile 0xABC with 4x MSAA; bits outside the fields are ignored.
      {0x20000u | 0x500, 0xF0020ABCu & 0xFFFFFu, (63u << 18) | (31u << 3) | 7, 4, 64, 32, 0xABC, 2, 2,
       (uint64_t(2 | (2 << 12) | (0xABC << 16)) << 32) | (64u << 16) | 32},
      // A width above 8191 reaches into the field above the width (a 32-bit shift), as the key always did.
      {0, 15u << 16, (16383u << 18), 8, 16384, 1, 0, 15, 0, (uint64_t(15 | (3 << 12)) << 32) | (16384u << 16) | 1},
  };
  for (const auto& c : cases) {
    const auto layout = aerolith::native::DecodeSurfaceLayout(c.surface_info, c.colour_info, c.extent);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.edram_base, c.edram_base);
    EXPECT_EQ(layout.format, c.format);
    EXPECT_EQ(layout.msaa, c.msaa);
    // The sample class in the key comes from the count passed in, not from the decoded MSAA field:
    // the last case decodes MSAA 0 but passes 8 samples and expects class 3.
    EXPECT_EQ(aerolith::native::ColourSurfaceKey(layout, c.samples), c.key) << std::hex << c.key;
  }
}

TEST(SurfaceTable, GuestColourFormatsMapToTheirHostFormats) {
  // Several guest formats share a host format (0 with 1, 2 with 10, 3 with 12), so the mapping
  // cannot be reversed. The snorm flag matters here for format 5, which switches from float to
  // SNORM; format 4 is SNORM without it.
  const struct {
    uint32_t guest;
    bool snorm;
    DXGI_FORMAT host;
  } cases[] = {
      {0, false, DXGI_FORMAT_R8G8B8A8_UNORM},     {1, false, DXGI_FORMAT_R8G8B8A8_UNORM},
      {2, false, DXGI_FORMAT_R10G10B10A2_UNORM},  {10, false, DXGI_FORMAT_R10G10B10A2_UNORM},
      {3, false, DXGI_FORMAT_R16G16B16A16_FLOAT}, {12, false, DXGI_FORMAT_R16G16B16A16_FLOAT},
      {4, false, DXGI_FORMAT_R16G16_SNORM},       {5, false, DXGI_FORMAT_R16G16B16A16_FLOAT},
      {5, true, DXGI_FORMAT_R16G16B16A16_SNORM},  {6, false, DXGI_FORMAT_R16G16_FLOAT},
      {14, false, DXGI_FORMAT_R32_FLOAT},         {15, false, DXGI_FORMAT_R32G32_FLOAT},
      {13, false, DXGI_FORMAT_R8G8B8A8_UNORM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aerolith::native::ColourSurfaceFormat(c.guest, c.snorm), c.host) << c.guest << " " << c.snorm;
  }
}

TEST(SurfaceTable, ClearRectanglesAreScaledHalvesAwayFromZeroAndCutToTheSurface) {
  // The edges land on exact halves to pin the rounding. Adding 0.5 and flooring would turn -1.5
  // into -1 and -4.5 into -4, and rounding halves to even would turn 4.5 into 4; the expected
  // values are -2, -5 and 5.
  const std::vector<ClearRect> rects = {{1, -1, 3, 5}, {-3, 0, 0, 7}};
  const auto scaled = aerolith::native::ScaleClearRects(rects, 1.5f);
  ASSERT_EQ(scaled.size(), 2u);
  EXPECT_EQ(scaled[0].left, 2);     // 1.5
  EXPECT_EQ(scaled[0].top, -2);     // -1.5
  EXPECT_EQ(scaled[0].right, 5);    // 4.5
  EXPECT_EQ(scaled[1].left, -5);    // -4.5
  EXPECT_EQ(scaled[1].bottom, 11);  // 10.5

  // On a 64x32 surface the third rectangle starts at the right edge and the fourth has no width,
  // so both are dropped. The last one spans the whole int32 range: its width does not fit in an
  // int32, so the edges have to be clamped before any subtraction.
  const std::vector<ClearRect> guest = {
      {-5, -5, 10, 10}, {60, 30, 100, 100}, {64, 0, 70, 10}, {5, 5, 5, 9}, {INT32_MIN, 0, INT32_MAX, 1}};
  const auto clipped = aerolith::native::ClipClearRects(guest, 64, 32);
  // An assertion rather than an expectation, because the loop below indexes three elements. The
  // survivors keep their input order.
  ASSERT_EQ(clipped.size(), 3u);
  const D3D12_RECT expected[] = {{0, 0, 10, 10}, {60, 30, 64, 32}, {0, 0, 64, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(clipped[i].left, expected[i].left) << i;
    EXPECT_EQ(clipped[i].top, expected[i].top) << i;
    EXPECT_EQ(clipped[i].right, expected[i].right) << i;
    EXPECT_EQ(clipped[i].bottom, expected[i].bottom) << i;
  }
}

TEST(SurfaceTable, AResolveCopiesTheRectangleThatFitsTheDestination) {
  // Without a destination point the copy lands at the rectangle's own origin, as in the clamped
  // case (100, 50). With a point, the room left in the destination limits the size: 640 - 600 = 40
  // wide and 360 - 300 = 60 high. In the last case an unchecked 64 - 0xFFFFFFF0 would wrap to 80
  // and appear to leave room, so the point must be compared with the destination size first.
  const struct {
    const char* name;
    ResolveArea area;
    uint32_t surface_w, surface_h, dest_w, dest_h;
    bool copy;
    uint32_t x0, y0, x1, y1, dx, dy;
  } cases[] = {
      {"no rectangle: the shared part", {}, 1280, 720, 640, 360, true, 0, 0, 640, 360, 0, 0},
      {"rectangle clamped to the surface",
       {true, 100, 50, 2000, 2000},
       1280,
       720,
       1280,
       720,
       true,
       100,
       50,
       1280,
       720,
       100,
       50},
      {"destination point, clipped to the destination",
       {true, 0, 0, 1280, 720, true, 600, 300},
       1280,
       720,
       640,
       360,
       true,
       0,
       0,
       40,
       60,
       600,
       300},
      {"point past the destination copies nothing", {true, 0, 0, 64, 64, true, 700, 0}, 64, 64, 640, 360, false},
      {"rectangle of no area", {true, 30, 30, 30, 60}, 64, 64, 64, 64, false},
      {"near the top of the range",
       {true, 0xFFFFFFF0u, 0, 0xFFFFFFFFu, 8, true, 0xFFFFFFF0u, 0},
       0xFFFFFFFFu,
       8,
       64,
       64,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = aerolith::native::PlanResolveCopy(c.area, c.surface_w, c.surface_h, c.dest_w, c.dest_h);
    EXPECT_EQ(plan.copy, c.copy);
    // Cases that copy nothing leave out their coordinates, which are then zero and say nothing
    // about the plan.
    if (!c.copy) continue;
    EXPECT_EQ(plan.x0, c.x0);
    EXPECT_EQ(plan.y0, c.y0);
    EXPECT_EQ(plan.x1, c.x1);
    EXPECT_EQ(plan.y1, c.y1);
    EXPECT_EQ(plan.dx, c.dx);
    EXPECT_EQ(plan.dy, c.dy);
  }
}

}  // namespace

namespace {

using namespace aerolith::native;

TEST(SurfaceTable, KeysScalesAndFormats) {
  // Key: size low, then format | sample class << 12 | EDRAM base << 16; depth is 0x8000; DLSS mode in bits 29..31.
  EXPECT_EQ(SurfaceKey(1280, 720, 0, 1, 0x12, 0), 0x00120000'050002D0ull);
  // The upper word 0xA000 is the depth marker 0x8000 plus class 2 (4 samples) shifted by 12. Mode
  // 2 at bit 29 adds 0x40000000 to the size word 0x050002D0.
  EXPECT_EQ(SurfaceKey(1280, 720, kDepthSurfaceKeyFormat, 4, 0, 2), 0x0000A000'450002D0ull);
  // The shift leaves out the size: format 2, class 3 for 8 samples and EDRAM base 1 make
  // 0x00013002.
  EXPECT_EQ(SurfaceKey(640, 360, 2, 8, 1, 0) >> 32, 0x00013002ull);

  // An override of 0 leaves the guest's choice, where 2 means 4 samples and 1 means 2. A nonzero
  // override replaces the count only for a multisampled guest surface with MSAA on, so the last
  // two cases stay at 1 sample despite an override of 8. The class is the base-2 logarithm of the
  // count.
  const struct {
    bool msaa;
    uint32_t guest, override_count, samples, sample_class;
  } samples[] = {{true, 2, 8, 8, 3}, {true, 2, 1, 1, 0}, {true, 2, 0, 4, 2}, {true, 1, 0, 2, 1},
                 {false, 2, 8, 1, 0}, {true, 0, 8, 1, 0}};
  for (const auto& c : samples) {
    const uint32_t count = SurfaceSampleCount(c.msaa, c.guest, c.override_count);
    EXPECT_EQ(count, c.samples) << c.guest << " " << c.override_count;
    EXPECT_EQ(SampleClass(count), c.sample_class);
  }

  EXPECT_FALSE(DlssScalesSurface(false, 1280, 720, false, 0));  // R8G8B8A8 never
  EXPECT_TRUE(DlssScalesSurface(false, 1280, 720, true, 0));
  EXPECT_TRUE(DlssScalesSurface(false, 1280, 720, false, 12));
  // A true first argument refuses the very surface accepted two calls earlier; the call after it
  // differs from that one only in its height, 704 instead of 720.
  EXPECT_FALSE(DlssScalesSurface(true, 1280, 720, true, 0));
  EXPECT_FALSE(DlssScalesSurface(false, 1280, 704, true, 0));

  // Square depth and square format 4 surfaces take the shadow scale in place of the render scale.
  // The 8-wide surface stays at 1. The last input multiplies the render scale for the 320x180
  // surface (1.5 * 2 = 3, giving 960x540) but not for the 1280x720 scene. Host sizes round to
  // nearest: 17 * 1.5 = 25.5 becomes 26.
  const struct {
    const char* name;
    SurfaceScaleInput in;
    float scale;
    bool shadow;
    uint32_t host_width, host_height;
  } scales[] = {
      {"shadow map", {1024, 1024, true, 0, 0.5f, 1, 1.5f, 2}, 0.5f, true, 512, 512},
      {"16_16 shadow map", {512, 512, false, 4, 0.25f, 1, 1, 1}, 0.25f, true, 128, 128},
      {"small", {8, 1280, false, 0, 0.5f, 1, 2, 2}, 1.0f, false, 8, 1280},
      {"scene", {1280, 720, false, 0, 0.5f, 1, 1.5f, 2}, 1.5f, false, 1920, 1080},
      {"post-process", {320, 180, false, 0, 1, 1, 1.5f, 2}, 3.0f, false, 960, 540},
      {"dlss", {1280, 720, true, 0, 1, 0.5f, 1, 1}, 0.5f, false, 640, 360},
      {"rounding", {17, 17, false, 0, 1, 1, 1.5f, 1}, 1.5f, false, 26, 26},
  };
  for (const auto& c : scales) {
    const SurfaceScale s = ComputeSurfaceScale(c.in);
    EXPECT_FLOAT_EQ(s.scale, c.scale) << c.name;
    EXPECT_EQ(s.shadow_scaled, c.shadow) << c.name;
    EXPECT_EQ(s.host_width, c.host_width) << c.name;
    EXPECT_EQ(s.host_height, c.host_height) << c.name;
  }

  const struct {
    uint32_t guest;
    bool snorm;
    DXGI_FORMAT format;
  } formats[] = {{0, false, DXGI_FORMAT_R8G8B8A8_UNORM},     {2, false, DXGI_FORMAT_R10G10B10A2_UNORM},
                 {10, false, DXGI_FORMAT_R10G10B10A2_UNORM}, {3, false, DXGI_FORMAT_R16G16B16A16_FLOAT},
                 {7, false, DXGI_FORMAT_R16G16B16A16_FLOAT}, {12, false, DXGI_FORMAT_R16G16B16A16_FLOAT},
                 {4, false, DXGI_FORMAT_R16G16_SNORM},       {5, false, DXGI_FORMAT_R16G16B16A16_FLOAT},
                 {5, true, DXGI_FORMAT_R16G16B16A16_SNORM},  {6, false, DXGI_FORMAT_R16G16_FLOAT},
                 {14, false, DXGI_FORMAT_R32_FLOAT},         {15, false, DXGI_FORMAT_R32G32_FLOAT},
                 {1, false, DXGI_FORMAT_R8G8B8A8_UNORM}};
  // Colour surfaces use one format for the resource, the target view and the shader view, unlike
  // depth below.
  for (const auto& c : formats) {
    const HostSurfaceFormats f = SurfaceFormats(false, c.guest, c.snorm);
    EXPECT_EQ(f.resource, c.format) << c.guest;
    EXPECT_EQ(f.view, c.format) << c.guest;
    EXPECT_EQ(f.shader, c.format) << c.guest;
  }
  // Direct3D needs a typeless resource here, so that the same memory can be bound as D24S8 for
  // depth testing and read in a shader as R24.
  const HostSurfaceFormats depth = SurfaceFormats(true, 0, false);
  EXPECT_EQ(depth.resource, DXGI_FORMAT_R24G8_TYPELESS);
  EXPECT_EQ(depth.view, DXGI_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(depth.shader, DXGI_FORMAT_R24_UNORM_X8_TYPELESS);
}

}  // namespace

namespace {

TEST(SurfaceTable, TheTilingExtentIsTheLargestRightAndBottomEdge) {
  using aerolith::native::ClearRect;
  // Neither half covers the whole frame: the bottom edge of 720 comes from the second rectangle
  // alone.
  const std::vector<ClearRect> halves = {{0, 0, 1280, 256}, {0, 256, 1280, 720}};
  const auto extent = aerolith::native::ComputeTilingExtent(halves);
  EXPECT_EQ(extent.width, 1280u);
  EXPECT_EQ(extent.height, 720u);
  EXPECT_TRUE(extent.active());
  EXPECT_FALSE(aerolith::native::ComputeTilingExtent({}).active());
  // Width without height is not enough for an active extent.
  const std::vector<ClearRect> flat = {{0, 0, 1280, 0}};
  EXPECT_FALSE(aerolith::native::ComputeTilingExtent(flat).active());
}

}  // namespace

namespace {

using aerolith::native::GuestSurfaceLayout;
using aerolith::native::SurfacePlacement;
using aerolith::native::SurfaceRequest;

// A surface lookup places the guest surface: raised to the tiling extent and the caller's minimums, 7e3 merged into
// format 12, the sample count, and DLSS's scale and mode for 1280x720 depth and HDR colour only.
TEST(SurfaceTable, ALookupRaisesPlacesAndScalesTheGuestSurface) {
  // The layout is both input and output of the placement, so width, height and format list what it
  // should hold afterwards, while want is the returned part.
  struct Case {
    const char* name;
    GuestSurfaceLayout layout;  // width, height, edram, format, msaa
    bool depth;
    SurfaceRequest request;
    uint32_t width, height, format;
    SurfacePlacement want;
  };
  SurfaceRequest dlss;
  dlss.dlss_mode = 2;
  dlss.dlss_factor = 0.6666667f;
  SurfaceRequest tiling;
  tiling.tiling = {1280, 720};
  tiling.tiling_active = true;
  // Keeps the 1280x720 extent and clears just the flag, which proves that the flag decides and not
  // a leftover size.
  SurfaceRequest tiling_off = tiling;
  tiling_off.tiling_active = false;
  SurfaceRequest minimums;
  minimums.min_width = 1280;
  minimums.min_height = 720;
  SurfaceRequest shadow;
  shadow.shadow_multiplier = 0.5f;
  SurfaceRequest eight, one, msaa_off;
  eight.msaa_override = 8;
  one.msaa_override = 1;
  msaa_off.msaa = false;
  SurfaceRequest unmerged;
  unmerged.merge_7e3 = false;
  // Formats are merged before DLSS is decided: guest format 3 becomes 12 and is then scaled.
  // Refusing DLSS does not touch the format, so 7 stays 7. Tiling raises a height of 256 to 720.
  // The shadow case keeps its 1024x1024 layout, because a scale is returned beside the guest size
  // and not multiplied into it.
  const Case cases[] = {
      {"RGBA8 1280x720 is never DLSS-scaled", {1280, 720, 0, 0, 0}, false, dlss, 1280, 720, 0, {1, 0, 1.0f, false}},
      {"depth 1280x720 is", {1280, 720, 0, 0, 0}, true, dlss, 1280, 720, 0, {1, 2, 0.6666667f, false}},
      {"and 7e3 as format 12", {1280, 720, 0, 3, 0}, false, dlss, 1280, 720, 12, {1, 2, 0.6666667f, false}},
      {"unless refused", {1280, 720, 0, 7, 0}, false, [&] { auto r = dlss; r.no_dlss_scale = true; return r; }(), 1280,
       720, 7, {1, 0, 1.0f, false}},
      {"7e3 kept apart", {64, 64, 0, 3, 0}, false, unmerged, 64, 64, 3, {1, 0, 1.0f, false}},
      {"tiling raises a tile", {1280, 256, 0, 0, 0}, false, tiling, 1280, 720, 0, {1, 0, 1.0f, false}},
      {"not once it ended", {1280, 256, 0, 0, 0}, false, tiling_off, 1280, 256, 0, {1, 0, 1.0f, false}},
      {"depth to colour 0's size", {640, 360, 0, 0, 0}, true, minimums, 1280, 720, 0, {1, 0, 1.0f, false}},
      {"square shadow depth", {1024, 1024, 0, 0, 0}, true, shadow, 1024, 1024, 0, {1, 0, 0.5f, true}},
      {"guest 4x", {64, 64, 0, 0, 2}, false, {}, 64, 64, 0, {4, 0, 1.0f, false}},
      {"guest 4x, override 8", {64, 64, 0, 0, 2}, false, eight, 64, 64, 0, {8, 0, 1.0f, false}},
      {"guest 4x, override 1", {64, 64, 0, 0, 2}, false, one, 64, 64, 0, {1, 0, 1.0f, false}},
      {"guest 2x, MSAA off", {64, 64, 0, 0, 1}, false, msaa_off, 64, 64, 0, {1, 0, 1.0f, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because PlaceSurface writes the raised size and merged format back into its argument
    // and the case is const.
    GuestSurfaceLayout layout = c.layout;
    const SurfacePlacement got = aerolith::native::PlaceSurface(layout, c.depth, c.request);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.format, c.format);
    EXPECT_EQ(got.samples, c.want.samples);
    EXPECT_EQ(got.dlss_mode, c.want.dlss_mode);
    EXPECT_FLOAT_EQ(got.scale, c.want.scale);
    EXPECT_EQ(got.shadow_scaled, c.want.shadow_scaled);
  }
  // 8 samples are sample class 3 in the key; DLSS's mode sits in bits 29..31.
  EXPECT_EQ(aerolith::native::SurfaceKey(64, 64, 0, 8, 0, 0) >> 44 & 3, 3u);
  // A width of 1280 shifted by 16 reaches no higher than bit 26, so the mode bits read back
  // cleanly as 2.
  EXPECT_EQ(aerolith::native::SurfaceKey(1280, 720, 0x8000, 1, 0, 2) >> 29 & 7, 2u);
}

}  // namespace

namespace {

// GPU pass timing labels: one per distinct binding of colour 0 (else depth), format, size, a second colour target
// and depth with colour; the 32nd distinct one gets none.
TEST(SurfaceTable, TargetLabelsNameTheBoundPairAndStopAt31) {
  aerolith::native::TargetLabels labels;
  aerolith::native::Surface colour, second, depth;
  colour.width = 1280, colour.height = 720, colour.format_code = 12;
  depth.width = 1280, depth.height = 720, depth.format_code = aerolith::native::kDepthSurfaceFormatCode;
  using Colours = std::array<aerolith::native::Surface*, 4>;
  // Zero means no label, so real labels start at 1.
  EXPECT_EQ(labels.Intern({}, nullptr), 0);
  EXPECT_EQ(labels.Intern(Colours{&colour}, nullptr), 1);
  EXPECT_EQ(labels.Intern(Colours{&colour}, &depth), 2);
  // With no colour 0 the label comes from the depth surface, and its text starts with "depth".
  EXPECT_EQ(labels.Intern(Colours{nullptr}, &depth), 3);
  EXPECT_EQ(labels.Intern(Colours{&colour, &second}, &depth), 4);
  // Binding a known combination again returns its first number and uses up no new one, which is
  // why label 5 is still empty below.
  EXPECT_EQ(labels.Intern(Colours{&colour}, nullptr), 1);
  EXPECT_EQ(labels.Text(1), "[1280x720 f12]");
  EXPECT_EQ(labels.Text(2), "[1280x720 f12 +ds]");
  EXPECT_EQ(labels.Text(3), "[depth 1280x720 f255]");
  EXPECT_EQ(labels.Text(5), "");
  // The first check finds the known 1280 binding again. Widths 1 to 27 then take labels 5 to 31,
  // and width 28 gets 0, which is the only thing that ends the loop.
  for (uint32_t w = 1; labels.Intern(Colours{&colour}, nullptr) != 0; ++w) colour.width = w;
  EXPECT_EQ(labels.Text(31).empty(), false);
  // Asking for the text of a number past the last label gives an empty string, just as for one not
  // handed out yet.
  EXPECT_EQ(labels.Text(32), "");
}

}  // namespace
