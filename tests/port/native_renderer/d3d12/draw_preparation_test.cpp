// Draw preparation through the replay target's draw path on lavapipe, with shaders of the system's DXBC writer: what
// a prepared draw leaves for the captures after it (its declaration hashed over at most 64 elements, the bound
// formats, the pipeline), and a draw whose pipeline cannot be made counted with its pass's reason.
#include <gtest/gtest.h>
#include <xxhash.h>

#include "log_lines.h"
#include "native_renderer/capture/texture_capture.h"
#include "preshader_library_file.h"
#include "replay_draw_scene.h"

namespace {

using aerolith::native::DrawPreparation;
using aerolith::native::test::DrawScene;

class DrawPreparationTest : public aerolith::native::test::ReplayDeviceTest {
 protected:
  void DrawOnce(DrawScene& scene) {
    MakeTarget();
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    scene.Draw(*target, 0);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
};

// A declaration whose count says 70 elements is hashed over its first 64 (the list itself ends at its marker).
TEST_F(DrawPreparationTest, APreparedDrawLeavesItsDeclarationHashedOverAtMost64Elements) {
  DrawScene scene("last_draw_state", 0, 16, 8);
  scene.Put(DrawScene::kDeclaration + 24, 70);
  DrawOnce(scene);
  const aerolith::native::LastDrawState& last = target->last_draw_state();
  EXPECT_EQ(last.declaration, DrawScene::kDeclaration);
  EXPECT_EQ(last.declaration_hash, XXH3_64bits(scene.memory.data() + DrawScene::kDeclaration + 52, 64 * 12));
  EXPECT_EQ(last.colour_count, 1u);
  EXPECT_EQ(last.colour_formats[0], uint32_t(DXGI_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(last.strip_cut, 0u);  // a triangle list
  EXPECT_NE(last.pipeline, nullptr);
  EXPECT_EQ(target->draw_preparation().pipeline_failures(), 0u);
}

// Without the pixel shader's bytecode the pipeline cannot be made: the draw is counted as a pipeline failure of its
// pass and shader pair, the pass's reason is "pso", and nothing is drawn.
TEST_F(DrawPreparationTest, ADrawWithoutAPipelineIsCountedWithThePassReason) {
  DrawScene scene("pipeline_failure", 0, 16, 8);
  std::filesystem::remove_all(scene.dir / "shaders");
  std::filesystem::create_directories(scene.dir / "shaders");
  const uint64_t issued = aerolith::native::DrawsIssued();
  DrawOnce(scene);
  const DrawPreparation& draws = target->draw_preparation();
  EXPECT_EQ(draws.pipeline_failures(), 1u);
  EXPECT_STREQ(draws.pass_failure_reason(0), DrawPreparation::kReasonPipeline);
  const auto& counts = draws.pipeline_failure_counts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->first, (DrawPreparation::PipelineFailureKey{0, scene.vertex_key, scene.pixel_key}));
  EXPECT_EQ(counts.begin()->second, 1u);
  EXPECT_EQ(aerolith::native::DrawsIssued(), issued);
}

// A draw of the ground's pixel shader in a traced frame logs the pixel constants it reads, its loop and boolean
// words and the ring constants still pending, and the fog table its command captured, at most three times a
// process; outside a traced frame it logs nothing.
TEST_F(DrawPreparationTest, TheGroundShadersDrawsOfATracedFrameLogTheirConstantsThreeTimes) {
  constexpr uint64_t kGroundKey = 0x1EFDCC2FE2C551A4ull;
  const std::filesystem::path library = std::filesystem::path(::testing::TempDir()) /
                                        ("ground_" + std::to_string(getpid()) + ".kxsl");
  namespace shaders = aerolith::native::test_shaders;
  const std::vector<uint32_t> green = shaders::SolidColourPixelShader({0, 1, 0, 1});
  const std::span<const uint8_t> bytecode = shaders::Bytes(green);
  aerolith::native::test::WriteLibrary(library, {{kGroundKey, false, shaders::GuestShaderContainer(false, 0x42),
                                                  {bytecode.begin(), bytecode.end()}}});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
  DrawScene scene("ground_trace", 0, 16, 8);
  ASSERT_EQ(scene.pixel_key, kGroundKey);
  const float c24[4] = {1.5f, -2, 0.25f, 1e6f};
  for (uint32_t c = 0; c < 4; ++c) {
    scene.Put(DrawScene::kDevice + 0x1700 + 16 * 24 + 4 * c, std::bit_cast<uint32_t>(c24[c]));
  }
  // The fog table, fetch slot 12: a linear 2048x2 16_16_16_16_FLOAT texture whose texel (x, y) is (x, y, 0.5, 1),
  // as the recorder captured it.
  constexpr uint32_t kFogWidth = 2048, kFogHeight = 2, kFogBase = 0x00100000;
  const uint32_t fog_fetch[6] = {2u | (kFogWidth / 32) << 22, 32u | kFogBase, (kFogWidth - 1) | ((kFogHeight - 1) << 13),
                                 0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) scene.Put(DrawScene::kDevice + 0x400 + 24 * 12 + 4 * i, fog_fetch[i]);
  auto half = [](uint32_t n) -> uint16_t {  // a whole number below 2048 as a half float
    if (n == 0) return 0;
    const uint32_t e = 31 - uint32_t(__builtin_clz(n));
    return uint16_t(((e + 15) << 10) | ((n << (10 - e)) & 0x3FF));
  };
  std::vector<uint8_t> fog(size_t(kFogWidth) * 32 * 8);  // the layout's rows run to a multiple of 32
  for (uint32_t y = 0; y < kFogHeight; ++y) {
    for (uint32_t x = 0; x < kFogWidth; ++x) {
      const uint16_t texel[4] = {half(x), half(y), 0x3800, 0x3C00};
      std::memcpy(fog.data() + (size_t(y) * kFogWidth + x) * 8, texel, 8);
    }
  }
  std::shared_ptr<const aerolith::native::TextureCapture> fog_capture;
  std::string error;
  ASSERT_TRUE(aerolith::native::CaptureTexture(
      fog_fetch, 1,
      [&](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
        const uint32_t at = address & 0x1FFFFFFF;
        if (at < kFogBase || at - kFogBase + uint64_t(size) > fog.size()) return {};
        return {fog.data() + (at - kFogBase), size};
      },
      fog_capture, error))
      << error;
  scene.batch.textures.push_back({12, fog_capture});
  scene.cmd.texture_first = 0;
  scene.cmd.texture_count = 1;
  scene.Put(DrawScene::kDevice + 0x2760, 0x01020304);
  scene.Put(DrawScene::kDevice + 0x2710, 0xA);
  scene.Put(DrawScene::kDevice + 0x2714, 0xB);
  FLAGS_kx_native_trace_swap = 1;  // the frame after guest swap 0 is traced
  MakeTarget();
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    for (uint32_t frame = 0; frame < 2; ++frame) {
      ASSERT_TRUE(target->BeginFrame());
      for (int i = 0; i < 4; ++i) scene.Draw(*target, 0);
      target->ExecSwap(scene.memory.data(), 0, frame);
      EXPECT_EQ(logs.Starting("trace ground ps consts").size(), frame == 0 ? 0u : 3u) << frame;
    }
  }
  FLAGS_kx_native_trace_swap = 0;
  ziv::cvar::SetFlagByName("kx_native_preshaders_path", "");
  std::filesystem::remove(library);
  std::string constants;
  for (uint32_t r : {162, 164, 165, 175, 177, 178, 189, 190, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 64, 65, 66}) {
    constants += r == 24 ? " c24=(1.5,-2,0.25,1e+06)" : fmt::format(" c{}=(0,0,0,0)", r);
  }
  EXPECT_TRUE(logs.Contains("trace ground ps consts (pre-flush, pending ring 0):" + constants +
                            " psloop0 01020304 psbools 0000000A 0000000B"));
  std::string data;
  for (uint32_t y = 0; y < kFogHeight; ++y) {
    for (uint32_t x : {0, 64, 128, 256, 512, 768, 1024, 1536, 2047}) {
      data += fmt::format(" r{}x{}=({}.000,{}.000,0.500,1.000)", y, x, x, y);
    }
  }
  const std::vector<std::string> fog_lines = logs.Starting("trace fog table fetch ");
  ASSERT_EQ(fog_lines.size(), 3u);
  EXPECT_EQ(fog_lines[0].substr(0, fog_lines[0].find(" map ")),
            fmt::format("trace fog table fetch {:08X} {:08X} {:08X} {:08X} {:08X} {:08X}: 2048x2 dxgi 10", fog_fetch[0],
                        fog_fetch[1], fog_fetch[2], fog_fetch[3], fog_fetch[4], fog_fetch[5]));
  EXPECT_EQ(fog_lines[0].substr(fog_lines[0].find(" data") + 5), data);
}

}  // namespace
