/*
 * Checks how draw and resolve state is derived from raw GPU registers. The tests fill a
 * RegisterFile by hand, call the derivations and compare the results with numbers worked out from
 * the register fields. Registers keep their values between steps, so a later expectation often
 * rests on writes made earlier in the same test, and steps can't be reordered freely. The resolve
 * tests also place a rectangle's vertices in guest memory, because GetResolveInfo finds them there
 * through a fetch constant.
 */
#include "graphics/util/draw.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "base/memory.h"
#include "graphics/xenos.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::draw_util;

TEST(DrawUtil, RasterizationDepthAndColorMasks) {
  RegisterFile regs;
  regs[reg::RB_MODECONTROL] = 4;  // color + depth
  regs[reg::RB_SURFACE_INFO] = 1280;
  regs[reg::PA_SU_SC_MODE_CNTL] = 3;  // both faces culled
  // The cull bits count only when the second argument is true; with false the same registers leave
  // rasterization on.
  EXPECT_FALSE(IsRasterizationEnabled(regs, true));
  EXPECT_TRUE(IsRasterizationEnabled(regs, false));
  regs[reg::SQ_PROGRAM_CNTL] = 7u << 24;
  EXPECT_FALSE(IsRasterizationEnabled(regs, false));
  regs[reg::SQ_PROGRAM_CNTL] = 0;
  regs[reg::RB_SURFACE_INFO] = 0;
  EXPECT_FALSE(IsRasterizationEnabled(regs, false));

  // A test that always passes and writes nothing has no effect, so bit 2 is dropped and only 7 <<
  // 4 is left. Once the write bit 4 is added below, the test bit must survive, since turning the
  // test off would also stop the depth writes.
  regs[reg::RB_DEPTHCONTROL] = 2 | 7 << 4;  // test on, writes off, always
  EXPECT_EQ(GetEffectiveDepthControl(regs), 7u << 4);
  regs[reg::RB_DEPTHCONTROL] = 2 | 4 | 7 << 4;
  EXPECT_EQ(GetEffectiveDepthControl(regs), 2u | 4 | 7 << 4);
  regs[reg::RB_MODECONTROL] = 6;
  EXPECT_EQ(GetEffectiveDepthControl(regs), 0u);

  regs[reg::RB_MODECONTROL] = 4;
  regs[reg::RB_COLOR_INFO] = 14 << 16;  // k_32_FLOAT: one component
  // Components the format lacks count as written. Mask 0x1 covers the only real component and
  // widens to 0xF, while 0xE names only absent ones and becomes 0.
  regs[reg::RB_COLOR_MASK] = 0x1;
  EXPECT_EQ(GetEffectiveColorWriteMask(regs, 1), 0xFu);
  regs[reg::RB_COLOR_MASK] = 0xE;
  EXPECT_EQ(GetEffectiveColorWriteMask(regs, 1), 0u);
  ShaderAnalysisFacts ps;
  // The color mask is still 0xE, so nothing this shader writes reaches the target and it can be
  // dropped. The alpha test below makes it needed again, because it can discard pixels.
  ps.color_targets_written = 1;
  EXPECT_FALSE(IsPixelShaderNeeded(ps, regs, true));
  regs[reg::RB_COLORCONTROL] = 1 << 3 | 3;  // alpha test, function 3
  EXPECT_TRUE(IsPixelShaderNeeded(ps, regs, true));
  regs[reg::RB_COLORCONTROL] = 0;
  ps.exports_memory = true;
  EXPECT_FALSE(IsPixelShaderNeeded(ps, regs, false));
  EXPECT_TRUE(IsPixelShaderNeeded(ps, regs, true));
}

