// The replay target's per-draw diagnostics on lavapipe, driven through its draw replays with shaders of the
// system's DXBC writer: the mid-frame dumps before a chosen draw, vertex shader, pass end or resolve (each file as
// the device held the target then, and the frame drawing on after it), the HDR watch's lines, and the breadcrumbs
// whose numbers the GPU writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log_lines.h"
#include "replay_draw_scene.h"

namespace {

using aerolith::native::test::DrawScene;

using DrawDiagnosticsTest = aerolith::native::test::ReplayDeviceTest;

// A dump in the middle of a frame holds the target as the draws before it left it; the frame then draws on into
// the same target (the list reopened after the dump's submission binds it again), which a dump of the ended frame
// shows. Triggers: a draw index, a vertex shader (before its draw, after the next), a pass end.
TEST_F(DrawDiagnosticsTest, AMidFrameDumpHoldsTheDrawsBeforeItAndTheFrameDrawsOnAfterIt) {
  struct Case {
    const char* name;
    int32_t before_draw;
    bool vertex_shader;
    int32_t after_pass;
    // The dumps taken, each with the halves drawn when it was taken, and the log lines.
    std::vector<std::pair<std::string, uint32_t>> dumps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"before_draw", 1, false, -1, {{"d1_", 1}}, {"native: dumped before draw 1"}},
      {"vertex_shader", -1, true, -1, {{"before_", 0}, {"after_", 1}},
       {"native: dumped before vs draw 0", "native: dumped after draw 1"}},
      {"pass_end", -1, false, 0, {{"", 1}}, {"native: dumped after pass 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawScene scene(std::string("mid_frame_dump_") + c.name, 0, 16, 8);
    FLAGS_kx_native_dump_before_draw = c.before_draw;
    FLAGS_kx_native_dump_vs_storage_() = c.vertex_shader ? fmt::format("{:X}", scene.vertex_key) : "";
    FLAGS_kx_native_dump_after_pass = c.after_pass;
    MakeTarget();
    const ziv::graphics::test::LogLines logs;
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      const float black[4] = {0, 0, 0, 1};
      scene.Clear(*target, black);
      scene.Draw(*target, 0);
      if (c.after_pass >= 0) target->ExecOnPassEnd(uint32_t(c.after_pass));
      scene.Draw(*target, 1);
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    target->DumpFrameResources("end_", 0, false);
    FLAGS_kx_native_dump_before_draw = -1;
    FLAGS_kx_native_dump_vs_storage_() = "";
    FLAGS_kx_native_dump_after_pass = -1;
    EXPECT_EQ(logs.Starting("native: dumped b").size() + logs.Starting("native: dumped a").size(), c.lines.size());
    for (const std::string& line : c.lines) EXPECT_TRUE(logs.Contains(line)) << line;
    const uint32_t half = 16 * 8 / 2;
    for (const auto& [prefix, drawn] : c.dumps) {
      const std::vector<uint32_t> texels = scene.Dumped(prefix);
      ASSERT_EQ(texels.size(), 16u * 8) << prefix;
      EXPECT_EQ(DrawScene::GreenIn(texels, 16, 0), drawn >= 1 ? half : 0u) << prefix;
      EXPECT_EQ(DrawScene::GreenIn(texels, 16, 1), 0u) << prefix;
    }
    const std::vector<uint32_t> end = scene.Dumped("end_");
    ASSERT_EQ(end.size(), 16u * 8);
    EXPECT_EQ(DrawScene::GreenIn(end, 16, 0), half);
    EXPECT_EQ(DrawScene::GreenIn(end, 16, 1), half);
    target.reset();
  }
}

// The dump before a resolve is taken once, before the resolve of its number (resolves with a source counted from
// 0), under the prefix "r<number>_".
TEST_F(DrawDiagnosticsTest, TheDumpBeforeTheChosenResolveIsTakenOnceUnderItsNumber) {
  DrawScene scene("dump_before_resolve", 0, 16, 8);
  FLAGS_kx_native_dump_before_resolve = 1;
  MakeTarget();
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float black[4] = {0, 0, 0, 1};
    scene.Clear(*target, black);
    for (uint32_t i = 0; i < 3; ++i) {
      if (i == 1) scene.Draw(*target, 0);
      target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    }
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  FLAGS_kx_native_dump_before_resolve = -1;
  EXPECT_EQ(logs.Starting("native: dumped before resolve").size(), 1u);
  EXPECT_TRUE(logs.Contains("native: dumped before resolve 1"));
  const std::vector<uint32_t> texels = scene.Dumped("r1_");
  ASSERT_EQ(texels.size(), 16u * 8);
  EXPECT_EQ(DrawScene::GreenIn(texels, 16, 0), 16u * 8 / 2);
  EXPECT_TRUE(scene.Dumped("r0_").empty());
  EXPECT_TRUE(scene.Dumped("r2_").empty());
}

// The HDR watch reads the 1280x720 16-bit float scene target before each draw of the watched frame and logs a
// change: the clear to the title's dash blue (0, 0, 30, 1) before the first draw, half of it drawn green before the
// second; the probe pixel (640, 50) lies in the half drawn last.
TEST_F(DrawDiagnosticsTest, TheHdrWatchLogsTheChangesOfTheSceneTargetBeforeEachDraw) {
  constexpr uint32_t kFormat16Float = 7;
  DrawScene scene("hdr_watch", kFormat16Float, 1280, 720);
  FLAGS_kx_native_watch_blue = true;
  FLAGS_kx_native_watch_xy_storage_() = "640,50";
  MakeTarget();
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float dash[4] = {0, 0, 30, 1};
    scene.Clear(*target, dash);
    scene.Draw(*target, 0);
    scene.Draw(*target, 1);
    scene.Draw(*target, 1);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  FLAGS_kx_native_watch_blue = false;
  const std::vector<std::string> lines = logs.Starting("native watch:");
  const std::string keys = fmt::format("vs {:016X} ps {:016X}", scene.vertex_key, scene.pixel_key);
  const std::vector<std::string> expected = {
      "native watch: before draw 0 sentinel px 0 -> 0 dashes 0 -> 921600 (first -1,-1) probe (-1 -1 -1 -1) -> "
      "(0 0 30 1) ops since last read: | previous draw vs 0000000000000000 ps 0000000000000000",
      "native watch: before draw 1 sentinel px 0 -> 0 dashes 921600 -> 460800 (first -1,-1) probe (0 0 30 1) -> "
      "(0 0 30 1) ops since last read: | previous draw " + keys,
      "native watch: before draw 2 sentinel px 0 -> 0 dashes 460800 -> 0 (first -1,-1) probe (0 0 30 1) -> "
      "(0 1 0 1) ops since last read: | previous draw " + keys};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(target->hdr_watch().draws, 2);
}

// With breadcrumbs on, each issued draw takes the next breadcrumb of the ring, labelled "draw" with its pass and
// frame, and the GPU writes its number into the breadcrumb word once it got there.
TEST_F(DrawDiagnosticsTest, IssuedDrawsTakeBreadcrumbsWhoseNumbersTheGpuWrites) {
  DrawScene scene("breadcrumbs", 0, 16, 8);
  FLAGS_kx_native_gpu_breadcrumbs = true;
  MakeTarget();
  ASSERT_NE(target->breadcrumbs().word, nullptr);
  const uint64_t issued = aerolith::native::DrawsIssued();
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    scene.Draw(*target, 0);
    scene.Draw(*target, 1);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  FLAGS_kx_native_gpu_breadcrumbs = false;
  EXPECT_EQ(aerolith::native::DrawsIssued(), issued + 2);
  const auto& crumbs = target->breadcrumbs();
  ASSERT_EQ(crumbs.recorded, 2u);
  for (uint32_t n : {1u, 2u}) {
    EXPECT_EQ(crumbs.ring[n].number, n);
    EXPECT_STREQ(crumbs.ring[n].operation, "draw");
    EXPECT_EQ(crumbs.ring[n].vertex_shader, scene.vertex_key);
    EXPECT_EQ(crumbs.ring[n].primitive_type, 4u | 0x200);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (*crumbs.word != 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(*crumbs.word, 2u);
}

}  // namespace
