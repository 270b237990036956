// The per-draw descriptor store on the software device, under the validation layer: its samplers, the bound of its
// cache and the entries of one texture taken out of it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "graphics/vulkan/descriptor_store.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

FetchConstant TextureFetch(uint32_t address) {
  FetchConstant f{};
  f[0] = 2;
  f[1] = address;
  f[5] = 1u << 9;
  return f;
}

class DescriptorDeviceTest : public testing::VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    resourceStore = std::make_unique<ResourceStore>(ctx());
    descriptorStore = std::make_unique<DescriptorStore>(ctx());
    ASSERT_TRUE(descriptors().Initialize(error)) << error.message;
  }
  void TearDown() override {
    descriptorStore.reset();
    resourceStore.reset();
    VulkanDeviceTest::TearDown();
  }
  ResourceStore& resources() { return *resourceStore; }
  DescriptorStore& descriptors() { return *descriptorStore; }
  std::unique_ptr<ResourceStore> resourceStore;
  std::unique_ptr<DescriptorStore> descriptorStore;
  Error error;
};

// Only the clamp modes of dword 0 and the filter and anisotropy fields of dword 3 name a sampler: fetch constants
// that differ anywhere else share it, and each of those fields alone makes another one.
TEST_F(DescriptorDeviceTest, SamplersAreKeyedByTheirAddressingAndFilterFieldsAlone) {
  const FetchConstant base = TextureFetch(0x1000);
  auto sampler = descriptors().GetSampler(base, error);
  ASSERT_TRUE(sampler) << error.message;
  FetchConstant outside = base;
  outside[0] ^= ~0x0007FC00u & ~3u;  // every other bit of dword 0 but the fetch type
  outside[1] ^= 0xFFFFFFFFu;
  outside[2] ^= 0xFFFFFFFFu;
  outside[3] ^= ~0x0FF80000u;
  outside[4] ^= 0xFFFFFFFFu;
  outside[5] ^= 0xFFFFFFFFu;
  EXPECT_EQ(descriptors().GetSampler(outside, error), sampler);
  struct Field {
    const char* name;
    int word;
    uint32_t bits;
  };
  std::vector<std::shared_ptr<SamplerResource>> seen{sampler};
  for (const Field& f : {Field{"clamp x mirrored", 0, 1u << 10}, Field{"clamp y clamped", 0, 2u << 13},
                         Field{"clamp z border", 0, 6u << 16}, Field{"clamp x mirror-clamp", 0, 3u << 10},
                         Field{"linear magnification", 3, 1u << 19}, Field{"linear minification", 3, 1u << 21},
                         Field{"linear mips", 3, 1u << 23}, Field{"anisotropy 4", 3, 3u << 25}}) {
    FetchConstant changed = base;
    changed[f.word] |= f.bits;
    auto other = descriptors().GetSampler(changed, error);
    ASSERT_TRUE(other) << f.name << ": " << error.message;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), other), 0) << f.name;
    seen.push_back(other);
  }
}

