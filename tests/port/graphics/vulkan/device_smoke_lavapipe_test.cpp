// The device smoke test (upload buffer and triangle from SPIR-V files) on the software device.
#include <gtest/gtest.h>

#include "graphics/vulkan/device_smoke_test.h"
#include "render_test_support.h"
#include "spirv_tools.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// Takes an UploadBuffer and a TestTriangle through success and refusal, then draws into an 8x8
// target and reads the pixels back. Both shaders are compiled to files first, and the triangle is
// set up inside device->Run because it needs the render pass that TargetStore makes there. One
// Error is shared by the calls, so each message is checked right after the call that set it.
// Retire(1) then closes the serial given to BeginSubmission, and the same surface description
// finds the target again.
TEST_F(VulkanDeviceTest, TheSmokeTriangleRendersFromGlslangShaders) {
  const auto dir = testing::TestFolder("smoke");
  std::string log;
  // Vertex ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), so positions (-1,-1), (3,-1) and (-1,3):
  // one triangle that covers the whole viewport without a vertex buffer.
  ASSERT_FALSE(testing::CompileHlsl("float4 VSMain(uint id : SV_VertexID) : SV_Position {\n"
                                    "  float2 uv = float2((id << 1) & 2, id & 2);\n"
                                    "  return float4(uv * 2.0 - 1.0, 0.0, 1.0);\n}\n",
                                    "vert", "VSMain", "vulkan1.1", dir / "vs.spv", log)
                   .empty())
      << log;
  ASSERT_FALSE(testing::CompileHlsl("float4 PSMain() : SV_Target0 { return float4(0.0, 1.0, 0.0, 1.0); }\n", "frag", "PSMain",
                                    "vulkan1.1", dir / "ps.spv", log)
                   .empty())
      << log;
  ImageTracker tracker(ctx().dispatch);
  ResourceStore resources(ctx());
  TargetStore targets(ctx(), tracker);
  Error error;
  UploadBuffer upload;
  ASSERT_TRUE(upload.Initialize(ctx(), 256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, error)) << error.message;
  EXPECT_FALSE(upload.Initialize(ctx(), 256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, error));
  EXPECT_EQ(error.message, "Buffer already initialized or empty");
  const std::vector<uint8_t> bytes(64, 3);
  // 64 bytes at 192 end exactly at the buffer's 256 and pass; one byte further they would end at
  // 257.
  EXPECT_TRUE(upload.Upload(bytes, 192, error)) << error.message;
  EXPECT_FALSE(upload.Upload(bytes, 193, error));
  EXPECT_EQ(error.message, "Invalid memory flush range");

  TestTriangle triangle;
  // The missing file is reported although the render pass is null, and the failure leaves the
  // object reusable: the same triangle is initialised successfully below.
  EXPECT_FALSE(triangle.Initialize(ctx(), VK_NULL_HANDLE, dir / "absent.spv", dir / "ps.spv", error));
  EXPECT_EQ(error.operation, "Triangle shaders");
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    DrawPacket draw;
    draw.colorTargets[0] = {1, 0, 8, 8, 0, 0, 0, 4, 0};
    auto pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
    ASSERT_TRUE(pass) << error.message;
    ASSERT_TRUE(triangle.Initialize(ctx(), pass->renderPass, dir / "vs.spv", dir / "ps.spv", error)) << error.message;
    EXPECT_FALSE(triangle.Initialize(ctx(), pass->renderPass, dir / "vs.spv", dir / "ps.spv", error));
    EXPECT_EQ(error.message, "Triangle already initialized");
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass->renderPass;
    begin.framebuffer = pass->framebuffer;
    begin.renderArea = {{0, 0}, {8, 8}};
    ctx().dispatch.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    triangle.Record(cmd, 8, 8);
    ctx().dispatch.vkCmdEndRenderPass(cmd);
  });
  targets.Retire(1);
  auto target = targets.FindSurfaceTarget({1, 0, 8, 8, 0, 0, 0, 4, 0});
  const auto pixels = testing::ReadImage(*device, resources, tracker, target->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  // Pixel 27 is row 3, column 3 of the 8-wide image, well inside the triangle. At four bytes a
  // pixel, byte 1 is green and byte 0 red.
  EXPECT_EQ(pixels[4 * 27 + 1], 255);
  EXPECT_EQ(pixels[4 * 27 + 0], 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
