// The global (bindless) heap on the software device with descriptor indexing, under the validation layer: slots
// of real textures, samplers and buffers, shared within a submission and recycled after completion.
#include <gtest/gtest.h>

#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/global_descriptor_heap.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

class GlobalHeapDeviceTest : public testing::VulkanDeviceTest {
 protected:
  GlobalHeapDeviceTest() : VulkanDeviceTest({.globalResources = true}) {}
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store = std::make_unique<ResourceStore>(ctx());
    heap = std::make_unique<GlobalDescriptorHeap>(ctx());
    ASSERT_TRUE(heap->Initialize(ctx().descriptorIndexingFeatures, kGlobalDrawHeapCapacities, error)) << error.message;
  }
  void TearDown() override {
    heap.reset();
    store.reset();
    VulkanDeviceTest::TearDown();
  }
  // A 1x1 texture uploaded under `id` in a submission of its own.
  std::shared_ptr<TextureResource> Texture(uint64_t id, uint64_t version, uint64_t serial) {
    LinearTexture t;
    t.width = t.height = 1;
    t.format = 3;
    t.subresources = {{1, 1, 4, 1, 0}};
    t.data.assign(4, 9);
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(store->BeginSubmission(cmd, serial, error)) << error.message;
      ASSERT_TRUE(store->UploadTexture(id, t, version, error)) << error.message;
    });
    store->Retire(serial);
    return *store->FindTexture(id);
  }
  std::shared_ptr<SamplerResource> Sampler() {
    auto sampler = std::make_shared<SamplerResource>();
    sampler->context = &ctx();
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    EXPECT_EQ(ctx().dispatch.vkCreateSampler(ctx().device, &info, nullptr, &sampler->sampler), VK_SUCCESS);
    return sampler;
  }
  std::unique_ptr<ResourceStore> store;
  std::unique_ptr<GlobalDescriptorHeap> heap;
  Error error;
};

TEST_F(GlobalHeapDeviceTest, SlotsAreSharedWithinASubmissionAndAnExpiredSlotComesBackRewritten) {
  EXPECT_FALSE(heap->Initialize(ctx().descriptorIndexingFeatures, kGlobalDrawHeapCapacities, error));
  EXPECT_EQ(error.message, "Missing device or heap already initialized");
  auto texture = Texture(1, 1, 1);
  auto replacement = Texture(1, 2, 2);  // a new version under the same id: the old object dies once released
  uint32_t first = 99, second = 99;
  ASSERT_TRUE(heap->WriteImage(texture, 3, first, error)) << error.message;
  ASSERT_TRUE(heap->WriteImage(texture, 3, second, error));
  EXPECT_EQ(first, second);
  EXPECT_EQ(heap->writes(), 1u);  // the second acquisition needed no write
  EXPECT_EQ(heap->table(0)->heldCount(3), 1u);

  texture.reset();
  heap->Retire(3);  // its submission completed and nothing holds it: the slot is free again
  uint32_t reused = 99;
  ASSERT_TRUE(heap->WriteImage(replacement, 4, reused, error)) << error.message;
  EXPECT_EQ(reused, first);
  EXPECT_EQ(heap->writes(), 2u);  // a fresh descriptor for the new object

  EXPECT_FALSE(heap->WriteImage(replacement, 3, reused, error));  // not above the completed serial
  EXPECT_EQ(error.message, "Invalid owner, range or recording serial");

  // Cube views go to their own array.
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(store->BeginSubmission(cmd, 5, error));
    ASSERT_TRUE(store->EnsureDummyResources(error)) << error.message;
    uint32_t cube = 99;
    ASSERT_TRUE(heap->WriteImage(*store->FindTexture(uint64_t(-3)), 5, cube, error)) << error.message;
    EXPECT_EQ(cube, 0u);
    EXPECT_EQ(heap->table(4)->slotCount(), 1u);
  });
  store->Retire(5);
  heap->Retire(5);
}

TEST_F(GlobalHeapDeviceTest, PendingSamplersExhaustTheTableAndCompletedOnesAreRecycled) {
  std::vector<std::shared_ptr<SamplerResource>> samplers;
  uint32_t index = 0;
  for (uint32_t i = 0; i < kGlobalDrawHeapCapacities.samplers; ++i) {
    samplers.push_back(Sampler());
    ASSERT_TRUE(heap->WriteSampler(samplers.back(), 5, index, error)) << error.message;
  }
  auto extra = Sampler();
  EXPECT_FALSE(heap->WriteSampler(extra, 5, index, error));
  EXPECT_EQ(error.code, VK_ERROR_OUT_OF_POOL_MEMORY);
  EXPECT_EQ(error.message, "Global descriptor capacity exhausted by pending resources");
  heap->Retire(5);  // all still alive, but their submission completed: a full table may recycle one
  ASSERT_TRUE(heap->WriteSampler(extra, 6, index, error)) << error.message;
  EXPECT_EQ(index, 0u);
  EXPECT_GT(heap->table(2)->sweptSlots(), 0u);
}

TEST_F(GlobalHeapDeviceTest, BufferRangesAreCheckedAndTakeOneSlotEach) {
  VkCommandBuffer cmd = device->Begin();
  ASSERT_TRUE(store->BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(store->UploadBuffer(7, std::vector<uint8_t>(4096, 1), 1, error)) << error.message;
  device->SubmitAndWait();
  store->Retire(1);
  auto buffer = *store->FindBuffer(7);
  const uint64_t alignment = std::max<uint64_t>(1, ctx().properties.limits.minStorageBufferOffsetAlignment);
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(heap->WriteBuffer(buffer, 0, 1024, 2, a, error)) << error.message;
  ASSERT_TRUE(heap->WriteBuffer(buffer, 1024, 1024, 2, b, error)) << error.message;
  EXPECT_NE(a, b);
  struct Case {
    uint64_t offset, range;
  };
  std::vector<Case> refused = {{0, 0}, {4096, 64}, {0, 8192}};
  if (alignment > 1) refused.push_back({alignment / 2, 64});
  for (Case c : refused) {
    uint32_t index = 0;
    const size_t slots = heap->table(1)->slotCount();
    EXPECT_FALSE(heap->WriteBuffer(buffer, c.offset, c.range, 2, index, error)) << c.offset << " " << c.range;
    EXPECT_EQ(error.message, "Invalid global buffer range or alignment");
    EXPECT_EQ(heap->table(1)->slotCount(), slots);  // refused before any slot is taken
  }
  uint32_t whole = 0;
  ASSERT_TRUE(heap->WriteWholeBuffer(buffer, 2, whole, error));
  EXPECT_NE(whole, a);
  EXPECT_EQ(heap->writes(), 3u);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
