// The private stamina preview on the test title: in P2's half of a split frame the stamina meter's parts are drawn
// from private copies of their packets that place them for P2's stamina; the game's own packets stay as they were.
#include "coop_qel_probe.h"
#include "coop_title_test.h"

namespace {

using namespace coop_test;
using coop::MeterPart;

constexpr uint32_t kPartLog = 0x8299CE00;  // the title's part draws (coop_world.cpp)
constexpr uint32_t kP2Maximum = 0x82900A00 + 0x200 + 0xE8 + 16;
constexpr float kWidth = 216.0f;  // the title's meter: fill drawn at 100, notch at 300
constexpr float kFillLeft = 0.0f, kNotch = 5.0f;

class CoopStaminaPreview : public CoopTitleTest {
 protected:
  void SetGates() override {
    FLAGS_kx_coop_split_preview = FLAGS_kx_coop_status_probe = true;
    FLAGS_kx_coop_qel_probe = FLAGS_kx_coop_stamina_preview = true;
    ASSERT_TRUE(coop::StaminaPreviewEnabled());
    coop::InstallStaminaPreview(memory_.get());
  }
  // The translation x of the part draws of the next frame: P1's half, then P2's.
  std::vector<float> FramePartDraws() {
    const uint32_t before = ppc_load_u32(base_, kPartLog);
    Frame();
    std::vector<float> xs;
    for (uint32_t n = before; n < ppc_load_u32(base_, kPartLog); ++n) {
      xs.push_back(float(ppc_lfs(base_, kPartLog + 16 + 4 * (n % 16))));
    }
    return xs;
  }
  static float Offset(MeterPart part, int32_t scaled) {
    float offset = 0;
    EXPECT_TRUE(coop::DesiredOffset(part, scaled, kWidth, kFillLeft, kNotch, &offset));
    return offset;
  }
};

TEST_F(CoopStaminaPreview, P2sHalfShowsP2sStaminaAndTheGamesPacketsStayUntouched) {
  Join();
  Frame();
  for (const char* prefix : {"coop qel preview: ", "coop qel previewpass: ", "coop qel preview failed"}) Take(prefix);
  const std::vector<float> xs = FramePartDraws();  // split frame 3: logged
  ASSERT_EQ(xs.size(), 10u);
  const MeterPart parts[] = {MeterPart::kRight, MeterPart::kBody, MeterPart::kLeft, MeterPart::kNotch};
  EXPECT_EQ(xs[0], 0.0f);  // the mask, in both halves
  EXPECT_EQ(xs[5], 0.0f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(xs[1 + i], Offset(parts[i], 6000)) << "P1's half, part " << i;
    EXPECT_FLOAT_EQ(xs[6 + i], Offset(parts[i], 9000)) << "P2's half, part " << i;
  }
  const auto lines = Take("coop qel preview: ");
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" view=1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" target=2 current=9000 maximum=10000 scaled=9000 width=216 start=0 notch=5 "),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(" unchanged=true override=true")) << line;
  }
  EXPECT_EQ(Take("coop qel previewpass: "),
            (std::vector<std::string>{
                "coop qel previewpass: frame=3 generation=3221225473 view=0 applied=0 skipped=0 override=false",
                "coop qel previewpass: frame=3 generation=3221225473 view=1 applied=4 skipped=0 override=true"}));
  EXPECT_TRUE(Take("coop qel preview failed").empty());

  // Another capacity than 10000 for P2: the game's meter, every part counted as skipped.
  ppc_store_u32(base_, kP2Maximum, 12000);
  Frames(2);
  Take("coop qel previewpass: ");
  const std::vector<float> unchanged = FramePartDraws();  // frame 6: not logged
  ASSERT_EQ(unchanged.size(), 10u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unchanged[5 + i], unchanged[i]) << i;
  Frames(120 - 6 - 1);
  Take("coop qel previewpass: ");
  Frame();  // frame 120
  const auto pass = Take("coop qel previewpass: ");
  ASSERT_EQ(pass.size(), 2u);
  EXPECT_EQ(pass[1], "coop qel previewpass: frame=120 generation=3221225473 view=1 applied=0 skipped=4 override=false");
}

