// The replay target's per-draw diagnostics on lavapipe, driven through its draw replays with shaders of the
// system's DXBC writer: the mid-frame dumps before a chosen draw, vertex shader, pass end or resolve (each file as
// the device held the target then, and the frame drawing on after it), the HDR watch's lines, and the breadcrumbs
// whose numbers the GPU writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "log_lines.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using aerolith::native::D3D12DeviceSource;
using aerolith::native::D3D12ReplayTarget;
using ziv::ui::d3d12::D3D12Presenter;
using ziv::ui::d3d12::D3D12Provider;
namespace test_shaders = aerolith::native::test_shaders;

constexpr float kGreen[4] = {0, 1, 0, 1};

// Guest memory with a device whose colour target 0 (guest format `format`, `width` x `height`, EDRAM tile 5) is drawn
// by registered shaders: a position vertex shader and a solid green pixel shader, found in a shader folder.
// Inline draws cover the left or the right half of the target.
struct DrawScene {
  static constexpr uint32_t kDevice = 0x1000, kTarget = 0x5000, kTexture = 0x6000, kVertexObject = 0x8000,
                            kPixelObject = 0x8200, kDeclaration = 0x8400, kLeft = 0x8600, kRight = 0x8700,
                            kClearColour = 0x7800;

  DrawScene(const std::string& name, uint32_t format, uint32_t width, uint32_t height)
      : dir(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()))),
        width(width),
        height(height),
        memory(0x10000) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "shaders");
    std::filesystem::create_directories(dir / "dumps");
    FLAGS_kx_native_shader_dir_storage_() = (dir / "shaders").string();
    FLAGS_kx_native_dump_dir_storage_() = (dir / "dumps").string();
    FLAGS_kx_native_debug_no_present = true;
    FLAGS_kx_native_pipeline_cache = false;
    // The dump and watch time (1 s after the first guest swap) has come.
    FLAGS_kx_native_dump_frame_at_s = 1.0;
    aerolith::native::FirstSwapTimeNs.store(aerolith::native::GetSteadyNs() - 10'000'000'000ll);

    Put(kDevice + 0x2F88, kTarget);
    Put(kTarget + 28, (format << 16) | 5);
    Put(kTarget + 36, ((width - 1) << 18) | ((height - 1) << 3));
    Put(kTexture + 32, 0x1A000000 | 6);
    Put(kTexture + 36, (width - 1) | ((height - 1) << 13));
    for (const auto& [object, vertex] : {std::pair{kVertexObject, true}, std::pair{kPixelObject, false}}) {
      const std::vector<uint8_t> container = test_shaders::GuestShaderContainer(vertex, vertex ? 0x31 : 0x42);
      std::memcpy(memory.data() + object + 40, container.data(), container.size());
    }
    aerolith::native::TryRegisterInlineShaders(memory.data(), kVertexObject, kPixelObject);
    const auto vs = aerolith::native::FindShaderCapture(kVertexObject);
    const auto ps = aerolith::native::FindShaderCapture(kPixelObject);
    EXPECT_TRUE(vs && ps);
    if (!vs || !ps) return;
    vertex_key = vs->key;
    pixel_key = ps->key;
    WriteShader(vs->key, "vs", test_shaders::PositionVertexShader());
    WriteShader(ps->key, "ps", test_shaders::SolidColourPixelShader({kGreen[0], kGreen[1], kGreen[2], kGreen[3]}));
    Put(kDevice + 0x3080, kPixelObject);
    Put(kDevice + 0x3084, kVertexObject);
    Put(kDevice + 0x2D10, kDeclaration);
    Put(kDevice + 0x285C, 0x0F);        // colour mask: target 0
    Put(kDevice + 0x28B8, 0x00010001);  // blend ONE, ZERO
    const uint32_t viewport[4] = {0, 0, width, height};
    for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x3058 + 4 * i, viewport[i]);
    Put(kDevice + 0x3058 + 20, std::bit_cast<uint32_t>(1.0f));
    // POSITION and TEXCOORD0, FLOAT2 at offsets 0 and 8 of stream 0, then the end marker.
    const uint32_t declaration[] = {3, 0, 0, 0, 0, 0, 0, 0x00000000, 0x2C23A5, 0x00000000,
                                    0x00000008, 0x2C23A5, 0x00050000, 0x00FF0000};
    for (uint32_t i = 0; i < std::size(declaration); ++i) Put(kDeclaration + 24 + 4 * i, declaration[i]);
    for (const auto& [at, x0] : {std::pair{kLeft, -1.0f}, std::pair{kRight, 0.0f}}) {
      const float quad[6][2] = {{x0, -1}, {x0 + 1, -1}, {x0, 1}, {x0 + 1, -1}, {x0 + 1, 1}, {x0, 1}};
      for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t c = 0; c < 2; ++c) Put(at + 16 * v + 4 * c, std::bit_cast<uint32_t>(quad[v][c]));
      }
    }
    cmd.device = kDevice;
  }
  ~DrawScene() {
    FLAGS_kx_native_shader_dir_storage_() = "";
    FLAGS_kx_native_dump_dir_storage_() = "";
    FLAGS_kx_native_debug_no_present = false;
    FLAGS_kx_native_pipeline_cache = true;
    FLAGS_kx_native_dump_frame_at_s = 0;
    aerolith::native::FirstSwapTimeNs.store(0);
    std::filesystem::remove_all(dir);
  }
  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.data() + address, &big, 4);
  }
  void WriteShader(uint64_t key, const char* stage, const std::vector<uint32_t>& words) const {
    std::ofstream file(dir / "shaders" / aerolith::native::CompiledShaderFileName(key, stage), std::ios::binary);
    file.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  }
  void Clear(D3D12ReplayTarget& target, const float* colour) {
    target.ExecClear(memory.data(), 0, 0, 0x1, colour, 1.0f, 0);
  }
  void Draw(D3D12ReplayTarget& target, uint32_t half) {
    target.ExecDrawInlineVertices(memory.data(), 4, half == 0 ? kLeft : kRight, 6, 16);
  }
  // Target 0's dump under `prefix`: RGBA8 texels, rows without pitch.
  std::vector<uint32_t> Dumped(const std::string& prefix) const {
    std::ifstream in(dir / "dumps" / fmt::format("{}surf_{:08X}_{}x{}_color.raw", prefix, 5, width, height),
                     std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    return texels;
  }
  // The count of texels of `texels` that are green, or that are not: per half of the target.
  static uint32_t GreenIn(const std::vector<uint32_t>& texels, uint32_t width, uint32_t half) {
    uint32_t green = 0;
    for (size_t i = 0; i < texels.size(); ++i) {
      if ((i % width < width / 2) == (half == 0)) green += texels[i] == 0xFF00FF00u;
    }
    return green;
  }

  std::filesystem::path dir;
  uint32_t width, height;
  std::vector<uint8_t> memory;
  uint64_t vertex_key = 0, pixel_key = 0;
  aerolith::graphics::guest::WorkBatch batch;
  aerolith::graphics::guest::WorkCmd cmd;
};

class DrawDiagnosticsTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    presenter = D3D12Presenter::Create({}, *provider);
    ASSERT_TRUE(presenter);
  }
  void TearDown() override {
    target.reset();
    presenter.reset();
    provider.reset();
    LavapipeTest::TearDown();
  }
  void MakeTarget() {
    target = std::make_unique<D3D12ReplayTarget>([this] { return D3D12DeviceSource{presenter.get(), provider.get()}; });
    ASSERT_TRUE(target->EnsureInitialized());
    AcceptValidationMessagesSoFar();
  }

  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<D3D12Presenter> presenter;
  std::unique_ptr<D3D12ReplayTarget> target;
};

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
