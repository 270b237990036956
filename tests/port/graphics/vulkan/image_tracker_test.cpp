// The tracker's barriers on a recording dispatch table: what is recorded for each transition.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "graphics/vulkan/image_tracker.h"

namespace aerolith::graphics::vulkan {
namespace {

// One vkCmdPipelineBarrier call as the tracker made it. The image barriers are copied into a
// vector because the caller's array need only be valid during the call.
struct RecordedBarrier {
  VkPipelineStageFlags src, dst;
  std::vector<VkImageMemoryBarrier> images;
};
std::vector<RecordedBarrier> gRecorded;

// Takes the place of the driver's entry point, so no Vulkan device is needed. Memory and buffer
// barriers are dropped here, so these tests cannot see whether the tracker passes them.
void VKAPI_CALL RecordBarrier(VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags, uint32_t,
                              const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t n,
                              const VkImageMemoryBarrier* images) {
  gRecorded.push_back({src, dst, std::vector<VkImageMemoryBarrier>(images, images + n)});
}

class ImageTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is a plain function and can write only to a global, so without this the counts
    // of one test would run on into the next.
    gRecorded.clear();
    table.vkCmdPipelineBarrier = &RecordBarrier;
  }
  // Handles are made from plain numbers and serve as identities; nothing here looks behind them.
  // image(0) is the null handle.
  VkImage image(uintptr_t n) { return reinterpret_cast<VkImage>(n); }
  VkCommandBuffer cmd = reinterpret_cast<VkCommandBuffer>(0x10);
  DispatchTable table;
  Error error;
};

TEST_F(ImageTrackerTest, RegisterRefusesDuplicatesAndInvalidShapes) {
  ImageTracker tracker(table);
  EXPECT_TRUE(tracker.Register(image(1), 1, 1, VK_IMAGE_ASPECT_COLOR_BIT, error));
  // Each tuple breaks one rule: handle already registered, null handle, no mip levels, an aspect
  // bit other than colour, depth or stencil, and too many subresources (257 x 256 = 65792).
  for (auto [img, mips, layers, aspect] : {std::tuple{image(1), 1u, 1u, 1u}, std::tuple{image(0), 1u, 1u, 1u},
                                           std::tuple{image(2), 0u, 1u, 1u}, std::tuple{image(2), 1u, 1u, 8u},
                                           std::tuple{image(2), 257u, 256u, 1u}}) {
    EXPECT_FALSE(tracker.Register(img, mips, layers, aspect, error));
    EXPECT_EQ(error.message, "Invalid or duplicate tracked image");
  }
  // 256 x 256 = 65536 subresources still pass. Success also shows that the refused attempts with
  // image(2) left no entry behind, since a leftover would make this a duplicate.
  EXPECT_TRUE(tracker.Register(image(2), 256, 256, 1, error));
  EXPECT_THROW(tracker.Find(image(3), 1, 0, 0), std::out_of_range);
  EXPECT_THROW(tracker.Find(image(1), VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0), std::out_of_range);
  try {
    // Mip 1 of an image with one mip level. FAIL() is needed because without it a lookup that does
    // not throw would pass unnoticed.
    tracker.Find(image(1), 1, 1, 0);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Untracked image subresource");
  }
}

