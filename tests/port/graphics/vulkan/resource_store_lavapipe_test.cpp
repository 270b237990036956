// The resource store and its texture uploads on Mesa's software device, under the validation layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "cvar/cvar.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "graphics/vulkan/decoded_texture_upload.h"
#include "graphics/vulkan/resource_store.h"
#include "render_test_support.h"
#include "spirv_tools.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// The switch is read once per process, at the first upload of whichever test comes first: it is set before any
// test runs, as a user sets it before starting the program, so that the tests agree however they are run.
[[maybe_unused]] const bool kInPlaceUpdates = setenv("KX_NATIVE_TEXTURE_UPDATES", "1", 1) == 0;

// A texture (2D of two mips by default; a cube of two mips or a volume of one mip with `slices` slices) whose
// source rows carry 3 bytes of padding, filled with random bytes.
LinearTexture RandomTexture(uint32_t code, uint32_t size, std::mt19937& random, uint32_t dimension = 1, uint32_t slices = 1) {
  const TextureFormatInfo info = GetTextureFormatInfo(code);
  LinearTexture t;
  t.width = t.height = size;
  t.dimension = dimension;
  t.slices = slices;
  // A volume gets one mip because the upload plan refuses volumes with more.
  t.mips = dimension == 2 ? 1 : 2;
  t.format = code;
  // Slices run inside mips, the order in which `SourceTexels` walks the subresources and the
  // device copy is read back.
  for (uint32_t mip = 0; mip < t.mips; ++mip) {
    for (uint32_t slice = 0; slice < slices; ++slice) {
      const uint32_t w = std::max(1u, size >> mip);
      // Rows are counted in blocks, rounded up: a 2-texel mip of a format with 4 x 4 blocks still
      // has one row of one block.
      const uint32_t n = (w + info.block - 1) / info.block;
      // The offset is the data size before this subresource is added. For code 8 at size 8, mip 0
      // has 2 rows of 2 * 8 + 3 = 19 bytes, so mip 1 starts at the odd offset 38.
      LinearSubresource s{w, w, n * info.sourceBytes + 3, n, t.data.size()};
      t.subresources.push_back(s);
      t.data.resize(t.data.size() + uint64_t(s.rowPitch) * n);
    }
  }
  // The padding bytes are random too, so an upload that copied them along would show in the
  // comparison.
  for (auto& b : t.data) b = uint8_t(random());
  return t;
}

// What the device must hold for `t`, mip after mip and in each mip slice after slice (cube faces, volume depth),
// from the source rows themselves: each row's blocks without the row padding; code 7's 4:4:4:4 texels (bits 8-11,
// 4-7, 0-3, 12-15) as 8-bit red, green, blue, alpha.
std::vector<uint8_t> SourceTexels(const LinearTexture& t) {
  const TextureFormatInfo info = GetTextureFormatInfo(t.format);
  std::vector<uint8_t> out;
  for (uint32_t index = 0; index < t.mips * t.slices; ++index) {
    const LinearSubresource& s = t.subresources[index];
    const uint32_t blocks = (s.width + info.block - 1) / info.block;
    for (uint32_t row = 0; row < s.rowCount; ++row) {
      const uint8_t* from = t.data.data() + s.offset + uint64_t(row) * s.rowPitch;
      // For the other codes the source bytes themselves are the expected result, as the upload
      // does not convert them.
      if (t.format != 7) {
        out.insert(out.end(), from, from + blocks * info.sourceBytes);
        continue;
      }
      for (uint32_t x = 0; x < blocks; ++x) {
        // The two bytes are joined low byte first, whatever the byte order of the host.
        const uint16_t v = uint16_t(from[2 * x] | (from[2 * x + 1] << 8));
        // Multiplying by 17 spreads 4 bits over 8, so 0 stays 0, 8 becomes 136 and 15 becomes 255.
        // The shifts are listed in output order: red, green, blue, alpha.
        for (int shift : {8, 4, 0, 12}) out.push_back(uint8_t(((v >> shift) & 15) * 17));
      }
    }
  }
  return out;
}

