// The resource store and its texture uploads on Mesa's software device, under the validation layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "cvar/cvar.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "graphics/vulkan/decoded_texture_upload.h"
#include "graphics/vulkan/resource_store.h"
#include "render_test_support.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// The switch is read once per process, at the first upload of whichever test comes first: it is set before any
// test runs, as a user sets it before starting the program, so that the tests agree however they are run.
[[maybe_unused]] const bool kInPlaceUpdates = setenv("KX_NATIVE_TEXTURE_UPDATES", "1", 1) == 0;

// A 2D texture of two mips whose source rows carry 3 bytes of padding, filled with random bytes.
LinearTexture RandomTexture(uint32_t code, uint32_t size, std::mt19937& random) {
  const TextureFormatInfo info = GetTextureFormatInfo(code);
  LinearTexture t;
  t.width = t.height = size;
  t.mips = 2;
  t.format = code;
  for (uint32_t mip = 0; mip < 2; ++mip) {
    const uint32_t w = std::max(1u, size >> mip);
    const uint32_t n = (w + info.block - 1) / info.block;
    LinearSubresource s{w, w, n * info.sourceBytes + 3, n, t.data.size()};
    t.subresources.push_back(s);
    t.data.resize(t.data.size() + uint64_t(s.rowPitch) * n);
  }
  for (auto& b : t.data) b = uint8_t(random());
  return t;
}

// What the device must hold for layer 0 of `t`, mip after mip, from the source rows themselves: each row's
// blocks without the row padding; code 7's 4:4:4:4 texels (bits 8-11, 4-7, 0-3, 12-15) as 8-bit red, green,
// blue, alpha.
std::vector<uint8_t> SourceTexels(const LinearTexture& t) {
  const TextureFormatInfo info = GetTextureFormatInfo(t.format);
  std::vector<uint8_t> out;
  for (uint32_t mip = 0; mip < t.mips; ++mip) {
    const LinearSubresource& s = t.subresources[mip * t.slices];
    const uint32_t blocks = (s.width + info.block - 1) / info.block;
    for (uint32_t row = 0; row < s.rowCount; ++row) {
      const uint8_t* from = t.data.data() + s.offset + uint64_t(row) * s.rowPitch;
      if (t.format != 7) {
        out.insert(out.end(), from, from + blocks * info.sourceBytes);
        continue;
      }
      for (uint32_t x = 0; x < blocks; ++x) {
        const uint16_t v = uint16_t(from[2 * x] | (from[2 * x + 1] << 8));
        for (int shift : {8, 4, 0, 12}) out.push_back(uint8_t(((v >> shift) & 15) * 17));
      }
    }
  }
  return out;
}

class ResourceStoreTest : public VulkanDeviceTest {
 protected:
  std::vector<uint8_t> ReadTexture(ResourceStore& store, const TextureResource& texture, uint32_t blockBytes, uint32_t block,
                                   uint64_t serial) {
    return testing::ReadSampledTexture(*device, store, texture, blockBytes, block, serial);
  }
};

TEST_F(ResourceStoreTest, EveryTextureCodeUploadsAndReadsBackByteEqual) {
  ResourceStore store(ctx());
  std::mt19937 random(17);
  uint64_t serial = 0;
  for (uint32_t code = 1; code <= 20; ++code) {
    SCOPED_TRACE(code);
    const LinearTexture texture = RandomTexture(code, 8, random);
    Error error;
    ++serial;
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
      ASSERT_TRUE(store.UploadTexture(100 + code, texture, 1, error)) << error.message;
    });
    store.Retire(serial);
    const TextureFormatInfo info = GetTextureFormatInfo(code);
    const auto* uploaded = store.FindTexture(100 + code);
    ASSERT_NE(uploaded, nullptr);
    const auto bytes = ReadTexture(store, **uploaded, info.destinationBytes, info.block, ++serial);
    EXPECT_TRUE(bytes == SourceTexels(texture));
  }
  EXPECT_EQ(store.textureStatistics().uploads, 20u);
}

