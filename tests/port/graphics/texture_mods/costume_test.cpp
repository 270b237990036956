// Custom costume slots (files, selection word, cape), the Ember Throne skin and the forced costume's timelines.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "aerolith_pch.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "graphics/texture_mods/costume_skins.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/texture_mods/forced_costume.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "texture_mods_fixture.h"

namespace texture_mods_test {
namespace {

// Gives each test an empty replacement folder of its own. The slot files, the selection file and
// the cape state all live under it, and the code under test finds it through the flag alone.
class CostumeSlots : public ::testing::Test {
 protected:
  // folder_ is a member, so it already exists when SetUp runs. The assert stops a test that would
  // otherwise work on whatever folder the flag named before.
  void SetUp() override { ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", folder_.path().string())); }
  // Maps a custom costume number to its folder, which is numbered three higher: costume 1 is
  // Suits/Slot4. The default names follow the same shift, so costume 3 is "Custom Suit 6".
  fs::path Slot(int n) { return folder_.path() / "Suits" / ("Slot" + std::to_string(n + 3)); }
  ScratchFolder folder_;
};

// Each row rewrites the same costume.toml and asks again, so an answer kept from the row before
// would fail here.
TEST_F(CostumeSlots, NamesAndCapesFromTheSlotFiles) {
  // The rows set out what falls back to a default: a key in the wrong case, an empty name and an
  // unquoted name give "Custom Suit 4", and a quoted "false" is a string, not a boolean, so the
  // cape stays shown. The 30-character name is cut to its first 24, ending at x.
  const struct {
    const char* toml;
    std::string name;
    bool cape;
  } cases[] = {
      {"name = \"Night Shift\"\n", "Night Shift", true},
      {"\tname = \"Tabbed\"\n", "Tabbed", true},
      {"Name = \"Capital\"\n", "Custom Suit 4", true},
      {"name = \"abcdefghijklmnopqrstuvwxyz0123\"\n", "abcdefghijklmnopqrstuvwx", true},
      {"name = \"\"\n", "Custom Suit 4", true},
      {"name = \"A\"\r\ncape = false\r\n", "A", false},
      {"cape = \"false\"\n", "Custom Suit 4", true},
      {"name = Unquoted\n", "Custom Suit 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    WriteText(Slot(1) / "costume.toml", c.toml);
    EXPECT_EQ(tm::CustomCostumeName(1), c.name);
    EXPECT_EQ(tm::IsCostumeCapeShown(1), c.cape);
    // What the slot reads agrees with toml++ for the documents it parses.
    try {
      const toml::table table = toml::parse(std::string(c.toml));
      // Missing and empty names are left out because the slot answers those with its default name,
      // which toml++ knows nothing of. toml++ returns the whole string, hence the cut to 24 before
      // comparing.
      if (auto name = table["name"].value<std::string>(); name && !name->empty()) {
        EXPECT_EQ(tm::CustomCostumeName(1), name->substr(0, 24));
      }
    } catch (const toml::parse_error&) {
    }
  }
  // Costume 3 has no folder at all and still gets a default name, while 0 stands for no costume
  // and gets an empty one.
  EXPECT_EQ(tm::CustomCostumeName(3), "Custom Suit 6");
  EXPECT_EQ(tm::CustomCostumeName(0), "");
  // .cape-state wins over the file.
  WriteText(Slot(1) / "costume.toml", "cape = false\n");
  WriteText(Slot(1) / ".cape-state", "1\n");
  EXPECT_TRUE(tm::IsCostumeCapeShown(1));
  // Nothing has created costume 2's folder yet, so the setter has to make it before it can write
  // the state.
  tm::SetCostumeCapeShown(2, false);
  EXPECT_EQ(ReadText(Slot(2) / ".cape-state"), "0\n");
  EXPECT_FALSE(tm::IsCostumeCapeShown(2));
}

// Counts from generation 0, so a selection left behind by an earlier test in the same process
// would fail the first check.
TEST_F(CostumeSlots, SelectionRaisesTheGenerationOncePerChange) {
  WriteText(Slot(2) / ".cape-state", "0\n");
  EXPECT_EQ(tm::CurrentCustomCostume(), 0u);
  tm::SetCustomCostume(2);
  // One 64-bit value carries both parts: the generation in the upper half and the costume number
  // in the lower. After the first change to costume 2 that is generation 1 with 2 below it.
  EXPECT_EQ(tm::CurrentCustomCostume(), (uint64_t(1) << 32) | 2);
  EXPECT_EQ(ReadText(folder_.path() / "Suits" / "selected-slot.txt"), "2\n");
  // The cape texture is hidden because costume 2 is selected and its .cape-state says 0. The key
  // one higher shows that the match is exact.
  EXPECT_TRUE(tm::IsHiddenCapeTexture(0xA5232A3184AA617Cull));
  EXPECT_FALSE(tm::IsHiddenCapeTexture(0xA5232A3184AA617Dull));
  // The same slot again changes nothing, not even the file.
  WriteText(folder_.path() / "Suits" / "selected-slot.txt", "edited\n");
  tm::SetCustomCostume(2);
  EXPECT_EQ(tm::CustomCostumeGeneration(), 1u);
  EXPECT_EQ(ReadText(folder_.path() / "Suits" / "selected-slot.txt"), "edited\n");
  // The out-of-range number and the 0 raise the generation just once between them, from 1 to 2,
  // and leave no costume selected.
  tm::SetCustomCostume(uint32_t(-1));
  tm::SetCustomCostume(0);
  EXPECT_EQ(tm::CurrentCustomCostume(), uint64_t(2) << 32);
  // Costume 2's .cape-state still says 0, but it no longer counts once the costume is deselected.
  EXPECT_FALSE(tm::IsHiddenCapeTexture(0xA5232A3184AA617Cull));
}

TEST_F(CostumeSlots, LoadSelectedCostumeAtLaunch) {
  // 7 is not a usable costume number. Loading it turns the feature on but selects nothing and
  // leaves the generation at 0, so the next load is the first change.
  WriteText(folder_.path() / "Suits" / "selected-slot.txt", "7\n");
  tm::LoadSelectedCostume();
  EXPECT_TRUE(tm::CustomCostumesEnabled());
  EXPECT_EQ(tm::CurrentCustomCostume(), 0u);
  // Written without a line end on purpose: the last check expects loading to leave the file in the
  // form "3\n".
  WriteText(folder_.path() / "Suits" / "selected-slot.txt", "3");
  tm::LoadSelectedCostume();
  EXPECT_EQ(tm::CurrentCustomCostume(), (uint64_t(1) << 32) | 3);
  EXPECT_EQ(ReadText(folder_.path() / "Suits" / "selected-slot.txt"), "3\n");
}

TEST_F(CostumeSlots, ASlotsTextureFollowsTheSelection) {
  // Replaces the folder chosen in SetUp with a subfolder, so both PNGs below have to lie under
  // "textures".
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", (folder_.path() / "textures").string()));
  const tm::DecodedTexture game = Rgba(2, 2, Solid(2, 2, 50, 60, 70, 255));
  // The key comes from the game's texture and names both files, so the slot's PNG and the global
  // PNG compete for the same texture. Their colours, 1 2 3 and 9 9 9, tell which one won.
  const std::string key = tm::KeyText(tm::TextureModsKey(game));
  const fs::path slot = folder_.path() / "textures" / "Suits" / "Slot5";
  fs::create_directories(slot);
  ASSERT_TRUE(tm::WritePng(slot / (key + ".png"), ImageOf(2, 2, Solid(2, 2, 1, 2, 3, 255))));
  ASSERT_TRUE(tm::WritePng(folder_.path() / "textures" / (key + ".png"), ImageOf(2, 2, Solid(2, 2, 9, 9, 9, 255))));
  tm::LoadSelectedCostume();
  // No slot selected: the flag is set and the global store's own file is used (the slot folder is not its).
  tm::DecodedTexture t = game;
  ASSERT_TRUE(tm::ApplyTextureMods(t));
  EXPECT_TRUE(t.costume_dependent);
  EXPECT_EQ(t.data, Solid(2, 2, 9, 9, 9, 255));
  tm::SetCustomCostume(2);
  // Applying the mods overwrote t with the global file's pixels, so the second try has to start
  // again from the game's texture.
  t = game;
  ASSERT_TRUE(tm::ApplyTextureMods(t));
  EXPECT_EQ(t.data, Solid(2, 2, 1, 2, 3, 255));
}

TEST(CostumeSkin, EmberThroneRecolorsTheSuitOnly) {
  // Hue 355 lies within the body rectangle's half window of 340; hue 310 does not; grey never does.
  const uint8_t hue355[4] = {255, 0, 21, 255}, hue310[4] = {212, 0, 255, 255}, grey[4] = {128, 128, 128, 255};
  EXPECT_TRUE(tm::HueSelected(hue355, 340, 40));
  EXPECT_FALSE(tm::HueSelected(hue310, 340, 40));
  // Equal channels have no hue, so grey has to be refused whatever the centre is.
  EXPECT_FALSE(tm::HueSelected(grey, 340, 40));
  tm::Image small = ImageOf(256, 256, Solid(256, 256, 255, 0, 21, 255));
  // Same key and colour as the body below, at half the width and height: the recipe must turn it
  // down on its size alone.
  EXPECT_FALSE(tm::EmberThroneRecipe(0xD25F525A7A0BBE06ull, small));
  tm::Image body = ImageOf(512, 512, Solid(512, 512, 255, 0, 21, 255));
  ASSERT_TRUE(tm::EmberThroneRecipe(0xD25F525A7A0BBE06ull, body));
  auto at = [&](int x, int y) { return std::vector<uint8_t>(&body.pixels[(y * 512 + x) * 4], &body.pixels[(y * 512 + x) * 4 + 4]); };
  EXPECT_EQ(at(310, 130), (std::vector<uint8_t>{179, 20, 27, 255}));  // recoloured, outside the emblem
  EXPECT_EQ(at(100, 300), (std::vector<uint8_t>{255, 0, 21, 255}));   // outside the rectangle
  EXPECT_EQ(at(420, 28), (std::vector<uint8_t>{17, 17, 17, 255}));    // inside the upper stroke

  tm::TextureMods store(tm::TextureModsConfig{});
  std::vector<std::string> logged;
  // With a limit of 3, the five textures that follow, none of them the suit, go past it. The
  // warning has to come once and not again for the later ones.
  tm::InstallEmberThrone(store, [&](const std::string& m) { logged.push_back(m); }, 3);
  for (uint64_t key = 1; key <= 5; ++key) {
    tm::DecodedTexture t = Rgba(2, 2, {}, 1, uint32_t(key));
    EXPECT_FALSE(store.Apply(t, {key, true}));
  }
  EXPECT_EQ(logged.size(), 1u);

  // Once the suit was decoded, the warning never comes, and the suit itself is repainted.
  tm::TextureMods seen(tm::TextureModsConfig{});
  logged.clear();
  tm::InstallEmberThrone(seen, [&](const std::string& m) { logged.push_back(m); }, 3);
  tm::DecodedTexture suit = Rgba(512, 512, Solid(512, 512, 255, 0, 21, 255));
  EXPECT_TRUE(seen.Apply(suit, {tm::kSuitBodyKey, true}));
  // The same pixel as at(310, 130) above, now reached through the store: row 130 of 512 pixels
  // plus 310, four bytes each.
  EXPECT_EQ(std::vector<uint8_t>(suit.data.begin() + (130 * 512 + 310) * 4, suit.data.begin() + (130 * 512 + 310) * 4 + 4),
            (std::vector<uint8_t>{179, 20, 27, 255}));
  for (uint64_t key = 1; key <= 5; ++key) {
    tm::DecodedTexture t = Rgba(2, 2, {}, 1, uint32_t(key));
    EXPECT_FALSE(seen.Apply(t, {key, true}));
  }
  EXPECT_TRUE(logged.empty());
}

TEST(CostumeSkin, UnknownSkinsInstallNothing) {
  // The trailing space in the second name checks that names are matched exactly, without trimming.
  // The texture has the suit's key, size and colour, so an installed recipe would repaint it.
  for (const char* text : {"None", "ember_throne "}) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_costume_skin", text));
    tm::TextureMods store(tm::TextureModsConfig{});
    tm::InstallCostumeSkin(store);
    tm::DecodedTexture t = Rgba(512, 512, Solid(512, 512, 255, 0, 21, 255));
    EXPECT_FALSE(store.Apply(t, {0xD25F525A7A0BBE06ull, true})) << text;
  }
}

// The forced costume over a guest-memory fixture: an actor object, its hero and the hero's flow record.
class ForcedCostumeTimeline : public ::testing::Test {
 protected:
  static constexpr uint32_t kObject = 0x40010000, kHero = 0x40020000, kRecord = 0x40030000, kFlow = 0x40040000,
                            kVariable = 0x40050000;
  // Builds the pointer chain that the lookup walks: the global word leads to the object, the
  // object to its hero, hero + 104 to the record, record + 4 to the flow and the flow to the
  // variable. The value itself is at variable + 4.
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    ppc_store_u32(base_, 0x8296DF74, kObject);
    ppc_store_u32(base_, kObject, kHero);  // what the test title's lookups read
    ppc_store_u32(base_, kHero + 104, kRecord);
    ppc_store_u32(base_, kRecord + 4, kFlow);
    ppc_store_u32(base_, kFlow, kVariable);
  }
  // Runs the frames; returns the frames (1-based) on which the variable was written.
  std::vector<int> Run(const std::string& setting, int frames, std::function<void(int, int&, int&)> decodes) {
    int body = 0, alt = 0;
    // Starts from the default calls and replaces just the decode counters and the setting, so the
    // guest memory lookups stay the default ones.
    tm::ForcedCostumeCalls calls = tm::DefaultForcedCostumeCalls();
    calls.body_decodes = [&] { return body; };
    calls.alt_body_decodes = [&] { return alt; };
    calls.setting = [setting] { return setting; };
    tm::ForcedCostume forced(calls);
    std::vector<int> writes;
    PPCContext ctx{};
    // Arbitrary marks in two registers: OnPresent gets the caller's context and has to leave both
    // as they were.
    ctx.r3.u64 = 0x1234;
    ctx.r31.u64 = 0x5678;
    for (int frame = 1; frame <= frames; ++frame) {
      // Runs before OnPresent, so a decode on frame n is already counted when that frame is
      // presented.
      decodes(frame, body, alt);
      // Cleared on each frame so that a non-zero value afterwards means a write on this very
      // frame. The written value is the setting's digit plus one, 2 for "1" and 3 for "2", so a
      // write can't be mistaken for the cleared state.
      ppc_store_u32(base_, kVariable + 4, 0);
      forced.OnPresent(ctx, base_);
      EXPECT_EQ(ctx.r3.u64, 0x1234u);
      EXPECT_EQ(ctx.r31.u64, 0x5678u);
      if (const uint32_t value = ppc_load_u32(base_, kVariable + 4)) {
        EXPECT_EQ(value, uint32_t(setting[0] - '0' + 1));
        writes.push_back(frame);
      }
    }
    return writes;
  }
  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
};

TEST_F(ForcedCostumeTimeline, WritesAfterTheSuitLoads) {
  auto once_at = [](int load) { return [load](int frame, int& body, int&) { if (frame == load) ++body; }; };
  // Settings other than exactly "1" or "2" never write, even with the suit loaded: "01" is not
  // read as 1.
  for (const char* off : {"default", "", "3", "01", "0"}) EXPECT_TRUE(Run(off, 100, once_at(1)).empty()) << off;
  // The load frame counts as the first of 30, so a decode on frame 1 writes on frame 30, and one
  // on frame 11 writes on frame 40.
  EXPECT_EQ(Run("1", 400, once_at(1)), (std::vector<int>{30}));
  // A second decode 10 frames later restarts the wait.
  EXPECT_EQ(Run("1", 400, [](int frame, int& body, int&) { if (frame == 1 || frame == 11) ++body; }),
            (std::vector<int>{40}));
  // Setting 2 writes three times, 180 frames apart. A fourth would fall on frame 570, within the
  // 600 run here, so the list also shows that the tries end.
  EXPECT_EQ(Run("2", 600, once_at(1)), (std::vector<int>{30, 210, 390}));
  // The alternate suit loaded between the tries drops the pending one.
  EXPECT_EQ(Run("2", 600, [](int frame, int& body, int& alt) {
              if (frame == 1) ++body;
              if (frame == 100) ++alt;
            }),
            (std::vector<int>{30}));
}

}  // namespace
}  // namespace texture_mods_test