TEST(DrawUtil, PolygonOffsetScissorAndViewport) {
  RegisterFile regs;
  regs.SetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE, 2.0f);
  regs.SetFloat(reg::PA_SU_POLY_OFFSET_BACK_OFFSET, 3.0f);
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 11 | 1 << 12;
  float scale, offset;
  // The front scale and offset were never written, so the nonzero result can only be the back
  // pair.
  GetPolygonOffset(regs, true, scale, offset);
  EXPECT_EQ(scale, 2.0f) << "no front offset: the back one";
  GetPolygonOffset(regs, false, scale, offset);
  EXPECT_EQ(scale, 0.0f);

  regs[reg::PA_SC_WINDOW_SCISSOR_TL] = 10 | 20 << 16;
  regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 1000 | 700 << 16;
  // The X offset is a 15-bit two's complement field, hence the mask on -20. Left is 10 - 20 = -10,
  // clamped to 0; right is 1000 - 20 = 980, cut to the pitch of 640. Top is 20 + 5 = 25 and bottom
  // 700 + 5 = 705, which leaves a height of 680.
  regs[reg::PA_SC_WINDOW_OFFSET] = (0x7FFF & uint32_t(-20)) | 5 << 16;
  regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 8192 | 8192 << 16;
  regs[reg::RB_SURFACE_INFO] = 640;
  Scissor scissor;
  GetScissor(regs, scissor);
  EXPECT_EQ(scissor.left, 0u);
  EXPECT_EQ(scissor.top, 25u);
  EXPECT_EQ(scissor.width, 640u);
  EXPECT_EQ(scissor.height, 680u);

  regs[reg::PA_CL_VTE_CNTL] = 63;
  regs.SetFloat(reg::PA_CL_VPORT_XSCALE, 640.0f);
  regs.SetFloat(reg::PA_CL_VPORT_XOFFSET, 640.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, -360.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, 360.0f);
  regs.SetFloat(reg::PA_CL_VPORT_ZSCALE, 1.0f);
  regs.SetFloat(reg::PA_CL_VPORT_ZOFFSET, 0.0f);
  regs[reg::PA_SU_VTX_CNTL] = 1;
  regs[reg::PA_CL_CLIP_CNTL] = 1 << 19;
  HostViewport viewport;
  // Guest X runs from 640 - 640 = 0 to 640 + 640 = 1280, doubled to 2560 by the scale of 2; Y
  // gives 720 * 2 = 1440. The fourth argument decides the sign of the NDC Y scale: -1 with false
  // here, 1 with true further down.
  ComputeHostViewport(regs, 2, 2, false, 16384, 16384, false, 0, false, false, false, viewport);
  EXPECT_EQ(viewport.left, 0u);
  EXPECT_EQ(viewport.width, 2560u);
  EXPECT_EQ(viewport.height, 1440u);
  EXPECT_EQ(viewport.ndc_scale[0], 1.0f);
  EXPECT_EQ(viewport.ndc_offset[0], 0.0f);
  EXPECT_EQ(viewport.ndc_scale[1], -1.0f);
  EXPECT_EQ(viewport.depth_min, 0.0f);
  EXPECT_EQ(viewport.depth_max, 1.0f);
  // Reversed depth without permission flips the NDC Z instead.
  regs.SetFloat(reg::PA_CL_VPORT_ZSCALE, -1.0f);
  // Guest depth is now 1 - z. The host range stays 0 to 1 and the NDC transform carries the
  // reversal: z = 0.25 becomes 0.25 * -1 + 1 = 0.75.
  regs.SetFloat(reg::PA_CL_VPORT_ZOFFSET, 1.0f);
  ComputeHostViewport(regs, 1, 1, true, 8192, 8192, false, 0, false, false, false, viewport);
  EXPECT_EQ(viewport.depth_min, 0.0f);
  EXPECT_EQ(viewport.depth_max, 1.0f);
  EXPECT_EQ(viewport.ndc_scale[2], -1.0f);
  EXPECT_EQ(viewport.ndc_offset[2], 1.0f);
  EXPECT_EQ(viewport.ndc_scale[1], 1.0f) << "flip Y";
}

TEST(DrawUtil, MemExportRangesMergeByBase) {
  RegisterFile regs;
  // A shader constant spans four registers, so constant 2 starts 8 registers after constant 0. The
  // base is counted in dwords, not bytes.
  auto stream = [&](uint32_t constant, uint32_t base, uint32_t format, uint32_t count) {
    uint32_t first = reg::SHADER_CONSTANT_000_X + 4 * constant;
    regs[first] = 0x40000000u | base;
    regs[first + 2] = 0x4B000000u | format << 8;
    regs[first + 3] = 0x4B000000u | count;
  };
  stream(1, 0x1000, 6, 100);   // k_8_8_8_8: 4 bytes
  stream(2, 0x1000, 6, 300);
  stream(3, 0x2000, 18, 10);   // compressed: refused
  ShaderAnalysisFacts shader;
  shader.exports_memory = true;
  shader.memexport_stream_constants = {1, 2, 3};
  std::vector<MemExportRange> ranges;
  // Streams 1 and 2 share a base and collapse into one range of the larger size: 100 * 4 = 400
  // against 300 * 4 = 1200 bytes.
  AddMemExportRanges(regs, false, shader, ranges);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].base_address_dwords, 0x1000u);
  EXPECT_EQ(ranges[0].size_bytes, 1200u);
}

