// The host side of the guest texture formats: which have none, which need a separate signed texture, when
// block-compressed textures are decompressed, and which load shader a key takes.
#include "graphics/d3d12/texture_formats.h"

#include <gtest/gtest.h>

#include <set>

#include "graphics/pipeline/texture/load_shaders.h"

namespace {

using namespace ziv::graphics::d3d12;

TEST(HostTextureFormats, FormatsWithoutHostFormatAndSeparateSigned) {
  const std::set<uint32_t> without = {0,  1,  9,  13, 14, 21, 33, 34, 35, 39, 40,
                                      41, 42, 43, 44, 45, 46, 47, 48, 57, 62, 63};
  const std::set<uint32_t> separate = {16, 17, 55, 56};
  for (uint32_t format = 0; format < 64; ++format) {
    const HostTextureFormat& host = GetHostTextureFormat(format);
    EXPECT_EQ(host.resource == DXGI_FORMAT_UNKNOWN, without.count(format) != 0) << format;
    EXPECT_EQ(host.unsigned_load == ziv::graphics::kTextureLoadShaderNone, without.count(format) != 0) << format;
    EXPECT_EQ(IsSignedVersionSeparateForFormat(format), separate.count(format) != 0) << format;
    // A signed view without a load shader of its own reads through the unsigned one.
    if (host.signed_view != DXGI_FORMAT_UNKNOWN && !separate.count(format)) {
      EXPECT_EQ(host.signed_load, host.unsigned_load) << format;
    }
  }
  // Swizzles of the formats without a host format, and of the remapping rows.
  struct Swizzle {
    uint32_t format, swizzle;
  } swizzles[] = {{0, 0x000}, {13, 0x248}, {14, 0x688}, {57, 0x488}, {5, 0x250}, {4, 0x488}, {2, 0x000}};
  for (const Swizzle& s : swizzles) EXPECT_EQ(GetHostTextureFormat(s.format).swizzle, s.swizzle) << s.format;
}

TEST(HostTextureFormats, DecompressionAndLoadShaderOfKeys) {
  struct Case {
    uint32_t format, width, height;
    bool unaligned_supported;
    bool decompress;
    uint32_t load;
  } cases[] = {
      {11, 31, 8, false, true, 13},   // 4:2:2 of an odd width: to 8:8:8:8
      {11, 30, 8, false, false, 12},  // even: the packed host format
      {11, 31, 8, true, true, 13},    // 2 x 1 blocks: the device's support does not count
      {18, 20, 20, false, false, 3}, {18, 18, 18, false, true, 26}, {18, 18, 18, true, false, 3},
      {49, 6, 8, false, true, 29},   {59, 8, 2, false, true, 33},   {6, 3, 3, false, false, 2},  // not block-compressed
  };
  for (const Case& c : cases) {
    bool decompress = IsDecompressionNeeded(c.format, c.width, c.height, c.unaligned_supported);
    EXPECT_EQ(decompress, c.decompress) << c.format << " " << c.width << "x" << c.height;
    EXPECT_EQ(GetTextureLoadShaderForKey(c.format, false, decompress), c.load) << c.format;
  }
  // Every load shader the table names exists, but CTX1's (format 60), whose block layout is not known here.
  for (uint32_t format = 0; format < 64; ++format) {
    const HostTextureFormat& host = GetHostTextureFormat(format);
    for (uint32_t load : {host.unsigned_load, host.signed_load, host.decompressed_load}) {
      if (load == ziv::graphics::kTextureLoadShaderNone) continue;
      EXPECT_EQ(ziv::graphics::HasTextureLoadShader(load), format != 60) << format << " load " << load;
    }
  }
  EXPECT_EQ(GetTextureLoadShaderForKey(16, false, false), 18u);
  EXPECT_EQ(GetTextureLoadShaderForKey(16, true, false), 19u);
  EXPECT_EQ(GetTextureLoadShaderForKey(56, true, false), 17u);
}

}  // namespace