// A decoded texture whose key has a file in the replacement folder reaches the device as the file's pixels in
// 8-bit RGBA with the game's level count; one without keeps its own format and bytes.
TEST_F(ResourceStoreTest, DecodedTexturesUploadWithTheirReplacements) {
  namespace tm = aerolith::texture_mods;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("decoded_upload_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", folder.string()));
  auto decoded = [](uint8_t seed) {
    native::DecodedTexture t;
    t.width = t.height = 4;
    t.mip_levels = 2;
    t.format = native::kDecodedB5G6R5;
    t.levels = {{4, 4, 8, 4, 0}, {2, 2, 4, 2, 32}};
    t.data.resize(40);
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] = uint8_t(seed + i * 7);
    return t;
  };
  const native::DecodedTexture replaced = decoded(1), kept = decoded(2);
  tm::Image file;
  file.width = file.height = 4;
  for (int i = 0; i < 16; ++i) file.pixels.insert(file.pixels.end(), {uint8_t(i * 16), 200, uint8_t(255 - i), 255});
  ASSERT_TRUE(tm::WritePng(folder / (tm::KeyText(tm::TextureModsKey(replaced)) + ".png"), file));

  ResourceStore store(ctx());
  uint64_t serial = 0;
  for (const auto& [id, source] : {std::pair{1ull, &replaced}, std::pair{2ull, &kept}}) {
    native::DecodedTexture t = *source;
    Error error;
    ++serial;
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
      ASSERT_TRUE(UploadDecodedTexture(store, id, t, 1, error)) << error.message;
    });
    store.Retire(serial);
  }
  const TextureFormatInfo rgba = GetTextureFormatInfo(3), rgb565 = GetTextureFormatInfo(5);
  const auto* uploaded = store.FindTexture(1);
  ASSERT_NE(uploaded, nullptr);
  EXPECT_EQ((*uploaded)->mips, 2u);
  const auto bytes = ReadTexture(store, **uploaded, rgba.destinationBytes, rgba.block, ++serial);
  ASSERT_EQ(bytes.size(), 16u * 4 + 4 * 4);
  EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64) == file.pixels);
  const auto* own = store.FindTexture(2);
  ASSERT_NE(own, nullptr);
  const auto own_bytes = ReadTexture(store, **own, rgb565.destinationBytes, rgb565.block, ++serial);
  EXPECT_TRUE(own_bytes == kept.data);
  std::filesystem::remove_all(folder);
}

TEST_F(ResourceStoreTest, BufferVersionsArenasAndPools) {
  ResourceStore store(ctx());
  Error error;
  const std::vector<uint8_t> bytes(64, 7);
  VkCommandBuffer cmd = device->Begin();
  ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(store.UploadBuffer(5, bytes, 2, error)) << error.message;
  const uint64_t staged = store.stagingBytes();
  ASSERT_TRUE(store.UploadBuffer(5, bytes, 2, error));
  EXPECT_EQ(store.stagingBytes(), staged);  // same version: copied once
  EXPECT_FALSE(store.UploadBuffer(5, bytes, 1, error));
  EXPECT_EQ(error.message, "Stale buffer version");
  EXPECT_EQ((*store.FindBuffer(5))->version, 2u);

  BufferSlice big, small, next;
  ASSERT_TRUE(store.MapTransient(9ull << 20, big, error)) << error.message;
  EXPECT_EQ(big.chunk->size, 9ull << 20);  // a one-off overflow buffer of exactly that size
  ASSERT_TRUE(store.MapTransient(256, small, error));
  EXPECT_NE(small.chunk, big.chunk);  // it is full; small requests go to an 8 MiB chunk
  EXPECT_EQ(small.chunk->size, 8ull << 20);
  ASSERT_TRUE(store.MapTransient(256, next, error));
  EXPECT_EQ(next.chunk, small.chunk);
  EXPECT_EQ(next.offset % ctx().properties.limits.minStorageBufferOffsetAlignment, 0u);
  EXPECT_FALSE(store.MapTransient(0, small, error));
  EXPECT_EQ(error.message, "Invalid storage buffer range");

  ASSERT_TRUE(store.UploadConstants(9, bytes, 1, error));
  auto first = *store.FindBuffer(9);
  ASSERT_TRUE(store.UploadConstants(10, bytes, 1, error));
  EXPECT_NE(*store.FindBuffer(10), first);  // one submission never gets one pooled buffer twice
  for (uint64_t size : {0ull, 0x10000001ull}) {
    EXPECT_FALSE(store.CreateReadbackBuffer(size, error));
    EXPECT_EQ(error.message, "Image readback size exceeds limit");
  }
  EXPECT_FALSE(store.BindTexture(77, error));
  EXPECT_EQ(error.message, "Texture has no upload or resolve");
  device->SubmitAndWait();

  store.Retire(1);
  EXPECT_FALSE(store.BeginSubmission(cmd, 1, error));
  EXPECT_EQ(error.message, "Missing command buffer or invalid submission serial");
  EXPECT_FALSE(store.UploadBuffer(6, bytes, 1, error));
  EXPECT_EQ(error.message, "No recording submission");
}

