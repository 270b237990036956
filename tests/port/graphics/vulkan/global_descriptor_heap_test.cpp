// The global (bindless) heap on a recording dispatch table, for what the software device cannot give or show:
// limits below the heap's, a missing support query, an unsupported layout, a view type the program never makes,
// and the contents of the descriptors written.
#include <gtest/gtest.h>

#include "graphics/vulkan/global_descriptor_heap.h"
#include "recording_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::RecordingDevice;

class GlobalHeapTest : public ::testing::Test {
 protected:
  RecordingDevice device;
  Context& ctx() { return *device.context; }
  Error error;
};

TEST_F(GlobalHeapTest, InitializeChecksFeaturesCapacitiesLimitsAndSupport) {
  {
    GlobalDescriptorHeap heap(ctx());
    VkPhysicalDeviceDescriptorIndexingFeatures none{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    EXPECT_FALSE(heap.Initialize(none, kGlobalDrawHeapCapacities, error));
    EXPECT_EQ(error.code, -8);
    EXPECT_EQ(error.message, "Required global descriptor features were not enabled");
    EXPECT_FALSE(heap.Initialize(device.AllFeatures(), {4096, 4096, 512, 256, 0x8001}, error));
    EXPECT_EQ(error.message, "Invalid global heap capacities or packed texture index overflow");
    device.indexing.maxPerStageDescriptorUpdateAfterBindSamplers = 511;
    EXPECT_FALSE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
    EXPECT_EQ(error.message, "Global descriptor heap exceeds device limits");
    device.indexing.maxPerStageDescriptorUpdateAfterBindSamplers = 512;
    device.supportQueryAvailable = false;
    EXPECT_FALSE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
    EXPECT_EQ(error.message, "Descriptor layout support query unavailable");
    device.supportQueryAvailable = true;
    device.layoutSupported = false;
    EXPECT_FALSE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
    EXPECT_EQ(error.message, "Global descriptor layout unsupported");
    device.layoutSupported = true;
    ASSERT_TRUE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error)) << error.message;
    EXPECT_EQ(device.lastLayout.flags, VkDescriptorSetLayoutCreateFlags(VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT));
    ASSERT_EQ(device.lastLayout.bindingCount, 5u);
    EXPECT_FALSE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
    EXPECT_EQ(error.message, "Missing device or heap already initialized");
  }
}

// What the heap writes into each descriptor (view, binding, base offset), which the device does not show.
TEST_F(GlobalHeapTest, SlotsAreSharedWithinASubmissionAndRecycledAfterCompletion) {
  GlobalDescriptorHeap heap(ctx());
  ASSERT_TRUE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
  auto texture = device.Texture();
  uint32_t first = 99, second = 99;
  ASSERT_TRUE(heap.WriteImage(texture, 1, first, error));
  ASSERT_TRUE(heap.WriteImage(texture, 1, second, error));
  EXPECT_EQ(first, second);
  EXPECT_EQ(heap.writes(), 1u);  // the second acquisition needed no write
  EXPECT_EQ(heap.table(0)->heldCount(1), 1u);
  const VkImageView oldView = texture->view;

  // The texture dies while its slot is mapped; the next object at that address gets the slot back, rewritten.
  texture.reset();
  heap.Retire(1);
  auto cube = device.Texture(VK_IMAGE_VIEW_TYPE_CUBE);
  uint32_t cubeIndex = 99;
  ASSERT_TRUE(heap.WriteImage(cube, 2, cubeIndex, error));
  EXPECT_EQ(device.writes.back().binding, 4u);
  auto again = device.Texture();
  uint32_t reused = 99;
  ASSERT_TRUE(heap.WriteImage(again, 2, reused, error));
  EXPECT_EQ(reused, first);
  EXPECT_NE(device.writes.back().view, oldView);
  EXPECT_EQ(device.writes.back().view, again->view);

  EXPECT_FALSE(heap.WriteImage(again, 1, reused, error));  // not above the completed serial
  EXPECT_EQ(error.message, "Invalid owner, range or recording serial");
  auto array = device.Texture(VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_FALSE(heap.WriteImage(array, 2, reused, error));
  EXPECT_EQ(error.message, "Unsupported global image dimension");
}

TEST_F(GlobalHeapTest, BufferRangesAreCheckedAndTakeOneSlotEach) {
  GlobalDescriptorHeap heap(ctx());
  ASSERT_TRUE(heap.Initialize(device.AllFeatures(), kGlobalDrawHeapCapacities, error));
  auto buffer = device.Buffer(4096, 128);
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(heap.WriteBuffer(buffer, 0, 1024, 1, a, error));
  EXPECT_EQ(device.writes.back().offset, 128u);  // the slice's base offset is added
  ASSERT_TRUE(heap.WriteBuffer(buffer, 1024, 1024, 1, b, error));
  EXPECT_NE(a, b);
  for (auto [offset, range] : {std::pair{32ull, 64ull}, std::pair{0ull, 0ull}, std::pair{4096ull, 64ull}, std::pair{0ull, 8192ull}}) {
    uint32_t index = 0;
    const size_t slots = heap.table(1)->slotCount();
    EXPECT_FALSE(heap.WriteBuffer(buffer, offset, range, 1, index, error));
    EXPECT_EQ(error.message, "Invalid global buffer range or alignment");
    EXPECT_EQ(heap.table(1)->slotCount(), slots);  // refused before any slot is taken
  }
  uint32_t whole = 0;
  ASSERT_TRUE(heap.WriteWholeBuffer(buffer, 1, whole, error));
  EXPECT_EQ(device.writes.back().range, 4096u);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