// Adds a reader that uses the fixture's device. Each read is a submission of its own, which is why
// the tests give it the next serial.
class ResourceStoreTest : public VulkanDeviceTest {
 protected:
  std::vector<uint8_t> ReadTexture(ResourceStore& store, const TextureResource& texture, uint32_t blockBytes, uint32_t block,
                                   uint64_t serial) {
    return testing::ReadSampledTexture(*device, store, texture, blockBytes, block, serial);
  }
};

// Uploads an 8 x 8 texture of two mips for each format code from 1 to 20 and compares the device's
// bytes with the source rows. The fixed seed makes the contents the same in every run.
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
      // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the lookup
      // after it is checked for null before use.
      ASSERT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
      ASSERT_TRUE(store.UploadTexture(100 + code, texture, 1, error)) << error.message;
    });
    store.Retire(serial);
    const TextureFormatInfo info = GetTextureFormatInfo(code);
    const auto* uploaded = store.FindTexture(100 + code);
    ASSERT_NE(uploaded, nullptr);
    // Uploads take the odd serials and reads the even ones: code 1 uses 1 and 2, code 20 uses 39
    // and 40.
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
  // Two bytes per texel: level 0 is 4 rows of 8 bytes at offset 0 and level 1 is 2 rows of 4 bytes
  // at offset 32, together 40 bytes. The seed shifts every byte, so the two textures differ
  // throughout.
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
  // The file is named after the key of `replaced` alone, so `kept` has no replacement in the
  // folder.
  ASSERT_TRUE(tm::WritePng(folder / (tm::KeyText(tm::TextureModsKey(replaced)) + ".png"), file));

  ResourceStore store(ctx());
  uint64_t serial = 0;
  for (const auto& [id, source] : {std::pair{1ull, &replaced}, std::pair{2ull, &kept}}) {
    // The upload gets a copy, so `kept` still holds the original bytes for the last comparison.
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
  // Level 0 has 16 texels and level 1 has 4, at 4 bytes each. The file supplies only the 4 x 4
  // level, so the comparison below stops after its 64 bytes.
  ASSERT_EQ(bytes.size(), 16u * 4 + 4 * 4);
  EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64) == file.pixels);
  const auto* own = store.FindTexture(2);
  ASSERT_NE(own, nullptr);
  const auto own_bytes = ReadTexture(store, **own, rgb565.destinationBytes, rgb565.block, ++serial);
  // These levels have no row padding, so the tightly packed readback can be compared with the
  // source data directly.
  EXPECT_TRUE(own_bytes == kept.data);
  std::filesystem::remove_all(folder);
}

// Covers the bookkeeping of buffers within one submission: versions per id, the chunks behind
// transient slices, the pool behind constants, and the refusals with their messages.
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
  // Version 1 is older than the stored 2 and is refused; the stored buffer stays as it was, as the
  // version check below shows.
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
  // The slice is bound as a storage buffer at this offset, which Vulkan requires to be a multiple
  // of the device's alignment.
  EXPECT_EQ(next.offset % ctx().properties.limits.minStorageBufferOffsetAlignment, 0u);
  EXPECT_FALSE(store.MapTransient(0, small, error));
  EXPECT_EQ(error.message, "Invalid storage buffer range");

  ASSERT_TRUE(store.UploadConstants(9, bytes, 1, error));
  auto first = *store.FindBuffer(9);
  ASSERT_TRUE(store.UploadConstants(10, bytes, 1, error));
  EXPECT_NE(*store.FindBuffer(10), first);  // one submission never gets one pooled buffer twice
  // Zero and one byte more than 256 MiB are both refused.
  for (uint64_t size : {0ull, 0x10000001ull}) {
    EXPECT_FALSE(store.CreateReadbackBuffer(size, error));
    EXPECT_EQ(error.message, "Image readback size exceeds limit");
  }
  EXPECT_FALSE(store.BindTexture(77, error));
  EXPECT_EQ(error.message, "Texture has no upload or resolve");
  device->SubmitAndWait();

  // Retiring serial 1 ends the submission: the serial cannot be begun again, and an upload has no
  // submission to record into.
  store.Retire(1);
  EXPECT_FALSE(store.BeginSubmission(cmd, 1, error));
  EXPECT_EQ(error.message, "Missing command buffer or invalid submission serial");
  EXPECT_FALSE(store.UploadBuffer(6, bytes, 1, error));
  EXPECT_EQ(error.message, "No recording submission");
}

