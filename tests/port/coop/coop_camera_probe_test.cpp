// The camera probe and the camera preview on the test title: what the probe counts and logs of the camera chain's
// steps, and the whole world view drawn with P2's transported camera while the split is off.
#include "coop_camera_probe.h"

#include "coop_title_test.h"

PPC_EXTERN_FUNC(sub_82775AA0);  // the camera apply (the port's replacement)
PPC_EXTERN_FUNC(sub_8277B998);  // a camera technique (the port's replacement)

namespace {

using namespace coop_test;

// A HUD draw that reports 97 render groups and 17 techniques.
PPC_FUNC(BusyHudDraw) {
  for (uint32_t group = 1; group <= 97; ++group) coop::NoteCameraProbeGroup(group, 0, 0x82783A00);
  for (uint32_t technique = 1; technique <= 17; ++technique) {
    ctx.r3.u64 = 0x8298A200;
    ctx.r4.u64 = 100 + technique;
    sub_8277B998(ctx, base);
  }
}

class CoopCameraProbe : public CoopTitleTest {
 protected:
  void SetGates() override {
    FLAGS_kx_coop_camera_probe = FLAGS_kx_coop_camera_preview = true;
    FLAGS_kx_coop_split_preview = false;
    ASSERT_TRUE(coop::CameraProbeEnabled());
    ASSERT_TRUE(coop::CameraPreviewEnabled());
    ASSERT_FALSE(coop::SplitEnabled());
  }
  // The sequence numbers of the lines starting with prefix.
  std::vector<uint64_t> Sequences(const std::string& prefix) {
    std::vector<uint64_t> sequences;
    for (const std::string& line : Take(prefix)) {
      sequences.push_back(std::stoull(line.substr(line.find("seq=") + 4)));
    }
    return sequences;
  }
};

// The probe's counters are the process's: this one test walks them from the start.
TEST_F(CoopCameraProbe, CountsEveryStepAndLogsTheFirstThreeAndEvery120th) {
  // A camera apply of a view the graphics object has no camera for, as the first apply.
  PPCContext ctx{};
  ctx.r1.u64 = 0x70010000;
  ctx.r3.u64 = kGraphics;
  ctx.r4.u64 = 2;
  ctx.lr = 0x82776010;
  sub_82775AA0(ctx, base_);
  const auto apply = Take("coop camera apply");
  ASSERT_EQ(apply.size(), 1u);
  EXPECT_NE(apply[0].find(" graphics=8298D000 view=2 camera=00000000 caller=82776010 readable=false "),
            std::string::npos)
      << apply[0];
  // A group outside a logged render frame is neither logged nor counted.
  coop::NoteCameraProbeGroup(5, 6, 0x82783A00);
  EXPECT_TRUE(Take("coop camera render group").empty());

  Frames(240);
  const std::vector<uint64_t> sampled = {1, 2, 3, 120, 240};
  EXPECT_EQ(Sequences("coop camera update: "), sampled);
  EXPECT_EQ(Sequences("coop camera render frame: "), sampled);
  EXPECT_EQ(Sequences("coop camera fallback groups: "), sampled);
  // Per frame one submission and one consumption of the view packet.
  EXPECT_EQ(Sequences("coop camera packet: "), (std::vector<uint64_t>{1, 1, 2, 2, 3, 3, 120, 120, 240, 240}));
  // Two applies a frame (world and HUD view) after the first: 241 is not sampled, 240 is the HUD view of frame 120.
  const auto applies = Take("coop camera apply");
  ASSERT_EQ(applies.size(), 6u);
  EXPECT_NE(applies[1].find(" view=1 camera=8298D500 caller=82776008 readable=true "), std::string::npos)
      << applies[1];
  // The effects and both techniques of a logged frame are logged, those of other frames are not.
  EXPECT_EQ(Take("coop camera effects: ").size(), 5u);
  EXPECT_EQ(Take("coop camera technique: ").size(), 10u);

  // In a logged frame the 97th group and the 17th technique are counted but not logged.
  WatchHud(BusyHudDraw);
  Frames(120);
  const auto render = Take("coop camera render frame: ");
  ASSERT_EQ(render.size(), 1u);
  EXPECT_TRUE(render[0].ends_with(" groups=97 techniques=19")) << render[0];
  EXPECT_EQ(Take("coop camera render group: ").size(), 96u);
  EXPECT_EQ(Take("coop camera technique: ").size(), 16u);
}

TEST_F(CoopCameraProbe, ThePreviewDrawsTheWorldWithP2sCameraAndAnnouncesOneRestoreWhenP2Leaves) {
  Join();
  Take("coop camera preview");
  const uint32_t draws = Draws();
  Frame();
  ASSERT_EQ(Draws(), draws + 1) << "the preview draws the world once";
  const auto drawn = DrawEntry(draws);
  EXPECT_EQ((std::array<float, 3>{drawn[0], drawn[1], drawn[2]}), Position(kViewPacket + 112));
  EXPECT_NE(Position(kViewPacket + 112), Position(kViewPacket + 16));
  const auto lines = Take("coop camera preview");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("coop camera preview: seq=2 generation=3221225473 graphics=8298D000 "
                                   "camera=8298D400 hud=8298D500 packet=8298A060 packet_unchanged=true "
                                   "hud_unchanged=true matrix_matches=true selection_matches=true position="))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("coop camera preview draw: seq=2 generation=3221225473 camera=8298D400 "
                                   "hud=8298D500 matrix_matches=true selection_matches=true position="))
      << lines[1];
  // P2 leaves: one restore, checked at the next draw, then nothing.
  coop::RequestCoopToggle();
  Frames(4);
  const auto after = Take("coop camera preview");
  std::vector<std::string> restores;
  for (const std::string& line : after) {
    if (line.starts_with("coop camera preview restored:")) restores.push_back(line);
    EXPECT_FALSE(line.starts_with("coop camera preview failed")) << line;
    EXPECT_FALSE(line.starts_with("coop camera preview refused")) << line;
  }
  ASSERT_EQ(restores.size(), 1u) << (after.empty() ? "" : after.back());
  EXPECT_TRUE(restores[0].starts_with("coop camera preview restored: generation=0 camera=8298D400 hud=8298D500 "
                                      "matrix_matches=true selection_matches=true position="))
      << restores[0];
}

}  // namespace
