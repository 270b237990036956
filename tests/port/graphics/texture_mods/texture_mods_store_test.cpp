// The texture mods store: content keys against xxHash's own tools, the replacement folder scan, the tag filter,
// and what applying a store does to a decoded texture (dumps, tags, replacements and their alpha rules).
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <thread>

#include "cvar/cvar.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "log_lines.h"
#include "texture_mods_fixture.h"

namespace texture_mods_test {
namespace {

using aerolith::native::DecodedTexture;

// Two lowercase digits per byte, high half first, which is the form python's bytes.fromhex reads
// back: the byte 0x1F becomes "1f". An empty vector gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Two outside tools recompute the key in two steps, so a mistake in the store's own hashing cannot
// hide in its test: the header's hash becomes the seed, and the pixel data is hashed with that
// seed. The three textures cover empty data, another format and a second mip level.
TEST(TextureModsKey, IsSeededXxh3AsXxhashsToolsComputeIt) {
  ScratchFolder folder;
  DecodedTexture empty = Rgba(4, 4, {}, 1);
  empty.data.clear();
  DecodedTexture other_format = Rgba(4, 4, {}, 1, 9);
  other_format.format = 7;
  DecodedTexture other_levels = Rgba(4, 4, {}, 2, 9);
  for (const DecodedTexture* t : {&empty, &other_format, &other_levels}) {
    std::vector<uint8_t> header(24);
    // The order of the six fields is part of the key. They are copied as raw 32-bit values, 6 * 4
    // = 24 bytes in the machine's byte order, so a swapped or added field would change the keys
    // that replacement files are named by.
    const uint32_t fields[6] = {t->width, t->height, t->depth, t->mip_levels, t->dimension, t->format};
    std::memcpy(header.data(), fields, 24);
    // The seed is XXH3-64 of the header, as xxhsum -H3 prints it for the header's bytes.
    const fs::path file = folder.path() / "header.bin";
    WriteText(file, std::string(header.begin(), header.end()));
    const auto sum = test_support::RunChild({"/usr/bin/xxhsum", "-H3", file.string()});
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    // "XXH3 (<file>) = <16 digits>"
    const std::string seed = sum.out.substr(sum.out.rfind("= ") + 2, 16);
    // The seed goes to python as a hex literal and the pixel data as hex text, so no second
    // scratch file is needed.
    const auto key = Python("import xxhash; print(xxhash.xxh3_64_hexdigest(bytes.fromhex('" + Hex(t->data) +
                            "'), seed=0x" + seed + "))");
    ASSERT_EQ(key.exit_code, 0) << key.err;
    // Sixteen digits and the closing zero. The padding keeps leading zeros and the lowercase x
    // matches hexdigest. Python's output ends in a line break, so the comparison takes just its
    // first 16 characters.
    char expected[17];
    std::snprintf(expected, sizeof(expected), "%016llx", static_cast<unsigned long long>(tm::TextureModsKey(*t)));
    EXPECT_EQ(key.out.substr(0, 16), expected);
  }
  EXPECT_NE(tm::TextureModsKey(other_format), tm::TextureModsKey(other_levels));
}

// One folder tree is scanned under two configurations. The first takes keyed names and leaves out
// certain slot folders, the second adds fixed names and leaves nothing out.
TEST(TextureModsStore, ScanFindsKeyedFilesAndTheFirstInPathOrderWins) {
  ScratchFolder folder;
  const fs::path root = folder.path() / "textures";
  // Digits and suffixes count in either case. Three names must be passed over: one has a letter
  // before its digits, one has a second ".png" where a known suffix belongs, and one has just 15
  // digits. Body.PNG carries no key, so the first store ignores it too.
  for (const char* name : {"0123456789abcdef.PNG", "0123456789ABCDEF.RGB.png", "FEDCBA9876543210.alpha.png",
                           "x0123456789ABCDEF.png", "0123456789ABCDEF.png.png", "0123456789ABCDE.png",
                           "B/1111111111111111.png", "a/1111111111111111.png", "SUITS/Slot5/2222222222222222.png",
                           "Suits/Slot1/3333333333333333.png", "Other/Slot5/4444444444444444.png", "Body.PNG"}) {
    WriteText(root / name, "x");
  }
  tm::TextureModsConfig config;
  config.replace_dir = root;
  config.replace_enabled = true;
  // This drops SUITS/Slot5 but keeps Suits/Slot1 and Other/Slot5: both the parent folder and the
  // slot number decide, and the parent's case does not matter. That is why 0x2222222222222222 is
  // absent from the expected keys.
  config.skip_custom_slot_folders = true;
  tm::TextureMods mods(config);
  std::vector<std::string> warnings;
  // The sink is set after the constructor, yet the scan's warning must still reach it.
  mods.SetWarningSink([&](const std::string& m) { warnings.push_back(m); });
  std::vector<uint64_t> keys;
  // The expected list is in ascending order, so this also holds the map to iterating by key and
  // not by the order files were found in.
  for (const auto& [key, files] : mods.replacements()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<uint64_t>{0x0123456789ABCDEFull, 0x1111111111111111ull, 0x3333333333333333ull,
                                         0x4444444444444444ull, 0xFEDCBA9876543210ull}));
  // Files for one key gather in one entry: the plain picture and the colour half sit side by side,
  // and ".RGB" is accepted as a name for the colour half.
  const tm::ReplacementFiles& files = mods.replacements().at(0x0123456789ABCDEFull);
  EXPECT_EQ(files.plain.filename(), "0123456789abcdef.PNG");
  EXPECT_EQ(files.color.filename(), "0123456789ABCDEF.RGB.png");
  // Path order is case-sensitive: 'B' is 0x42 and 'a' is 0x61, so the folder B comes first and its
  // file wins.
  EXPECT_EQ(mods.replacements().at(0x1111111111111111ull).plain, root / "B/1111111111111111.png");
  // Exactly one warning: a plain file and a colour file for the same key are not duplicates of
  // each other.
  EXPECT_EQ(warnings, (std::vector<std::string>{"two files for the same texture: using " +
                                                (root / "B/1111111111111111.png").string() + ", ignoring " +
                                                (root / "a/1111111111111111.png").string()}));

