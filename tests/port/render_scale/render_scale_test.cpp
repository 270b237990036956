// The render-scale hooks on a guest-memory fixture: the engine's render parameters and a back-buffer size record.
#include "render_scale.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "kernel/kernel_state.h"
#include "port_options.h"

PPC_EXTERN_FUNC(sub_822EB148);

namespace {

namespace rs = aerolith::render_scale;

constexpr uint32_t kEngine = 0x40010000;  // the object at r31
constexpr uint32_t kRecord = 0x70000F00;  // the size record on the guest stack

// The kept translation of the size query: the game's own answer in both pairs.
PPC_FUNC(GameBackBufferSize) {
  // The first pair takes the unscaled 1280x720 at offsets 0 and 4; the second pair lies at 12 and
  // 16, and offset 8 is left alone.
  ppc_store_u32(base, ctx.r3.u32 + 0, 1280);
  ppc_store_u32(base, ctx.r3.u32 + 4, 720);
  // 1 and 2 match no scaled result, since scaled sizes are at least 64. A table row can therefore
  // tell a second pair left as the game wrote it from one that was overwritten.
  ppc_store_u32(base, ctx.r3.u32 + 12, 1);
  ppc_store_u32(base, ctx.r3.u32 + 16, 2);
  // Both argument registers are cleared on return. The rows with r4 = 4 still expect scaled sizes,
  // so the replacement has to take the record address and the selector from the context before it
  // runs this function.
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0;
}

class RenderScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    kernel_ = std::make_unique<ziv::system::KernelState>(&memory_, nullptr);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  // Flags are process-wide, so the renderer and scale go back to fixed values here; otherwise the
  // last table row of one test would carry over into the next.
  void TearDown() override {
    ziv::RemoveSink(sink_);
    ziv::cvar::SetFlagByName("kx_renderer", "native");
    ziv::cvar::SetFlagByName("kx_render_scale", "100");
  }
  // Sets both flags, then swaps in a fresh sink, so that Lines() holds only what is logged after
  // the configuration. Each table row can then compare its whole log, not just its tail.
  void Configure(const char* renderer, const char* scale) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_renderer", renderer));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_render_scale", scale));
    ziv::RemoveSink(sink_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  uint32_t Get(uint32_t a) { return ppc_load_u32(base_, a); }
  void Put(uint32_t a, uint32_t v) { ppc_store_u32(base_, a, v); }
  // Keeps the "core" logger's lines in the order they were logged; output from other loggers would
  // upset the exact comparisons.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  // Built on a pointer to memory_ and declared after it, so it is destroyed first.
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

// The percentage is taken in whole numbers before the rounding up: 720 at 99% is 712.8, cut to
// 712, already a multiple of 8, while 1280 at 99% gives 1267 and rounds to 1272. 200 at 25% is 50,
// which the lower limit lifts to 64.
TEST(RenderScale, ScaledSizesRoundUpToEightAndStayAtLeast64) {
  const struct {
    uint32_t x, percent, scaled;
  } cases[] = {{1280, 25, 320}, {720, 25, 184}, {1280, 50, 640}, {720, 50, 360}, {1280, 75, 960},
               {720, 75, 544},  {1280, 99, 1272}, {720, 99, 712}, {200, 25, 64},  {256, 25, 64}, {264, 50, 136}};
  for (const auto& c : cases) EXPECT_EQ(rs::ScaledSize(c.x, c.percent), c.scaled) << c.x << " at " << c.percent;
  // Percentages are clamped to 25..100, so a configured 10 acts as 25 and 150 as no scaling.
  EXPECT_EQ(rs::ScalePercent(10), 25u);
  EXPECT_EQ(rs::ScalePercent(150), 100u);
  EXPECT_EQ(rs::ScalePercent(60), 60u);
}

TEST_F(RenderScaleTest, EngineSizesAreScaledOnlyUnderTheEmulation) {
  // Rows without log lines must leave all four sizes alone, including 150, which clamps to 100. In
  // the last row 10 acts as 25: 1080 becomes 270, then 272.
  const struct {
    const char* renderer;
    const char* scale;
    uint32_t width, height, display_width, display_height;
    std::vector<std::string> lines;
  } cases[] = {
      {"native", "50", 1280, 720, 1920, 1080, {}},
      {"xenos", "100", 1280, 720, 1920, 1080, {}},
      {"xenos", "150", 1280, 720, 1920, 1080, {}},
      {"xenos", "50", 640, 360, 960, 544,
       {"render scale 50%: device +60 size 640x360", "render scale 50%: device +68 size 960x544"}},
      {"trace", "10", 320, 184, 480, 272,
       {"render scale 25%: device +60 size 320x184", "render scale 25%: device +68 size 480x272"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.renderer) + " " + c.scale);
    Configure(c.renderer, c.scale);
    // The hook rewrites these fields in place, so each row stores full sizes again; otherwise it
    // would scale the previous row's result.
    Put(kEngine + 60, 1280);
    Put(kEngine + 64, 720);
    Put(kEngine + 68, 1920);
    Put(kEngine + 72, 1080);
    ziv::ppc::Register r31{};
    r31.u64 = kEngine;
    KxScaleEngineRenderSize(r31);
    EXPECT_EQ(Get(kEngine + 60), c.width);
    EXPECT_EQ(Get(kEngine + 64), c.height);
    EXPECT_EQ(Get(kEngine + 68), c.display_width);
    EXPECT_EQ(Get(kEngine + 72), c.display_height);
    EXPECT_EQ(Lines(), c.lines);
  }
}

TEST_F(RenderScaleTest, BackBufferSizeIsScaledInBothPairsOnlyForTheDeviceQuery) {
  // The two "xenos" rows at 75 differ only in r4: 4 is scaled, 3 is not. The scaled second pair is
  // a copy of the first pair's result (720 gives 540, then 544), not a scaling of its own 1 and 2.
  const struct {
    const char* renderer;
    const char* scale;
    uint64_t r4;
    uint32_t width, height, second_width, second_height;
    const char* line;
  } cases[] = {
      {"native", "50", 4, 1280, 720, 1, 2, nullptr},
      {"xenos", "100", 4, 1280, 720, 1, 2, nullptr},
      {"xenos", "75", 3, 1280, 720, 1, 2, nullptr},
      {"xenos", "75", 4, 960, 544, 960, 544, "render scale 75%: back buffer 960x544"},
      {"trace", "99", 4, 1272, 712, 1272, 712, "render scale 99%: back buffer 1272x712"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.renderer) + " " + c.scale + " r4=" + std::to_string(c.r4));
    Configure(c.renderer, c.scale);
    PPCContext ctx{};
    ctx.r3.u64 = kRecord;
    ctx.r4.u64 = c.r4;
    rs::RunBackBufferSizeQuery(ctx, base_, GameBackBufferSize);
    EXPECT_EQ(Get(kRecord + 0), c.width);
    EXPECT_EQ(Get(kRecord + 4), c.height);
    EXPECT_EQ(Get(kRecord + 12), c.second_width);
    EXPECT_EQ(Get(kRecord + 16), c.second_height);
    EXPECT_EQ(Lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// The title's own guest function that sets the engine up: it calls the hook at its hook point and the query
// through the replacement, which runs the title's kept translation.
TEST_F(RenderScaleTest, TheTitlesEngineSetUpReachesTheHookAndTheReplacedQuery) {
  // No sizes are stored in the engine object here: those read back below come from the title's
  // function and the hook.
  Configure("xenos", "50");
  PPCContext ctx{};
  ctx.r1.u64 = 0x70001000;
  ctx.r3.u64 = kEngine;
  sub_822EB148(ctx, base_);
  EXPECT_EQ(Get(kEngine + 60), 640u);
  EXPECT_EQ(Get(kEngine + 64), 360u);
  EXPECT_EQ(Get(kEngine + 68), 960u);
  EXPECT_EQ(Get(kEngine + 72), 544u);
  // The function opens a 128-byte frame below the incoming r1 and keeps the size record 80 bytes
  // into it, at 0x70000FD0.
  const uint32_t record = 0x70001000 - 128 + 80;
  EXPECT_EQ(Get(record + 0), 640u);
  EXPECT_EQ(Get(record + 16), 360u);
  // The guest stack pointer must come back unchanged after the nested calls.
  EXPECT_EQ(ctx.r1.u64, 0x70001000u);
  // The order matters too: the engine sizes are scaled before the back buffer is queried.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"render scale 50%: device +60 size 640x360",
                                               "render scale 50%: device +68 size 960x544",
                                               "render scale 50%: back buffer 640x360"}));
}

}  // namespace