// Compares Vulkan handles instead of slices, because a slice held by the test would itself keep
// its chunk in use.
TEST_F(ResourceStoreTest, ArenaChunksAreReusedOnlyAfterTheirSubmissionRetires) {
  ResourceStore store(ctx());
  Error error;
  VkCommandBuffer cmd = device->Begin();
  BufferSlice a, b, c;
  ASSERT_TRUE(store.BeginSubmission(cmd, 5, error));
  ASSERT_TRUE(store.MapTransient(1024, a, error));
  const VkBuffer chunk5 = a.chunk->buffer;
  // Drops the test's own reference, so that only the store's hold for submission 5 decides whether
  // the chunk is free.
  a = {};
  ASSERT_TRUE(store.BeginSubmission(cmd, 6, error));
  ASSERT_TRUE(store.MapTransient(1024, b, error));
  // Submission 5 has not retired, so its chunk may still be read by the device and submission 6
  // needs another one.
  EXPECT_NE(b.chunk->buffer, chunk5);
  b = {};
  device->SubmitAndWait();
  // Only submission 5 is retired. The chunk of submission 6 stays taken, so submission 7 can only
  // be given the first one.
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
    // The dummies are registered under ids at the top of the 64-bit range, so ordinary texture ids
    // must stay clear of them.
    EXPECT_EQ((*store.FindTexture(uint64_t(-3)))->viewType, VK_IMAGE_VIEW_TYPE_CUBE);
    EXPECT_EQ((*store.FindTexture(uint64_t(-2)))->viewType, VK_IMAGE_VIEW_TYPE_3D);
    // A second call must succeed as well, since the dummies already exist.
    ASSERT_TRUE(store.EnsureDummyResources(error));
    ASSERT_TRUE(store.UploadTexture(1, RandomTexture(3, 4, random), 4, error));
    ASSERT_TRUE(store.AliasUploadedTexture(2, *store.FindTexture(1), error)) << error.message;
    // An alias shares the resource object itself; nothing is copied.
    EXPECT_EQ(*store.FindTexture(2), *store.FindTexture(1));
    ASSERT_TRUE(store.UploadTexture(3, RandomTexture(3, 4, random), 9, error));
    // Id 3 holds version 9 and the aliased upload has version 4, so the alias would take the id
    // back to an older version.
    EXPECT_FALSE(store.AliasUploadedTexture(3, *store.FindTexture(1), error));
    EXPECT_EQ(error.message, "Stale texture version");

    auto resolve = store.AcquireResolveTexture(50, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 1}, 1, 1, false, tracker, error);
    ASSERT_TRUE(resolve) << error.message;
    // The same id with the same description returns the same object. Another format below makes a
    // new one, which then takes over the id, while `resolve` keeps the earlier one alive.
    EXPECT_EQ(store.AcquireResolveTexture(50, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 1}, 1, 1, false, tracker, error), resolve);
    auto other = store.AcquireResolveTexture(50, VK_FORMAT_R16G16B16A16_SFLOAT, {8, 8, 1}, 1, 1, false, tracker, error);
    ASSERT_TRUE(other);
    EXPECT_NE(other, resolve);
    EXPECT_EQ(*store.FindTexture(50), other);
    // A resolve target can be written again after its creation, so it does not qualify for an
    // alias, which needs an upload.
    EXPECT_FALSE(store.AliasUploadedTexture(4, other, error));
    EXPECT_EQ(error.message, "Expected an immutable upload in this context");
    // A view with another swizzle is registered under an id of its own but uses the image of the
    // resolve texture.
    EXPECT_TRUE(store.GetResolvedView(51, other, {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                                  VK_COMPONENT_SWIZZLE_ONE}, error)) << error.message;
    EXPECT_EQ((*store.FindTexture(51))->image, other->image);
    EXPECT_FALSE(store.AcquireResolveTexture(52, VK_FORMAT_R8G8B8A8_UNORM, {8, 8, 2}, 1, 1, false, tracker, error));
    // The 37 in the message is the numeric value of `VK_FORMAT_R8G8B8A8_UNORM`; the depth of 2 is
    // what makes the request invalid.
    EXPECT_EQ(error.message, "Invalid dimensions/view: 8x8x2, mips=1, layers=1, cube=0, format=37, id=52");
  });
  store.Retire(1);
}