  // The slot folders' stores: fixed costume names, anywhere below.
  tm::TextureModsConfig slot;
  slot.replace_dir = root;
  slot.replace_enabled = true;
  slot.fixed_costume_names = true;
  tm::TextureMods costume(slot);
  // With fixed names on, Body.PNG is filed under a set key that its name does not contain. The
  // slot folder skipped above is read here, because skip_custom_slot_folders was left off.
  EXPECT_EQ(costume.replacements().at(0xD25F525A7A0BBE06ull).plain.filename(), "Body.PNG");
  EXPECT_EQ(costume.replacements().count(0x2222222222222222ull), 1u);
}

TEST(TextureModsStore, TagFilterTokens) {
  // Semicolons, spaces and commas all separate tokens, and prefixes are stored in upper case. A
  // lone "1" means all and "0" means nothing, so neither becomes a hex prefix, while "7" does. The
  // token of 17 digits is refused because a key has 16. The words for off give no prefix and no
  // warning.
  const struct {
    const char* filter;
    bool all;
    std::vector<std::string> prefixes;
    std::vector<std::string> warnings;
  } cases[] = {
      {"all", true, {}, {}},
      {"abc; 12f 0", false, {"ABC", "12F"}, {}},
      {"1", true, {}, {}},
      {"A,7", false, {"A", "7"}, {}},
      {"0xff", false, {}, {"ignoring tag filter '0xff' (expected all or hex key prefixes)"}},
      {"0123456789ABCDEF0", false, {}, {"ignoring tag filter '0123456789ABCDEF0' (expected all or hex key prefixes)"}},
      {"none off FALSE", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    tm::TextureModsConfig config;
    config.tag_filter = c.filter;
    tm::TextureMods mods(config);
    std::vector<std::string> warnings;
    mods.SetWarningSink([&](const std::string& m) { warnings.push_back(m); });
    EXPECT_EQ(mods.tag_all(), c.all);
    EXPECT_EQ(mods.tag_prefixes(), c.prefixes);
    EXPECT_EQ(warnings, c.warnings);
  }
  tm::TextureModsConfig config;
  config.tag_filter = "ABC";
  tm::TextureMods mods(config);
  // A prefix is matched against the key's full 16-digit text, leading zeros included. The second
  // key is written 0ABC..., so it does not start with ABC although its first nonzero digits are
  // the same.
  EXPECT_TRUE(mods.IsTagged(0xABC0000000000000ull));
  EXPECT_FALSE(mods.IsTagged(0x0ABC000000000000ull));
}

// Dumping must write each texture once however many threads decode it, and must leave the decoded
// pixels alone.
TEST(TextureModsApply, DumpsEachTextureOnceWithItsHalvesAndOneIndexLine) {
  ScratchFolder folder;
  tm::TextureModsConfig config;
  config.dump_dir = folder.path() / "dump";
  tm::TextureMods mods(config);
  // Alpha 128 makes this texture worth splitting, so it gets a colour and an alpha file beside the
  // plain one. The opaque texture below gets the plain file alone.
  const DecodedTexture transparent = Rgba(16, 8, Solid(16, 8, 200, 100, 50, 128));
  const DecodedTexture opaque = Rgba(4, 4, Solid(4, 4, 9, 8, 7, 255));
  // Eight decoders at once meet the same two textures.
  std::vector<std::thread> threads;
  // 8 threads * 20 rounds * 2 textures make 320 calls, which may leave just two lines in the
  // index.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        // Apply takes a texture it may change, so each call gets fresh copies and the shared
        // originals are only read.
        DecodedTexture a = transparent, b = opaque;
        // False means the texture was not changed. Writing a dump does not count as a change.
        EXPECT_FALSE(mods.Apply(a, {}));
        EXPECT_FALSE(mods.Apply(b, {}));
      }
    });
  }
  // The files are read back only after every thread has ended, so no writer is still at work on
  // them.
  for (auto& t : threads) t.join();
  const std::string tk = tm::KeyText(tm::TextureModsKey(transparent)), ok = tm::KeyText(tm::TextureModsKey(opaque));
  const fs::path dump = folder.path() / "dump";
  for (const std::string& name : {tk + ".png", tk + ".color.png", tk + ".alpha.png", ok + ".png"}) {
    EXPECT_TRUE(fs::exists(dump / name)) << name;
    const auto check = test_support::RunChild({"/usr/bin/pngcheck", "-q", (dump / name).string()});
    EXPECT_EQ(check.exit_code, 0) << check.out;
  }
  EXPECT_FALSE(fs::exists(dump / (ok + ".color.png")));
  tm::Image image, alpha;
  ASSERT_TRUE(tm::LoadPng(dump / (tk + ".png"), image, nullptr));
  // The dump keeps all four channels exactly, including the colour of half-transparent pixels.
  EXPECT_EQ(image.pixels, transparent.data);
  ASSERT_TRUE(tm::LoadPng(dump / (tk + ".alpha.png"), alpha, nullptr));
  // The alpha file is an opaque grey picture: alpha 128 appears as 128 in red, green and blue,
  // with 255 as its own alpha.
  EXPECT_EQ(std::vector<uint8_t>(alpha.pixels.begin(), alpha.pixels.begin() + 4),
            (std::vector<uint8_t>{128, 128, 128, 255}));
  // python's csv reads the index: the header and one line per texture.
  const auto rows = Python("import csv; r = list(csv.reader(open('" + (dump / "index.csv").string() +
                           "'))); print(len(r)); print(sorted(r[1:]))");
  ASSERT_EQ(rows.exit_code, 0) << rows.err;
  // Which texture reached the index first depends on the threads, so both the expected lines and
  // python's rows are sorted before they are compared.
  std::vector<std::string> lines = {"['" + ok + "', '4', '4', '3']", "['" + tk + "', '16', '8', '3']"};
  std::sort(lines.begin(), lines.end());
  // Three rows: the header and two textures.
  EXPECT_EQ(rows.out, "3\n[" + lines[0] + ", " + lines[1] + "]\n");
  EXPECT_EQ(ReadText(dump / "index.csv").rfind("key,width,height,format\n", 0), 0u);

  // A new run over a non-empty index adds no second header.
  tm::TextureMods again(config);
  DecodedTexture third = Rgba(2, 2, {}, 1, 77);
  again.Apply(third, {});
  const std::string index = ReadText(dump / "index.csv");
  // The first and the last place the header text is found are the same, so it occurs once. That it
  // occurs at all was checked above.
  EXPECT_EQ(index.find("key,width"), index.rfind("key,width"));
}

