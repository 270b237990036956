// The block decoders of ToImage against libsquish's, on random blocks of a texture whose size is not a multiple
// of four. BC5 is left out: Debian's libsquish 1.15 gives no usable BC4/BC5 output; its single-channel blocks are
// the decoder that BC3's alpha uses, which is checked here.
#include <gtest/gtest.h>
#include <squish.h>

#include "texture_mods_fixture.h"

namespace texture_mods_test {
namespace {

TEST(TextureModImageSquish, RandomBlocksDecodeAsLibsquishDecodesThem) {
  const struct {
    uint32_t format;
    int flags;
    uint32_t block_bytes;
  } formats[] = {
      {aerolith::native::kDecodedBC1, squish::kDxt1, 8},
      {aerolith::native::kDecodedBC2, squish::kDxt3, 16},
      {aerolith::native::kDecodedBC3, squish::kDxt5, 16},
  };
  std::mt19937 random(11);
  constexpr uint32_t kWidth = 30, kHeight = 18, kBlocksX = 8, kBlocksY = 5;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    tm::DecodedTexture t;
    t.width = kWidth;
    t.height = kHeight;
    t.mip_levels = 1;
    t.format = f.format;
    const uint32_t pitch = kBlocksX * f.block_bytes;
    t.levels.push_back({kWidth, kHeight, pitch, kBlocksY, 0});
    t.data.resize(pitch * kBlocksY);
    for (uint8_t& b : t.data) b = uint8_t(random());
    // Both orders of the BC1 endpoints, and the two BC4 modes, appear often among random bytes.
    tm::Image image;
    ASSERT_TRUE(tm::ToImage(t, image));
    std::vector<uint8_t> expected(size_t(kWidth) * kHeight * 4);
    squish::DecompressImage(expected.data(), int(kWidth), int(kHeight), t.data.data(), f.flags);
    EXPECT_TRUE(image.pixels == expected);
  }
}

}  // namespace
}  // namespace texture_mods_test