// Draws with thirteen streams, each one of two buffers: every draw names its own set of resources(). The cache stops
// growing at 4,096 entries; the draw after that is still bound, from an entry of its own that is not kept.
TEST_F(DescriptorDeviceTest, TheCacheHoldsAtMost4096EntriesAndStillBindsTheNext) {
  VkCommandBuffer cmd = device->Begin();
  ASSERT_TRUE(resources().BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(resources().EnsureDummyResources(error)) << error.message;
  ASSERT_TRUE(resources().UploadBuffer(10, std::vector<uint8_t>(16, 1), 1, error));
  ASSERT_TRUE(resources().UploadBuffer(11, std::vector<uint8_t>(16, 2), 1, error));
  BufferSlice constants;
  ASSERT_TRUE(resources().MapTransient(kDrawConstantBlockSize, constants, error));
  auto bind = [&](uint32_t n) {
    DrawPacket draw;
    for (uint32_t j = 0; j < 13; ++j) draw.streams.push_back({j, 0, 0, 16, (n >> j) & 1 ? 11ull : 10ull});
    DrawConstantBlock block;
    DescriptorRemap remap;
    DrawDescriptorSets sets;
    return PlanDrawBindings(draw, block, remap, error, 3) &&
           descriptors().BindDrawDescriptors(remap, draw.fetchConstants, resources(), 1, constants, sets, error) && sets.sets[3];
  };
  for (uint32_t n = 0; n < 4096; ++n) ASSERT_TRUE(bind(n)) << n << ": " << error.message;
  EXPECT_EQ(descriptors().statistics().entries, 4096u);
  ASSERT_TRUE(bind(4096)) << error.message;
  EXPECT_EQ(descriptors().statistics().entries, 4096u);
  EXPECT_EQ(descriptors().statistics().built, 4097u);
  ASSERT_TRUE(bind(4096));  // not cached: built again
  EXPECT_EQ(descriptors().statistics().built, 4098u);
  const uint64_t hits = descriptors().statistics().hits;
  ASSERT_TRUE(bind(17));
  EXPECT_EQ(descriptors().statistics().hits, hits + 1);
  device->SubmitAndWait();
  resources().Retire(1);
  descriptors().Retire(1);
}

// The entries of a texture id leave the cache when its owner drops them: the next draw builds its sets anew and
// draws with them, while another texture's entry stays.
TEST_F(DescriptorDeviceTest, DroppingAnIdsDescriptorsRebuildsOnlyItsEntries) {
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  GamePipelineCache cache(ctx());
  ASSERT_TRUE(cache.Open(descriptors().layouts(), {}, error, 1)) << error.message;
  const CompiledShader vs = testing::FullScreenVertexShader(), ps = testing::ConstantPixelShader(0, 0, 1, 1);
  const FetchConstant one = TextureFetch(0x1000), two = TextureFetch(0x2000);
  LinearTexture texel;
  texel.width = texel.height = 1;
  texel.format = 3;
  texel.subresources = {{1, 1, 4, 1, 0}};
  texel.data.assign(4, 0x80);
  auto draw = [&](VkCommandBuffer cmd, const FetchConstant& fetch, uint64_t serial) {
    DrawPacket p;
    p.colorTargets[0] = {1, 0, 8, 8, 0, 0, 0, 4, 0};
    p.rbColorMask = 0xF;
    p.rbBlendControl0 = 0x00010001;
    p.fetchConstants[0] = fetch;
    p.streams = {{0, 0, 0, 16, 77}};
    DrawConstantBlock block;
    DescriptorRemap remap;
    BufferSlice constants;
    DrawDescriptorSets sets;
    ASSERT_TRUE(PlanDrawBindings(p, block, remap, error, 3) && resources().MapTransient(kDrawConstantBlockSize, constants, error));
    std::memcpy(constants.pointer, block.bytes.data(), block.bytes.size());
    ASSERT_TRUE(descriptors().BindDrawDescriptors(remap, p.fetchConstants, resources(), serial, constants, sets, error)) << error.message;
    auto pass = targets.BeginRenderPass(PlanAttachments(p, error, 0), error, nullptr);
    ASSERT_TRUE(pass) << error.message;
    auto pipeline = cache.GetDrawPipeline(p, *pass, vs, ps, serial, error);
    ASSERT_TRUE(pipeline) << error.message;
    testing::RecordFullScreenDraw(ctx(), cmd, *pass, pipeline->pipeline, [&] {
      ctx().dispatch.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, cache.layout(), 0, 4, sets.sets.data(), 3,
                                             sets.dynamicOffsets.data());
      VkBuffer zero = (*resources().FindBuffer(uint64_t(-4)))->buffer;
      VkDeviceSize offset = 0;
      ctx().dispatch.vkCmdBindVertexBuffers(cmd, 31, 1, &zero, &offset);
    });
  };
  for (uint64_t serial = 1; serial <= 3; ++serial) {
    SCOPED_TRACE(serial);
    VkCommandBuffer cmd = device->Begin();
    ASSERT_TRUE(resources().BeginSubmission(cmd, serial, error));
    ASSERT_TRUE(targets.BeginSubmission(cmd, serial, error));
    ASSERT_TRUE(resources().EnsureDummyResources(error));
    ASSERT_TRUE(resources().UploadBuffer(77, std::vector<uint8_t>(64, 0), 1, error));
    ASSERT_TRUE(resources().UploadTexture(HashFetchConstant(one), texel, 1, error));
    ASSERT_TRUE(resources().UploadTexture(HashFetchConstant(two), texel, 1, error));
    if (serial == 3) {
      descriptors().DropTextureDescriptors(resources(), HashFetchConstant(one));
      descriptors().DropTextureDescriptors(resources(), 0x5555);  // unknown: nothing
      EXPECT_EQ(descriptors().statistics().entries, 1u);
      EXPECT_EQ(descriptors().statistics().evicted, 1u);
    }
    draw(cmd, one, serial);
    draw(cmd, two, serial);
    device->SubmitAndWait();
    resources().Retire(serial);
    targets.Retire(serial);
    descriptors().Retire(serial);
    cache.Retire(serial);
  }
  EXPECT_EQ(descriptors().statistics().built, 3u);  // both in the first submission, the dropped one again in the third
  EXPECT_EQ(descriptors().statistics().hits, 3u);
  EXPECT_EQ(descriptors().statistics().entries, 2u);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