TEST_F(ImageTrackerTest, BarrierSequences) {
  ImageTracker tracker(table);
  ASSERT_TRUE(tracker.Register(image(1), 1, 1, VK_IMAGE_ASPECT_COLOR_BIT, error));
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  ASSERT_TRUE(tracker.Transition(cmd, image(1), range, ColorAttachmentState(), error));
  // Transition writes the resolved range back to the caller: the VK_REMAINING_* values have become
  // the real counts of the 1 x 1 image.
  EXPECT_EQ(range.levelCount, 1u);
  EXPECT_EQ(range.layerCount, 1u);
  ASSERT_EQ(gRecorded.size(), 1u);
  // A freshly registered image starts in the undefined layout with no earlier access, so there is
  // nothing to wait for and nothing to make available.
  EXPECT_EQ(gRecorded[0].src, VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  EXPECT_EQ(gRecorded[0].images[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(gRecorded[0].images[0].srcAccessMask, 0u);
  EXPECT_EQ(gRecorded[0].images[0].newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

  // Reading twice: one barrier; writing twice: two (a write must be made visible again).
  ASSERT_TRUE(tracker.Transition(cmd, image(1), range, ShaderReadState(false), error));
  ASSERT_TRUE(tracker.Transition(cmd, image(1), range, ShaderReadState(false), error));
  EXPECT_EQ(gRecorded.size(), 2u);
  // The source side comes from the state stored by the previous transition, here the colour
  // attachment write.
  EXPECT_EQ(gRecorded[1].src, VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
  ASSERT_TRUE(tracker.Transition(cmd, image(1), range, TransferDestinationState(), error));
  ASSERT_TRUE(tracker.Transition(cmd, image(1), range, TransferDestinationState(), error));
  // Two barriers so far plus one for each transfer write. The last has the same old and new
  // layout: it changes no layout and just orders the second write after the first.
  EXPECT_EQ(gRecorded.size(), 4u);
  EXPECT_EQ(gRecorded[3].images[0].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(tracker.Find(image(1), 1, 0, 0).layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

TEST_F(ImageTrackerTest, PerSubresourceBarriersOnlyWhereTheStateDiffers) {
  ImageTracker tracker(table);
  ASSERT_TRUE(tracker.Register(image(1), 3, 2, VK_IMAGE_ASPECT_COLOR_BIT, error));
  // Mip 1 of layer 1 alone goes to the shader-read state, so the image's subresources no longer
  // agree.
  VkImageSubresourceRange one{VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, 1, 1};
  ASSERT_TRUE(tracker.Transition(cmd, image(1), one, ShaderReadState(false), error));
  VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  ASSERT_TRUE(tracker.Transition(cmd, image(1), all, ShaderReadState(false), error));
  ASSERT_EQ(gRecorded.size(), 2u);
  ASSERT_EQ(gRecorded[1].images.size(), 5u);  // six subresources, one already there
  // Layers outer, mips inner.
  EXPECT_EQ(gRecorded[1].images[0].subresourceRange.baseMipLevel, 0u);
  // The five barriers are layer 0 with mips 0, 1, 2, then layer 1 with mips 0 and 2. Index 2 is
  // therefore the last mip of layer 0, and index 3 starts layer 1.
  EXPECT_EQ(gRecorded[1].images[2].subresourceRange.baseMipLevel, 2u);
  EXPECT_EQ(gRecorded[1].images[3].subresourceRange.baseArrayLayer, 1u);
  EXPECT_EQ(gRecorded[1].images[3].subresourceRange.baseMipLevel, 0u);
}

TEST_F(ImageTrackerTest, RefusalsLeaveTheStatesAlone) {
  ImageTracker tracker(table);
  ASSERT_TRUE(tracker.Register(image(1), 2, 1, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, error));
  struct Case {
    VkCommandBuffer cmd;
    VkImage img;
    VkImageSubresourceRange range;
    ImageState target;
    const char* message;
  };
  const uint32_t ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  // Case is taken by value because Transition needs a range it can modify. With two mips, base mip
  // 2 is already outside and gets the "Invalid subresource" message, while base 1 with count 2
  // starts inside but ends at 3 and is reported as exceeding the image, as is a count of zero. A
  // target state with neither stages nor access is refused as well.
  for (Case c : {Case{VK_NULL_HANDLE, image(1), {ds, 0, 1, 0, 1}, DepthAttachmentState(), "Missing recording command or tracked image"},
                 Case{cmd, image(9), {ds, 0, 1, 0, 1}, DepthAttachmentState(), "Missing recording command or tracked image"},
                 Case{cmd, image(1), {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1}, DepthAttachmentState(),
                      "Invalid subresource or separate depth/stencil transition without feature"},
                 Case{cmd, image(1), {ds, 2, 1, 0, 1}, DepthAttachmentState(),
                      "Invalid subresource or separate depth/stencil transition without feature"},
                 Case{cmd, image(1), {ds, 0, 1, 0, 1}, ImageState{VK_IMAGE_LAYOUT_GENERAL, 0, 0},
                      "Invalid subresource or separate depth/stencil transition without feature"},
                 Case{cmd, image(1), {ds, 1, 2, 0, 1}, DepthAttachmentState(), "Subresource range exceeds tracked image"},
                 Case{cmd, image(1), {ds, 0, 0, 0, 1}, DepthAttachmentState(), "Subresource range exceeds tracked image"}}) {
    EXPECT_FALSE(tracker.Transition(c.cmd, c.img, c.range, c.target, error));
    EXPECT_EQ(error.message, c.message);
  }
  // A refusal must come before anything is recorded or stored; otherwise the tracked layout and
  // the command buffer would disagree from then on.
  EXPECT_TRUE(gRecorded.empty());
  EXPECT_EQ(tracker.Find(image(1), VK_IMAGE_ASPECT_DEPTH_BIT, 1, 0).layout, VK_IMAGE_LAYOUT_UNDEFINED);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