// Each case writes its own files for one 2x2 texture, applies a new store twice, and compares the
// pixels and the messages.
TEST(TextureModsApply, ReplacementAlphaRules) {
  ScratchFolder folder;
  const fs::path root = folder.path() / "textures";
  fs::create_directories(root);
  // The game texture: left column transparent with colour, right column opaque.
  std::vector<uint8_t> game = {10, 20, 30, 0, 40, 50, 60, 255, 10, 20, 30, 0, 40, 50, 60, 255};
  const DecodedTexture texture = Rgba(2, 2, game);
  const std::string key = tm::KeyText(tm::TextureModsKey(texture));
  // An empty expected list stands for a refusal: Apply returns false, the game's pixels stay, and
  // a warning is checked instead of the notice.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, tm::Image>> files;
    bool rgb_png;  // written without alpha
    std::vector<uint8_t> expected;
    std::string notice;
  };
  // The transparent pixels have lost their colour and are all zero, as some editors save them. The
  // opaque ones are nearly black, which shows that the repair looks at alpha and does not touch
  // dark pixels that are visible.
  const tm::Image black_holes = ImageOf(2, 2, {0, 0, 0, 0, 1, 1, 1, 255, 0, 0, 0, 0, 1, 1, 1, 255});
  const tm::Image pair_colour = ImageOf(2, 2, Solid(2, 2, 7, 7, 7, 255));
  // Only red holds 99, while green and blue are 0 and alpha is 255. The expected alpha of 99
  // therefore proves that the alpha file is read from its red channel.
  const tm::Image pair_alpha = ImageOf(2, 2, Solid(2, 2, 99, 0, 0, 255));
  // In the first case the pixel 0,0,0,0 becomes 10,20,30,0, taking the game's colour, while
  // 1,1,1,255 stays, so the notice counts two pixels. In the colour-only case the file's alpha of
  // 255 is ignored and the game's 0 and 255 remain.
  const Case cases[] = {
      {"black transparent pixels get the game's colour back",
       {{key + ".png", black_holes}},
       false,
       {10, 20, 30, 0, 1, 1, 1, 255, 10, 20, 30, 0, 1, 1, 1, 255},
       "replaced " + key + " (png, restored the original color of 2 transparent pixels the editor turned black (use " +
           key + ".color.png to paint them))"},
      {"only an alpha file",
       {{key + ".alpha.png", pair_alpha}},
       false,
       {10, 20, 30, 99, 40, 50, 60, 99, 10, 20, 30, 99, 40, 50, 60, 99},
       "replaced " + key + " (alpha.png)"},
      {"only a colour file",
       {{key + ".color.png", pair_colour}},
       false,
       {7, 7, 7, 0, 7, 7, 7, 255, 7, 7, 7, 0, 7, 7, 7, 255},
       "replaced " + key + " (color.png)"},
      {"a file without alpha keeps the game's alpha",
       {{key + ".png", ImageOf(2, 2, Solid(2, 2, 8, 9, 10, 255))}},
       true,
       {8, 9, 10, 0, 8, 9, 10, 255, 8, 9, 10, 0, 8, 9, 10, 255},
       "replaced " + key + " (png, the file has no alpha so the original alpha is kept)"},
      {"a file of another size",
       {{key + ".png", ImageOf(1, 1, {1, 2, 3, 4})}},
       false,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key, so a file left from the case before would join this case's set and
    // change the result.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [name, image] : c.files) {
      if (!c.rgb_png) {
        ASSERT_TRUE(tm::WritePng(root / name, image));
        continue;
      }
      std::vector<uint8_t> rgb;
      // Three of every four bytes are kept, so the 16 bytes of a 2x2 picture become 12. The file
      // then has no alpha channel at all, which differs from one whose alpha is 255 throughout.
      for (size_t i = 0; i < image.pixels.size(); i += 4) rgb.insert(rgb.end(), &image.pixels[i], &image.pixels[i + 3]);
      ASSERT_TRUE(stbi_write_png((root / name).c_str(), int(image.width), int(image.height), 3, rgb.data(),
                                 int(image.width * 3)));
    }
    tm::TextureModsConfig config;
    config.replace_dir = root;
    config.replace_enabled = true;
    tm::TextureMods mods(config);
    std::vector<std::string> infos, warnings;
    mods.SetInfoSink([&](const std::string& m) { infos.push_back(m); });
    mods.SetWarningSink([&](const std::string& m) { warnings.push_back(m); });
    // The second run must give the same pixels as the first, while the message lists checked below
    // still hold a single entry: each message is given once per texture.
    for (int run = 0; run < 2; ++run) {
      DecodedTexture t = texture;
      const bool replaced = mods.Apply(t, {});
      EXPECT_EQ(replaced, !c.expected.empty());
      EXPECT_EQ(t.data, c.expected.empty() ? game : c.expected);
    }
    if (c.expected.empty()) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"texture " + key + ".png is 1x1, the original is 2x2; using the "
                                                    "original"}));
    } else {
      EXPECT_EQ(infos, (std::vector<std::string>{c.notice}));
    }
  }
}

