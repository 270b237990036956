// Draw preparation through the replay target's draw path on lavapipe, with shaders of the system's DXBC writer: what
// a prepared draw leaves for the captures after it (its declaration hashed over at most 64 elements, the bound
// formats, the pipeline), and a draw whose pipeline cannot be made counted with its pass's reason.
#include <gtest/gtest.h>
#include <xxhash.h>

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

}  // namespace