class ResolveTest : public testing::Test {
 protected:
  // Reports every upload as done without copying, so resolves can be computed with no graphics
  // device behind the shared memory.
  class Mirror final : public SharedMemory {
   public:
    using SharedMemory::SharedMemory;
    bool UploadRanges(const std::vector<UploadRange>&) override { return true; }
  };
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    shared = std::make_unique<Mirror>(memory);
    regs[reg::SHADER_CONSTANT_FETCH_00_0] = 0x8000 | 3;
    // The size field counts dwords and must be 6: three vertices of two floats each.
    regs[reg::SHADER_CONSTANT_FETCH_00_0 + 1] = 6 << 2 | 2;  // 8-in-32
    regs[reg::PA_SU_VTX_CNTL] = 1;
    regs[reg::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
    // Both scissors are opened wide, so the pitch and the rectangle decide the resolved area.
    regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 0x3FFF | 0x3FFF << 16;
    regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 0x3FFF | 0x3FFF << 16;
    regs[reg::RB_SURFACE_INFO] = 1280;
    regs[reg::RB_COPY_DEST_INFO] = 6 << 7;  // k_8_8_8_8
    regs[reg::RB_COPY_DEST_PITCH] = 1280 | 720 << 16;
    regs[reg::RB_COPY_DEST_BASE] = 0x1000000;
    SetRectangle(0, 0, 1280, 720);
  }
  void SetRectangle(float x0, float y0, float x1, float y1) {
    // Three corners define the rectangle. They are stored big-endian to match the 8-in-32 swap in
    // the fetch constant.
    float v[6] = {x0, y0, x1, y0, x1, y1};
    for (int i = 0; i < 6; ++i) {
      uint32_t raw = __builtin_bswap32(std::bit_cast<uint32_t>(v[i]));
      std::memcpy(memory.TranslatePhysical(0x8000 + 4 * i), &raw, 4);
    }
  }
  bool Resolve(ResolveInfo& info) { return GetResolveInfo(regs, *shared, 1, 1, false, false, info); }

  // Declared before the mirror built on it, so that it is destroyed after the mirror.
  ziv::memory::Memory memory;
  std::unique_ptr<Mirror> shared;
  RegisterFile regs;
};

TEST_F(ResolveTest, RefusalsAndCuts) {
  ResolveInfo info;
  ASSERT_TRUE(Resolve(info));
  // Sizes are kept in units of 8 pixels: 720 / 8 = 90 and 1280 / 8 = 160.
  EXPECT_EQ(info.height_div_8, 90u);
  EXPECT_EQ((info.coordinate_info >> 5) & 2047, 160u);
  EXPECT_EQ(info.copy_dest_extent_base, 0x1000000u);
  EXPECT_GE(info.copy_dest_extent_length, 1280u * 720 * 4);

  regs[reg::RB_COPY_CONTROL] = 2 << 20;
  EXPECT_FALSE(Resolve(info)) << "copy command 2";
  regs[reg::RB_COPY_CONTROL] = 0;

  SetRectangle(0, 0, 1600, 720);
  ASSERT_TRUE(Resolve(info)) << "cut to the pitch, still resolved";
  EXPECT_EQ((info.coordinate_info >> 5) & 2047, 160u);
  SetRectangle(0, 0, 64, 20000);
  ASSERT_TRUE(Resolve(info));
  // 16376 is 2047 * 8, the largest multiple of 8 within the 0x3FFF scissor bound.
  EXPECT_EQ(info.height_div_8, 16376u / 8);
  SetRectangle(16, 16, 16, 16);
  EXPECT_FALSE(Resolve(info)) << "empty";

  SetRectangle(0, 0, 64, 64);
  regs[reg::RB_SURFACE_INFO] = 1280 | 2 << 16;  // 4x
  regs[reg::RB_COPY_CONTROL] = 7 << 4;
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.dest_coordinate_info >> 28, 6u) << "sample select 7 becomes a valid one";
  regs[reg::RB_SURFACE_INFO] = 1280 | 3 << 16;
  EXPECT_FALSE(Resolve(info)) << "8x";
  regs[reg::RB_SURFACE_INFO] = 1280;

  // Five dwords can't hold three two-float vertices.
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 1] = 5 << 2;
  EXPECT_FALSE(Resolve(info)) << "not three vertices";
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 1] = 6 << 2;
  // The 24 vertex bytes would end at 0x20000008, just beyond the 512 MB that end at 0x20000000.
  regs[reg::SHADER_CONSTANT_FETCH_00_0] = 0x1FFFFFF0u | 3;
  EXPECT_FALSE(Resolve(info)) << "vertices past guest physical memory";
}