// Dumping, replacement and tagging are all on for the same texture, which fixes their order: the
// dump takes the game's pixels, then the tag is painted and the replacement is not used.
TEST(TextureModsApply, TagModePaintsTheKeyAndWinsOverReplacement) {
  ScratchFolder folder;
  const DecodedTexture texture = Rgba(256, 128, {}, 1, 5);
  const uint64_t key = tm::TextureModsKey(texture);
  ASSERT_TRUE(tm::WritePng(folder.path() / (tm::KeyText(key) + ".png"), ImageOf(256, 128, Solid(256, 128, 1, 1, 1, 255))));
  tm::TextureModsConfig config;
  config.replace_dir = folder.path();
  config.replace_enabled = true;
  config.dump_dir = folder.path() / "dump";
  config.tag_filter = "all";
  tm::TextureMods mods(config);
  DecodedTexture t = texture;
  ASSERT_TRUE(mods.Apply(t, {}));
  // The dump shows the game's own content.
  tm::Image dumped;
  ASSERT_TRUE(tm::LoadPng(folder.path() / "dump" / (tm::KeyText(key) + ".png"), dumped, nullptr));
  EXPECT_EQ(dumped.pixels, texture.data);
  // 1-pixel cells: the marker's top-left cell at (1, 1) is text, (0, 0) is the tag colour.
  const auto colour = tm::TagColor(key);
  // The weights 3, 6 and 1 add up to 10, so the limit is a weighted brightness of 111. A colour of
  // 50,100,50 gives 150 + 600 + 50 = 800 and white text; 200,100,50 gives 1250 and black text.
  const uint8_t text = 3 * colour[0] + 6 * colour[1] + colour[2] < 1110 ? 255 : 0;
  EXPECT_EQ(t.data[0], colour[0]);
  // Pixel (x, y) starts at byte (y * width + x) * 4, so this reads the red byte at 1028.
  EXPECT_EQ(t.data[(1 * 256 + 1) * 4], text);
  EXPECT_EQ(t.data[3], texture.data[3]);  // alpha kept
  // 1024 / 76 = 13-pixel cells: the marker's first cell covers (13..25, 13..25).
  DecodedTexture large = Rgba(1024, 1024, {}, 1, 8);
  const uint64_t large_key = tm::TextureModsKey(large);
  ASSERT_TRUE(mods.Apply(large, {}));
  const auto large_colour = tm::TagColor(large_key);
  const uint8_t large_text = 3 * large_colour[0] + 6 * large_colour[1] + large_colour[2] < 1110 ? 255 : 0;
  // The checks below tell text from background by red alone, so they would prove nothing if the
  // two values were equal.
  ASSERT_NE(large_text, large_colour[0]);
  // Pixel (12, 12) is the last one of the 13-pixel margin, and (25, 25) below is the last one of
  // the first cell, as 13 + 13 - 1 = 25. Together they pin the cell's edges on both sides.
  EXPECT_EQ(large.data[(12 * 1024 + 12) * 4], large_colour[0]);
  EXPECT_EQ(large.data[(13 * 1024 + 13) * 4], large_text);
  EXPECT_EQ(large.data[(25 * 1024 + 25) * 4], large_text);
  EXPECT_EQ(large.data[(26 * 1024 + 13) * 4], large_text);  // the marker's second row: its first cell too
  EXPECT_EQ(large.data[(13 * 1024 + 26) * 4], large_colour[0]);
  // A texture one pixel high gets only its colour.
  DecodedTexture line = Rgba(64, 1, {}, 1, 6);
  ASSERT_TRUE(mods.Apply(line, {}));
  // The key is taken from a fresh copy, because painting has already changed the pixels of the
  // first one and with them its key.
  const auto line_colour = tm::TagColor(tm::TextureModsKey(Rgba(64, 1, {}, 1, 6)));
  for (size_t i = 0; i < line.data.size(); i += 4) ASSERT_EQ(line.data[i], line_colour[0]);
}