TEST(CoopStaminaPreviewRules, WherePartsSitForAStamina) {
  struct Case {
    MeterPart part;
    int32_t scaled;
    float width, expected;
  };
  // e = clamp((scaled - 500) / 9500, 0, 1), f = (1 - e) (-width); fill left 2, notch 7.
  const Case cases[] = {
      {MeterPart::kNotch, 10000, 100, 107},  {MeterPart::kRight, 10000, 100, 94},
      {MeterPart::kBody, 10000, 100, 10},    {MeterPart::kLeft, 10000, 100, 2},
      {MeterPart::kNotch, 500, 100, 7},      {MeterPart::kRight, 500, 100, -6},
      {MeterPart::kBody, 500, 100, -90},     {MeterPart::kLeft, 0, 100, -98},
      {MeterPart::kNotch, 5250, 100, 57},    {MeterPart::kLeft, 5250, 100, -48},
  };
  for (const Case& c : cases) {
    float offset = 0;
    ASSERT_TRUE(coop::DesiredOffset(c.part, c.scaled, c.width, 2, 7, &offset)) << c.scaled;
    EXPECT_FLOAT_EQ(offset, c.expected) << int(c.part) << " at " << c.scaled;
  }
  float offset = 0;
  for (float width : {16.0f, 4097.0f, std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(coop::DesiredOffset(MeterPart::kNotch, 5000, width, 2, 7, &offset)) << width;
  }
  EXPECT_TRUE(coop::DesiredOffset(MeterPart::kNotch, 5000, 4096, 2, 7, &offset));
  EXPECT_FALSE(coop::DesiredOffset(MeterPart::kNotch, 10001, 100, 2, 7, &offset));
  EXPECT_FALSE(coop::DesiredOffset(MeterPart::kMask, 5000, 100, 2, 7, &offset));
  EXPECT_FALSE(coop::DesiredOffset(MeterPart::kNotch, 5000, 100, std::numeric_limits<float>::quiet_NaN(), 7, &offset));
}

TEST(CoopStaminaPreviewRules, ThePrivatePacketMovesTheTranslationAlongTheMetersXAxis) {
  const auto be = [](uint8_t* bytes, size_t offset, float value) {
    const uint32_t raw = __builtin_bswap32(std::bit_cast<uint32_t>(value));
    std::memcpy(bytes + offset, &raw, 4);
  };
  uint8_t packet[16] = {1, 2, 3, 4, 0x82, 0x99, 0xC9, 0x00, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t record[80] = {};
  for (int i = 0; i < 16; ++i) be(record, 4 * size_t(i), float(i));
  for (int i = 64; i < 80; ++i) record[i] = uint8_t(i);
  const float basis[16] = {0.5f, 0.25f, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  coop::PrivatePacket built;
  ASSERT_TRUE(coop::BuildPrivatePacket(packet, record, 0x82A00000, 30, 10, basis, &built));
  EXPECT_EQ(0, std::memcmp(built.bytes, packet, 4));
  EXPECT_EQ(built.bytes[4], 0x82);
  EXPECT_EQ(built.bytes[7], 0x10);  // the scratch block + 16
  EXPECT_EQ(0, std::memcmp(built.bytes + 8, packet + 8, 8));
  EXPECT_EQ(0, std::memcmp(built.bytes + 16, record, 48));
  uint8_t row[16];
  be(row, 0, 12 + 0.5f * 20);
  be(row, 4, 13 + 0.25f * 20);
  be(row, 8, 14);
  be(row, 12, 15);
  EXPECT_EQ(0, std::memcmp(built.bytes + 64, row, 16));
  EXPECT_EQ(0, std::memcmp(built.bytes + 80, record + 64, 16));
  // Refused: no scratch block, a packet without a matrix, a move of more than 8192, a basis that is not finite.
  EXPECT_FALSE(coop::BuildPrivatePacket(packet, record, 0, 30, 10, basis, &built));
  uint8_t no_matrix[16] = {};
  EXPECT_FALSE(coop::BuildPrivatePacket(no_matrix, record, 0x82A00000, 30, 10, basis, &built));
  EXPECT_FALSE(coop::BuildPrivatePacket(packet, record, 0x82A00000, 8203, 10, basis, &built));
  float bad[16];
  std::memcpy(bad, basis, sizeof(bad));
  bad[7] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(coop::BuildPrivatePacket(packet, record, 0x82A00000, 30, 10, bad, &built));
}

}  // namespace