TEST_F(ResourceStoreTest, ArenaChunksAreReusedOnlyAfterTheirSubmissionRetires) {
  ResourceStore store(ctx());
  Error error;
  VkCommandBuffer cmd = device->Begin();
  BufferSlice a, b, c;
  ASSERT_TRUE(store.BeginSubmission(cmd, 5, error));
  ASSERT_TRUE(store.MapTransient(1024, a, error));
  const VkBuffer chunk5 = a.chunk->buffer;
  a = {};
  ASSERT_TRUE(store.BeginSubmission(cmd, 6, error));
  ASSERT_TRUE(store.MapTransient(1024, b, error));
  EXPECT_NE(b.chunk->buffer, chunk5);
  b = {};
  device->SubmitAndWait();
  store.Retire(5);
  ASSERT_TRUE(store.BeginSubmission(cmd, 7, error));
  ASSERT_TRUE(store.MapTransient(1024, c, error));
  EXPECT_EQ(c.chunk->buffer, chunk5);
  c = {};
  store.Retire(7);
}

TEST_F(ResourceStoreTest, DummiesAliasesAndResolveTextures) {
  ImageTracker tracker(ctx().dispatch);  // outlives the store, whose resolve textures it tracks
  ResourceStore store(ctx());
  Error error;
  std::mt19937 random(3);
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
    ASSERT_TRUE(store.EnsureDummyResources(error)) << error.message;
    EXPECT_EQ((*store.FindTexture(uint64_t(-3)))->viewType, VK_IMAGE_VIEW_TYPE_CUBE);
    EXPECT_EQ((*store.FindTexture(uint64_t(-2)))->viewType, VK_IMAGE_VIEW_TYPE_3D);
    ASSERT_TRUE(store.EnsureDummyResources(error));
    ASSERT_TRUE(store.UploadTexture(1, RandomTexture(3, 4, random), 4, error));
    ASSERT_TRUE(store.AliasUploadedTexture(2, *store.FindTexture(1), error)) << error.message;
    EXPECT_EQ(*store.FindTexture(2), *store.FindTexture(1));
    ASSERT_TRUE(store.UploadTexture(3, RandomTexture(3, 4, random), 9, error));
    EXPECT_FALSE(store.AliasUploadedTexture(3, *store.FindTexture(1), error));
    EXPECT_EQ(error.message, "Stale texture version");

    auto resolve = store.AcquireResolveTexture(50, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 1}, 1, 1, false, tracker, error);
    ASSERT_TRUE(resolve) << error.message;
    EXPECT_EQ(store.AcquireResolveTexture(50, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 1}, 1, 1, false, tracker, error), resolve);
    auto other = store.AcquireResolveTexture(50, VK_FORMAT_R16G16B16A16_SFLOAT, {8, 8, 1}, 1, 1, false, tracker, error);
    ASSERT_TRUE(other);
    EXPECT_NE(other, resolve);
    EXPECT_EQ(*store.FindTexture(50), other);
    EXPECT_FALSE(store.AliasUploadedTexture(4, other, error));
    EXPECT_EQ(error.message, "Expected an immutable upload in this context");
    EXPECT_TRUE(store.GetResolvedView(51, other, {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                                  VK_COMPONENT_SWIZZLE_ONE}, error)) << error.message;
    EXPECT_EQ((*store.FindTexture(51))->image, other->image);
    EXPECT_FALSE(store.AcquireResolveTexture(52, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 2}, 1, 1, false, tracker, error));
    EXPECT_EQ(error.message, "Invalid dimensions/view: 8x8x2, mips=1, layers=1, cube=0, format=37, id=52");
  });
  store.Retire(1);
}