// Uploads one texture as three versions: the first creates it, the second repeats its bytes and
// the third changes one byte. Only the third may count as an in-place update. This depends on the
// environment switch set at the top of the file.
TEST_F(ResourceStoreTest, InPlaceUpdatesCopyOnlyChangedRegions) {
  ResourceStore store(ctx());
  Error error;
  std::mt19937 random(5);
  LinearTexture texture = RandomTexture(3, 8, random);
  std::vector<VkImage> images;
  for (uint64_t version = 1; version <= 3; ++version) {
    // Inverting the bits changes the byte whatever its random value was. Byte 0 belongs to the
    // first texel of mip 0, not to row padding.
    if (version == 3) texture.data[0] ^= 0xFF;  // only mip 0 changes
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store.BeginSubmission(cmd, version, error));
      ASSERT_TRUE(store.UploadTexture(1, texture, version, error)) << error.message;
    });
    store.Retire(version);
    images.push_back((*store.FindTexture(1))->image);
  }
  EXPECT_EQ(store.textureStatistics().inPlaceUpdates, 1u);
  // The texture has two regions, one per mip; version 3 copies mip 0 and skips mip 1.
  EXPECT_EQ(store.textureStatistics().unchangedRegions, 1u);
  EXPECT_EQ(images[2], images[1]);  // version 3 went in place
  EXPECT_TRUE(ReadTexture(store, **store.FindTexture(1), 4, 1, 4) == SourceTexels(texture));
}

// Erasing an id ends only the store's registration: binds of the id fail, a submission that holds the resource keeps
// it until it retires, and the id takes any version afterwards.
TEST_F(ResourceStoreTest, AnErasedIdIsForgottenWhileItsHoldersKeepTheResource) {
  ResourceStore store(ctx());
  std::mt19937 random(7);
  Error error;
  // Weak pointers watch the resources without keeping them alive, so they expire as soon as the
  // last real holder lets go.
  std::weak_ptr<TextureResource> texture;
  std::weak_ptr<BufferResource> buffer;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
    ASSERT_TRUE(store.UploadTexture(1, RandomTexture(3, 4, random), 5, error)) << error.message;
    ASSERT_TRUE(store.UploadBuffer(2, std::vector<uint8_t>(32, 3), 5, error)) << error.message;
    texture = *store.FindTexture(1);
    buffer = *store.FindBuffer(2);
    store.EraseTexture(1);
    store.EraseBuffer(2);
    EXPECT_EQ(store.FindTexture(1), nullptr);
    EXPECT_EQ(store.FindBuffer(2), nullptr);
    EXPECT_FALSE(store.BindTexture(1, error));
    EXPECT_EQ(error.message, "Texture has no upload or resolve");
    EXPECT_FALSE(store.BindBuffer(2, error));
    EXPECT_EQ(error.message, "Buffer has no captured upload");
  });
  // The device has finished by now, but the store releases what a submission holds only when it is
  // told through `Retire`.
  EXPECT_FALSE(texture.expired() || buffer.expired());  // submission 1 still holds them
  store.Retire(1);
  EXPECT_TRUE(texture.expired() && buffer.expired());
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(store.BeginSubmission(cmd, 2, error));
    // Version 1 is lower than the erased version 5 and would be refused as stale if the id still
    // had its old entry.
    EXPECT_TRUE(store.UploadTexture(1, RandomTexture(3, 4, random), 1, error)) << error.message;  // no stale version left
  });
  store.Retire(2);
}