// The EDRAM tiles a resolve reads, against a walk over every sample of the rectangle.
TEST_F(ResolveTest, EdramTileSpanCoversExactlyTheTouchedTiles) {
  // The fixed seed makes every run try the same rectangles, so a reported trial number can be
  // reproduced.
  std::mt19937 random(225);
  for (int trial = 0; trial < 400; ++trial) {
    uint32_t msaa = random() % 3;
    uint32_t color_format = random() % 2 ? 5 : 0;  // 64 or 32 bits per pixel
    bool is_64bpp = color_format == 5;
    uint32_t pitch = 8 * (1 + random() % 200);
    // Edges are multiples of 8 and x1 never exceeds the pitch, so no cut disturbs the expected
    // span. Since x0 stays at least 8 below the pitch, the last divisor is never zero.
    uint32_t x0 = 8 * (random() % (pitch / 8)), x1 = x0 + 8 * (1 + random() % ((pitch - x0) / 8));
    uint32_t y0 = 8 * (random() % 100), y1 = y0 + 8 * (1 + random() % 60);
    regs[reg::RB_SURFACE_INFO] = pitch | msaa << 16;
    regs[reg::RB_COLOR_INFO] = color_format << 16 | 100;
    SetRectangle(float(x0), float(y0), float(x1), float(y1));
    ResolveInfo info;
    ASSERT_TRUE(Resolve(info));
    uint32_t base, row_length, rows;
    GetResolveEdramTileSpan(info.color_edram_info, info.coordinate_info, info.height_div_8, base, row_length, rows);

    // Tiles are 80 by 16 samples. 4x doubles both axes, 2x only Y, and 64 bits per pixel doubles
    // the width again.
    uint32_t sx = (msaa == 2 ? 2 : 1) * (is_64bpp ? 2 : 1), sy = msaa ? 2 : 1;
    uint32_t pitch_tiles = (pitch * sx + 79) / 80;
    // The ends are exclusive, hence the -1: y1 = 16 without MSAA gives 15 / 16 = 0, so one row and
    // not two.
    uint32_t first_row = (y0 * sy) / 16, last_row = (y1 * sy - 1) / 16;
    uint32_t first_column = (x0 * sx) / 80, last_column = (x1 * sx - 1) / 80;
    // Tile numbers wrap at 2048. With 80 tiles per row and first row 25, 100 + 2000 = 2100 becomes
    // 52.
    EXPECT_EQ(base, (100 + first_row * pitch_tiles + first_column) & 2047) << trial;
    EXPECT_EQ(row_length, last_column - first_column + 1) << trial;
    EXPECT_EQ(rows, last_row - first_row + 1) << trial;
    EXPECT_EQ(info.color_edram_info & 1023, pitch_tiles);
  }
}

TEST_F(ResolveTest, CopyShaderChoice) {
  ResolveInfo info;
  ASSERT_TRUE(Resolve(info));
  ResolveCopyShaderConstants constants;
  uint32_t gx, gy;
  EXPECT_EQ(info.GetCopyShader(1, 1, constants, gx, gy), 0u) << "8_8_8_8 to k_8_8_8_8: fast copy";
  EXPECT_EQ(gy, 90u);
  EXPECT_EQ(constants.dest_base, info.copy_dest_extent_start);
  regs[reg::RB_COPY_DEST_INFO] = 2 << 7;  // k_8: converted, 8 bits
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.GetCopyShader(1, 1, constants, gx, gy), 4u);
  // The destination register still says k_8, but for a depth source the format in dest_info is
  // replaced by 22, and the choice returns to shader 0.
  regs[reg::RB_COPY_CONTROL] = 4;  // depth
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.GetCopyShader(1, 1, constants, gx, gy), 0u);
  EXPECT_EQ((info.dest_info >> 7) & 63, 22u);
}

}  // namespace