TEST_F(ResourceStoreTest, InPlaceUpdatesCopyOnlyChangedRegions) {
  ResourceStore store(ctx());
  Error error;
  std::mt19937 random(5);
  LinearTexture texture = RandomTexture(3, 8, random);
  std::vector<VkImage> images;
  for (uint64_t version = 1; version <= 3; ++version) {
    if (version == 3) texture.data[0] ^= 0xFF;  // only mip 0 changes
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store.BeginSubmission(cmd, version, error));
      ASSERT_TRUE(store.UploadTexture(1, texture, version, error)) << error.message;
    });
    store.Retire(version);
    images.push_back((*store.FindTexture(1))->image);
  }
  EXPECT_EQ(store.textureStatistics().inPlaceUpdates, 1u);
  EXPECT_EQ(store.textureStatistics().unchangedRegions, 1u);
  EXPECT_EQ(images[2], images[1]);  // version 3 went in place
  EXPECT_TRUE(ReadTexture(store, **store.FindTexture(1), 4, 1, 4) == SourceTexels(texture));
}

TEST(TextureUploadPlan, ShapesAndRefusals) {
  Error error;
  TextureUploadPlan plan;
  LinearTexture bc1;
  bc1.width = bc1.height = 256;
  bc1.mips = 9;
  bc1.format = 8;
  for (uint32_t mip = 0; mip < 9; ++mip) {
    const uint32_t w = std::max(1u, 256u >> mip), n = (w + 3) / 4;
    bc1.subresources.push_back({w, w, n * 8, n, bc1.data.size()});
    bc1.data.resize(bc1.data.size() + n * 8 * n);
  }
  ASSERT_TRUE(BuildTextureUploadPlan(bc1, 16, plan, error)) << error.message;
  ASSERT_EQ(plan.regions.size(), 9u);
  EXPECT_EQ(plan.regions[8].imageExtent.width, 1u);
  EXPECT_EQ(plan.staging.size() - plan.regions[8].bufferOffset, 8u);

  LinearTexture code7;
  code7.width = code7.height = 1;
  code7.format = 7;
  code7.subresources = {{1, 1, 2, 1, 0}};
  code7.data = {0x0F, 0xF0};
  ASSERT_TRUE(BuildTextureUploadPlan(code7, 1, plan, error));
  EXPECT_EQ(plan.staging, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));

  struct Case {
    const char* name;
    LinearTexture texture;
    const char* message;
  };
  LinearTexture cube = code7;
  cube.dimension = 3;
  cube.slices = 6;
  cube.height = 2;
  LinearTexture volume = code7;
  volume.dimension = 2;
  volume.mips = 2;
  LinearTexture pitch = code7;
  pitch.subresources[0].rowPitch = 1;
  LinearTexture truncated = code7;
  truncated.data.pop_back();
  LinearTexture missing = code7;
  missing.subresources.clear();
  LinearTexture format = code7;
  format.format = 21;
  LinearTexture swizzle = code7;
  swizzle.swizzle[2] = 6;
  for (const Case& c : {Case{"cube", cube, "Invalid cube or unsupported volume mip layout"},
                        Case{"volume", volume, "Invalid cube or unsupported volume mip layout"},
                        Case{"pitch", pitch, "Texture subresource is truncated or has invalid row pitch"},
                        Case{"truncated", truncated, "Texture subresource is truncated or has invalid row pitch"},
                        Case{"missing", missing, "Missing texture subresources"},
                        Case{"format", format, "Invalid texture dimensions, format or alignment"},
                        Case{"swizzle", swizzle, "Invalid component swizzle"}}) {
    EXPECT_FALSE(BuildTextureUploadPlan(c.texture, 1, plan, error)) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