// Cube faces and volume slices land where the source puts them: each face's and each depth slice's rows.
TEST_F(ResourceStoreTest, CubeFacesAndVolumeSlicesReadBackAsTheirSourceRows) {
  // Each case names a format code, a dimension (3 for a cube, 2 for a volume) and a slice count.
  // Cubes get two mips and volumes one.
  ResourceStore store(ctx());
  std::mt19937 random(29);
  uint64_t serial = 0, id = 0;
  struct Case {
    uint32_t code, dimension, slices;
  };
  for (const Case& c : {Case{3, 3, 6}, Case{8, 3, 6}, Case{7, 3, 6}, Case{3, 2, 4}, Case{7, 2, 3}, Case{17, 2, 5}}) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << (c.dimension == 3 ? " cube" : " volume"));
    const LinearTexture texture = RandomTexture(c.code, 8, random, c.dimension, c.slices);
    Error error;
    ++serial, ++id;
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
      ASSERT_TRUE(store.UploadTexture(id, texture, 1, error)) << error.message;
    });
    store.Retire(serial);
    const auto* uploaded = store.FindTexture(id);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ((*uploaded)->viewType, c.dimension == 3 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_3D);
    // A cube keeps its slices as 6 layers of depth 1 and a volume as one layer with that depth, so
    // the product is the slice count in both cases.
    EXPECT_EQ((*uploaded)->layers * (*uploaded)->depth, c.slices);
    const TextureFormatInfo info = GetTextureFormatInfo(c.code);
    EXPECT_TRUE(ReadTexture(store, **uploaded, info.destinationBytes, info.block, ++serial) == SourceTexels(texture));
  }
}

// Buffers copied into device-local memory, read back through a compute shader the way the resolves read their
// sources: each buffer's bytes go into a resolve scratch buffer, which is copied into a readback buffer.
class BufferReader {
 public:
  // Creates the objects in the order of their dependence: the pipeline needs the shader module and
  // the pipeline layout, which in turn needs the set layout. `context` is kept by reference and
  // must outlive the reader.
  explicit BufferReader(Context& context) : context_(context) {
    const auto& d = context.dispatch;
    std::string log;
    const auto path = testing::TestFolder("copy_compute") / "copy.spv";
    // A group handles 16 values of 4 bytes, hence the 64-byte unit in which `Record` dispatches.
    const auto words = testing::CompileHlsl(
        "[[vk::binding(0, 0)]] StructuredBuffer<uint> source;\n"
        "[[vk::binding(1, 0)]] RWStructuredBuffer<uint> destination;\n"
        "[numthreads(16, 1, 1)] void CSMain(uint3 id : SV_DispatchThreadID) { destination[id.x] = source[id.x]; }\n",
        "comp", "CSMain", "vulkan1.1", path, log);
    std::filesystem::remove_all(path.parent_path());
    EXPECT_FALSE(words.empty()) << log;
    VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module.codeSize = words.size() * 4;
    module.pCode = words.data();
    d.vkCreateShaderModule(context.device, &module, nullptr, &module_);
    // Binding numbers and type have to match the two buffers declared in the HLSL above.
    VkDescriptorSetLayoutBinding bindings[2] = {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                                                {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setLayout.bindingCount = 2;
    setLayout.pBindings = bindings;
    d.vkCreateDescriptorSetLayout(context.device, &setLayout, nullptr, &setLayout_);
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &setLayout_;
    d.vkCreatePipelineLayout(context.device, &layout, nullptr, &layout_);
    VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module_, "CSMain"};
    pipeline.layout = layout_;
    d.vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &pipeline, nullptr, &pipeline_);
    // 32 sets with two buffers each use up the 64 descriptors. Sets are not returned one by one,
    // so a reader can record at most 32 buffers in its lifetime.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 32;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    d.vkCreateDescriptorPool(context.device, &pool, nullptr, &pool_);
  }
  // Destroying the pool frees its sets as well, so every submission that uses them must have
  // finished by then.
  ~BufferReader() {
    const auto& d = context_.dispatch;
    d.vkDestroyDescriptorPool(context_.device, pool_, nullptr);
    d.vkDestroyPipeline(context_.device, pipeline_, nullptr);
    d.vkDestroyPipelineLayout(context_.device, layout_, nullptr);
    d.vkDestroyDescriptorSetLayout(context_.device, setLayout_, nullptr);
    d.vkDestroyShaderModule(context_.device, module_, nullptr);
  }
  // Records the copies of `buffers` (each a multiple of 64 bytes, at most 256) into one scratch buffer and from it
  // into a readback buffer of the store; ReadBack of the result gives buffer k's bytes at 256 k.
  std::shared_ptr<BufferResource> Record(ResourceStore& store, VkCommandBuffer cmd,
                                         const std::vector<std::shared_ptr<BufferResource>>& buffers, Error& error) {
    // `cmd` must be recording outside a render pass. The sources must not be null, and their
    // contents must already be visible to compute shaders, since no barrier is recorded in front
    // of the dispatches.
    const auto& d = context_.dispatch;
    const uint64_t size = 256 * buffers.size();
    auto scratch = store.GetResolveScratch(size, error);
    auto readback = store.CreateReadbackBuffer(size, error);
    // Returns before any command is recorded; `error` then tells which buffer could not be had.
    if (!scratch || !readback) return nullptr;
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
    for (size_t k = 0; k < buffers.size(); ++k) {
      // Every buffer gets a fresh set, because rewriting a set that an earlier dispatch in this
      // command buffer uses would invalidate the command buffer.
      VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      alloc.descriptorPool = pool_;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &setLayout_;
      VkDescriptorSet set;
      EXPECT_EQ(d.vkAllocateDescriptorSets(context_.device, &alloc, &set), VK_SUCCESS);
      // Each source has a 256-byte slot in the scratch buffer. Vulkan caps the required storage
      // buffer alignment at 256, so these offsets are valid on any device. The shader counts from
      // 0 in each slot, as the descriptor carries the offset.
      VkDescriptorBufferInfo infos[2] = {{buffers[k]->buffer, buffers[k]->offset, buffers[k]->size},
                                         {scratch->buffer, 256 * k, buffers[k]->size}};
      VkWriteDescriptorSet writes[2] = {};
      for (uint32_t b = 0; b < 2; ++b) {
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = set;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[b].pBufferInfo = &infos[b];
      }
      d.vkUpdateDescriptorSets(context_.device, 2, writes, 0, nullptr);
      d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
      // 128 bytes take 2 groups, or 32 values. The division rounds down, so the tail of a size
      // that is not a multiple of 64 would be left out. The slots do not overlap, so the
      // dispatches need no barrier between them.
      d.vkCmdDispatch(cmd, uint32_t(buffers[k]->size / 64), 1, 1);
    }
    // The copy below reads what the dispatches write, so it has to wait for them and see their
    // writes.
    VkMemoryBarrier written{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    written.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    written.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &written, 0, nullptr, 0,
                           nullptr);
    // Slots are copied whole; what lies behind a shorter buffer's bytes is not meaningful, and
    // callers compare only the size they uploaded.
    VkBufferCopy copy{0, 0, size};
    d.vkCmdCopyBuffer(cmd, scratch->buffer, readback->buffer, 1, &copy);
    // Makes the copied bytes visible to the CPU for the `ReadBack` that follows the submission.
    VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0, nullptr);
    return readback;
  }

 private:
  Context& context_;
  VkShaderModule module_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// The renderer's split submissions: uploads recorded on an upload command buffer, closed by FlushUploadBarriers,
