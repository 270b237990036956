// The texture mods' images: decoded textures to RGBA and back, and PNG files checked with pngcheck and stb.
#include <gtest/gtest.h>

#include <cstring>

#include "texture_mods_fixture.h"

namespace texture_mods_test {
namespace {

using aerolith::native::DecodedTexture;

// Wraps raw bytes as a one-level texture. Pitch, rows and data are taken as given and not checked
// against the size, which lets the tests hand ToImage layouts that are too small.
DecodedTexture Blocks(uint32_t format, uint32_t w, uint32_t h, std::vector<uint8_t> data, uint32_t pitch,
                      uint32_t rows) {
  DecodedTexture t;
  t.width = w;
  t.height = h;
  t.mip_levels = 1;
  t.format = format;
  t.levels.push_back({w, h, pitch, rows, 0});
  t.data = std::move(data);
  return t;
}

TEST(TextureModImage, WrittenPngsPassPngcheckAndReadBackEqual) {
  ScratchFolder folder;
  // One pixel, rows either side of 64 KiB of raw bytes, and odd sizes.
  const struct {
    // A row is four bytes a pixel plus PNG's filter byte: 16383 pixels make 65533 bytes and 16384
    // make 65537, one on each side of 64 KiB.
    uint32_t w, h;
  } sizes[] = {{1, 1}, {16383, 1}, {16384, 1}, {5, 3}, {300, 200}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const DecodedTexture t = Rgba(size.w, size.h, {}, 1, size.w);
    tm::Image image;
    ASSERT_TRUE(tm::ToImage(t, image));
    const fs::path file = folder.path() / "out.png";
    ASSERT_TRUE(tm::WritePng(file, image));
    // An outside checker judges the file first, since a mistake shared by the writer and the
    // reader would still read back equal.
    const auto check = test_support::RunChild({"/usr/bin/pngcheck", "-q", file.string()});
    ASSERT_TRUE(check.started) << check.error;
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(tm::ReadPngSize(file, w, h));
    EXPECT_EQ(w, size.w);
    EXPECT_EQ(h, size.h);
    tm::Image back;
    // Starts false, so the check below passes only if the reader sets it.
    bool has_alpha = false;
    ASSERT_TRUE(tm::LoadPng(file, back, &has_alpha));
    EXPECT_TRUE(has_alpha);
    EXPECT_EQ(back.width, size.w);
    EXPECT_EQ(back.height, size.h);
    EXPECT_TRUE(back.pixels == image.pixels);
  }
}

TEST(TextureModImage, PngSizeNeedsTheSignatureAndANonZeroHeader) {
  ScratchFolder folder;
  tm::Image image = ImageOf(3, 2, Solid(3, 2, 1, 2, 3, 4));
  const fs::path good = folder.path() / "good.png";
  ASSERT_TRUE(tm::WritePng(good, image));
  const std::string bytes = ReadText(good);
  std::string zero_width = bytes;
  // The width follows the 8-byte signature and the header chunk's 4-byte length and 4-byte type,
  // so it starts at byte 16.
  std::memset(&zero_width[16], 0, 4);
  // Each case breaks one condition. Width and height end at byte 24, so 23 bytes are one too few.
  // The JPEG has the full 24, so it must fail on its signature; its length is passed explicitly
  // because the bytes contain zeros that would end the string early.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"23 bytes", bytes.substr(0, 23)},
      {"a JPEG", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43", 24)},
      {"width 0", zero_width},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(folder.path() / "bad.png", c.content);
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(tm::ReadPngSize(folder.path() / "bad.png", w, h));
  }
  tm::Image out;
  EXPECT_FALSE(tm::LoadPng(folder.path() / "missing.png", out, nullptr));
  WriteText(folder.path() / "empty.png", "");
  EXPECT_FALSE(tm::LoadPng(folder.path() / "empty.png", out, nullptr));
}

TEST(TextureModImage, BlockFormatsFollowTheirPalettes) {
  // c0 = 0x0000 (black) <= c1 = 0xFFFF (white): index 3 is transparent black in BC1, but in BC3's colour half
  // the four-colour palette applies: index 3 = (c0 + 2 c1) / 3.
  const std::vector<uint8_t> colour = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // every index 3
  // The same colour block is decoded in both formats, so the differing pixels come from the
  // format's palette rule alone. In BC3, index 3 gives (0 + 2 * 255) / 3 = 170.
  tm::Image image;
  ASSERT_TRUE(tm::ToImage(Blocks(aerolith::native::kDecodedBC1, 4, 4, colour, 8, 1), image));
  EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  std::vector<uint8_t> bc3 = {255, 255, 0, 0, 0, 0, 0, 0};  // alpha a0 = a1 = 255, index 0
  bc3.insert(bc3.end(), colour.begin(), colour.end());
  ASSERT_TRUE(tm::ToImage(Blocks(aerolith::native::kDecodedBC3, 4, 4, bc3, 16, 1), image));
  EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 4),
            (std::vector<uint8_t>{170, 170, 170, 255}));