// Tag mode would paint any texture it accepts, so a false result here can only come from the
// texture's shape: another dimension, a depth above one, or no mip levels.
TEST(TextureModsApply, NonPlainTexturesAreLeftAlone) {
  tm::TextureModsConfig config;
  config.tag_filter = "all";
  tm::TextureMods mods(config);
  DecodedTexture cube = Rgba(4, 4), volume = Rgba(4, 4), no_levels = Rgba(4, 4);
  cube.dimension = 3;
  volume.depth = 2;
  no_levels.levels.clear();
  for (DecodedTexture* t : {&cube, &volume, &no_levels}) EXPECT_FALSE(mods.Apply(*t, {}));
  // Refused textures are not counted as applied.
  EXPECT_EQ(mods.apply_count(), 0u);
}

// With replacements off the global store scans nothing, yet tags (and dumps) still work.
TEST(GlobalTextureMods, ReplacementsOffKeepTagMode) {
  ScratchFolder folder;
  // The capture starts before the flags are set and the store is used, so the line announcing tag
  // mode is caught as well.
  ziv::graphics::test::LogLines log;
  const DecodedTexture texture = Rgba(8, 8, Solid(8, 8, 5, 5, 5, 255));
  ASSERT_TRUE(tm::WritePng(folder.path() / (tm::KeyText(tm::TextureModsKey(texture)) + ".png"),
                           ImageOf(8, 8, Solid(8, 8, 1, 1, 1, 255))));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", folder.path().string()));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_tag", "all"));
  // The folder holds a file with exactly this texture's key, so an empty map shows that the switch
  // stopped the scan and not that nothing matched.
  EXPECT_TRUE(tm::GlobalTextureMods().replacements().empty());
  DecodedTexture t = texture;
  ASSERT_TRUE(tm::ApplyTextureMods(t));
  EXPECT_EQ(t.data[0], tm::TagColor(tm::TextureModsKey(texture))[0]);
  EXPECT_TRUE(log.Contains("texture mods: tag mode on (all): textures show their key"));
  // A painted tag is logged in the same form as a replacement, with "tag" in the place of the file
  // kind.
  EXPECT_TRUE(log.Contains("texture mods: replaced " + tm::KeyText(tm::TextureModsKey(texture)) + " (tag)"));
}

}  // namespace
}  // namespace texture_mods_test