// and read by the frame's command buffer submitted after it. Buffers, pooled buffers and textures (whose layout
// change waits in the queue of barriers) are readable there; a pooled buffer is taken again once nothing holds it.
TEST_F(ResourceStoreTest, UploadsOnTheUploadCommandBufferAreReadByTheFrameAfterTheirBarrier) {
  const auto& d = ctx().dispatch;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The same two command buffers are begun again for each submission, which resets them
  // implicitly; Vulkan allows that only for a pool with this flag.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = ctx().graphicsFamily;
  VkCommandPool pool;
  ASSERT_EQ(d.vkCreateCommandPool(ctx().device, &poolInfo, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.commandBufferCount = 2;
  VkCommandBuffer buffers[2];  // upload, frame
  ASSERT_EQ(d.vkAllocateCommandBuffers(ctx().device, &alloc, buffers), VK_SUCCESS);
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  ASSERT_EQ(d.vkCreateFence(ctx().device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
  {
    // The inner scope destroys the reader and the store before the fence and the command pool are
    // destroyed at the end.
    BufferReader reader(ctx());
    ResourceStore store(ctx());
    std::mt19937 random(41);
    auto randomBytes = [&](size_t n) {
      std::vector<uint8_t> bytes(n);
      for (auto& b : bytes) b = uint8_t(random());
      return bytes;
    };
    const LinearTexture cube = RandomTexture(3, 4, random, 3, 6), flat = RandomTexture(8, 8, random);
    // One submission of both command buffers: the uploads (and `uploads`' own calls), then the frame's reads. With
    // `oneBuffer` the frame's command buffer is the upload one too, so that the layer, which checks hazards within
    // a command buffer, sees the uploads' writes and the reads on either side of the barrier.
    auto submit = [&](uint64_t serial, const std::function<void()>& uploads, const std::vector<uint64_t>& read,
                      bool oneBuffer = false) {
      Error error;
      VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      // Both command buffers are begun and submitted even with `oneBuffer`; the upload one is then
      // simply empty.
      for (VkCommandBuffer cmd : buffers) d.vkBeginCommandBuffer(cmd, &begin);
      EXPECT_TRUE(store.BeginSubmission(buffers[1], serial, error, buffers[oneBuffer ? 1 : 0])) << error.message;
      uploads();
      // Has to come after the last upload and before the reads: it records the barriers, including
      // the queued layout changes, that make the uploads usable by the frame.
      store.FlushUploadBarriers();
      std::vector<std::shared_ptr<BufferResource>> sources;
      for (uint64_t id : read) sources.push_back(store.BindBuffer(id, error));
      auto readback = reader.Record(store, buffers[1], sources, error);
      EXPECT_TRUE(readback) << error.message;
      for (VkCommandBuffer cmd : buffers) d.vkEndCommandBuffer(cmd);
      // Both go into one submission in array order, upload first, so the barrier recorded in the
      // first also covers the commands of the second.
      VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      info.commandBufferCount = 2;
      info.pCommandBuffers = buffers;
      EXPECT_EQ(d.vkQueueSubmit(ctx().graphicsQueue, 1, &info, fence), VK_SUCCESS);
      // Waiting before `Retire` matters, since retiring lets the store hand the submission's
      // buffers out again. The fence is reset for the next call.
      d.vkWaitForFences(ctx().device, 1, &fence, VK_TRUE, UINT64_MAX);
      d.vkResetFences(ctx().device, 1, &fence);
      store.Retire(serial);
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(readback && store.ReadBack(readback, bytes, error)) << error.message;
      return bytes;
    };
    // Cuts buffer `k` out of its 256-byte slot: for k = 1 and n = 128 these are bytes 256 to 383.
    // A result that is too short gives an empty vector, so the comparison fails instead of reading
    // past the end.
    auto at = [](const std::vector<uint8_t>& bytes, size_t k, size_t n) {
      return bytes.size() < 256 * k + n ? std::vector<uint8_t>{} : std::vector<uint8_t>(bytes.begin() + 256 * k, bytes.begin() + 256 * k + n);
    };
    // Both sizes are multiples of 64 and at most 256, as `Record` requires.
    const auto plain = randomBytes(64), pooled = randomBytes(128);
    auto read = submit(1, [&] {
      Error error;
      EXPECT_TRUE(store.UploadBuffer(5, plain, 1, error)) << error.message;
      EXPECT_TRUE(store.UploadPooledBuffer(6, pooled, 1, error)) << error.message;
      EXPECT_TRUE(store.UploadTexture(7, cube, 1, error)) << error.message;
      EXPECT_TRUE(store.UploadTexture(8, flat, 1, error)) << error.message;
    }, {5, 6});
    EXPECT_EQ(at(read, 0, 64), plain);
    EXPECT_EQ(at(read, 1, 128), pooled);
    // The textures left the upload command buffer in the layout the frame samples them in.
    EXPECT_TRUE(ReadTexture(store, **store.FindTexture(7), 4, 1, 2) == SourceTexels(cube));
    EXPECT_TRUE(ReadTexture(store, **store.FindTexture(8), 8, 4, 3) == SourceTexels(flat));

    // Keeps the bare handle and not the shared pointer, which would hold the buffer and keep the
    // pool from giving it out again.
    const VkBuffer first = (*store.FindBuffer(6))->buffer;
    const auto second = randomBytes(128), third = randomBytes(128);
    read = submit(4, [&] {
      Error error;
      EXPECT_TRUE(store.UploadPooledBuffer(6, second, 2, error)) << error.message;
    }, {6}, true);
    EXPECT_EQ(at(read, 0, 128), second);
    EXPECT_NE((*store.FindBuffer(6))->buffer, first);  // the first one was still the id's when this one was made
    // Version 2 replaced the first buffer and submission 4 has retired since, so neither the id
    // nor a submission holds it any longer.
    read = submit(5, [&] {
      Error error;
      EXPECT_TRUE(store.UploadPooledBuffer(6, third, 3, error)) << error.message;
    }, {6});
    EXPECT_EQ(at(read, 0, 128), third);
    EXPECT_EQ((*store.FindBuffer(6))->buffer, first);  // nothing holds the first one now: the pool gives it again
    Error error;
    // The limit is widened to 64 bits before 1 is added, since a device that reports the largest
    // 32-bit value would otherwise wrap to 0 and test the same case twice.
    for (uint64_t size : {uint64_t(0), uint64_t(ctx().properties.limits.maxStorageBufferRange) + 1}) {
      VkCommandBuffer cmd = device->Begin();
      // Serial 6 is begun once per size, which is possible because it is not retired in between.
      ASSERT_TRUE(store.BeginSubmission(cmd, 6, error));
      EXPECT_FALSE(store.GetResolveScratch(size, error));
      EXPECT_EQ(error.message, "Invalid storage buffer size");
      device->SubmitAndWait();
    }
  }
  d.vkDestroyFence(ctx().device, fence, nullptr);
  d.vkDestroyCommandPool(ctx().device, pool, nullptr);
}

// Needs no device: it checks the plan computed on the CPU, first for two valid textures and then
// for one refusal after another.
TEST(TextureUploadPlan, ShapesAndRefusals) {
  Error error;
  TextureUploadPlan plan;
  LinearTexture bc1;
  bc1.width = bc1.height = 256;
  bc1.mips = 9;
  bc1.format = 8;
  for (uint32_t mip = 0; mip < 9; ++mip) {
    // 256 texels halve to 1 at mip 8, hence 9 mips. The block count goes from 64 down to 1 and
    // stays at 1 for the mips of 4, 2 and 1 texels.
    const uint32_t w = std::max(1u, 256u >> mip), n = (w + 3) / 4;
    bc1.subresources.push_back({w, w, n * 8, n, bc1.data.size()});
    bc1.data.resize(bc1.data.size() + n * 8 * n);
  }
  ASSERT_TRUE(BuildTextureUploadPlan(bc1, 16, plan, error)) << error.message;
  ASSERT_EQ(plan.regions.size(), 9u);
  // The extent is given in texels and is not rounded up to the 4 x 4 block; the data is still one
  // whole block of 8 bytes, with no padding after the last region.
  EXPECT_EQ(plan.regions[8].imageExtent.width, 1u);
  EXPECT_EQ(plan.staging.size() - plan.regions[8].bufferOffset, 8u);

  LinearTexture code7;
  code7.width = code7.height = 1;
  code7.format = 7;
  code7.subresources = {{1, 1, 2, 1, 0}};
  // The bytes join to 0xF00F. Bits 8-11 and 4-7 are 0, and bits 0-3 and 12-15 are 15, which gives
  // red 0, green 0, blue 255 and alpha 255.
  code7.data = {0x0F, 0xF0};
  ASSERT_TRUE(BuildTextureUploadPlan(code7, 1, plan, error));
  EXPECT_EQ(plan.staging, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));

  struct Case {
    const char* name;
    LinearTexture texture;
    const char* message;
  };
  // A cube of 1 x 2 texels, refused because its faces are not square. It also has one subresource
  // instead of six, but the message shows that the shape is checked first.
  LinearTexture cube = code7;
  cube.dimension = 3;
  cube.slices = 6;
  cube.height = 2;
  LinearTexture volume = code7;
  volume.dimension = 2;
  volume.mips = 2;
  LinearTexture pitch = code7;
  // One texel of this format takes 2 bytes, so a pitch of 1 cannot hold the row.
  pitch.subresources[0].rowPitch = 1;
  LinearTexture truncated = code7;
  // The row needs 2 bytes and only 1 is left.
  truncated.data.pop_back();
  LinearTexture missing = code7;
  missing.subresources.clear();
  LinearTexture format = code7;
  // The codes that upload run from 1 to 20, so 21 is the first one past them.
  format.format = 21;
  LinearTexture swizzle = code7;
  swizzle.swizzle[2] = 6;
  // Every case starts from the valid 1 x 1 texture and spoils one aspect of it, so the expected
  // message can be traced to that change.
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