  // A 6x6 BC1 texture: 2x2 blocks, at least 16 bytes a row and 2 block rows.
  std::vector<uint8_t> four(32, 0);
  // Bytes 2 and 3 of each 8-byte block hold the second endpoint.
  for (int b = 0; b < 4; ++b) four[b * 8 + 2] = four[b * 8 + 3] = 0xFF;  // c1 white, indices 0: c0 black
  EXPECT_TRUE(tm::ToImage(Blocks(aerolith::native::kDecodedBC1, 6, 6, four, 16, 2), image));
  EXPECT_EQ(image.pixels.size(), 6u * 6 * 4);
  // Each of the three calls falls short in one way. Six pixels need two blocks, so 16 bytes a row;
  // two block rows then need 32 bytes. A pitch of 15, a single row or 31 bytes must each be
  // refused.
  EXPECT_FALSE(tm::ToImage(Blocks(aerolith::native::kDecodedBC1, 6, 6, four, 15, 2), image));
  EXPECT_FALSE(tm::ToImage(Blocks(aerolith::native::kDecodedBC1, 6, 6, four, 16, 1), image));
  EXPECT_FALSE(tm::ToImage(Blocks(aerolith::native::kDecodedBC1, 6, 6, std::vector<uint8_t>(31), 16, 2), image));
}

TEST(TextureModImage, SixteenBitAndSmallFormatsExpandTheirChannels) {
  // The 16-bit texels are little-endian: {0x1F, 0xF8} is 0xF81F. Narrow channels stretch to the
  // full range, so 31 of 31 becomes 255 and a 4-bit value is multiplied by 17, making red 3 into
  // 51.
  const struct {
    uint32_t format;
    std::vector<uint8_t> texel;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {aerolith::native::kDecodedR8, {7}, {7, 0, 0, 255}},
      {aerolith::native::kDecodedR8G8, {7, 9}, {7, 9, 0, 255}},
      {aerolith::native::kDecodedB5G6R5, {0x1F, 0xF8}, {255, 0, 255, 255}},        // red 31, blue 31
      {aerolith::native::kDecodedB5G5R5A1, {0xE0, 0x03}, {0, 255, 0, 0}},          // green 31, alpha bit clear
      {aerolith::native::kDecodedB4G4R4A4, {0x21, 0x43}, {51, 34, 17, 68}},        // b 1, g 2, r 3, a 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    tm::Image image;
    ASSERT_TRUE(tm::ToImage(Blocks(c.format, 1, 1, c.texel, uint32_t(c.texel.size()), 1), image));
    EXPECT_EQ(image.pixels, c.rgba);
  }
  tm::Image image;
  // Formats that ToImage does not convert. The 16 bytes are ample for one pixel, so the refusal
  // has to come from the format and not from a lack of data.
  for (uint32_t format : {4u, 12u, 14u, 17u, 20u}) {
    EXPECT_FALSE(tm::ToImage(Blocks(format, 1, 1, std::vector<uint8_t>(16), 16, 1), image)) << format;
  }
}

TEST(TextureModImage, FromImageKeepsTheLevelCountAndBoxFilters) {
  // The helper stores one level but sets mip_levels to 3, so the three levels expected below must
  // come from that count and not from the list's length.
  DecodedTexture t = Rgba(8, 8, {}, 3);
  tm::Image image = ImageOf(5, 3, {});
  // Red is ten times the pixel's index, at most 140, so each average can be traced back to its
  // source pixels.
  for (uint32_t i = 0; i < 15; ++i) image.pixels.insert(image.pixels.end(), {uint8_t(i * 10), 0, 0, 255});
  tm::FromImage(image, t);
  ASSERT_EQ(t.levels.size(), 3u);
  EXPECT_EQ(t.mip_levels, 3u);
  EXPECT_EQ(t.format, aerolith::native::kDecodedR8G8B8A8);
  // The image's 5x3 replaces the texture's 8x8, and each level halves rounding down but not below
  // 1: 5x3, 2x1, 1x1. Level 2 therefore starts after 15 + 2 pixels, at byte 68.
  EXPECT_EQ(t.levels[1].width, 2u);
  EXPECT_EQ(t.levels[1].height, 1u);
  EXPECT_EQ(t.levels[2].width, 1u);
  EXPECT_EQ(t.levels[2].offset, 15u * 4 + 2 * 4);
  // Level 1 pixel (1, 0) averages columns 2 and 3 of rows 0 and 1: (20 + 30 + 70 + 80 + 2) >> 2.
  EXPECT_EQ(t.data[t.levels[1].offset + 4], (20 + 30 + 70 + 80 + 2) >> 2);
  // With a count of one, no smaller levels are added, although a 5x3 image could have them.
  DecodedTexture one = Rgba(8, 8, {}, 1);
  tm::FromImage(image, one);
  EXPECT_EQ(one.levels.size(), 1u);
  EXPECT_EQ(one.data.size(), 15u * 4);
}

}  // namespace
}  // namespace texture_mods_test
