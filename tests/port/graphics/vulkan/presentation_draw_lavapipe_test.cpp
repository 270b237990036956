// The presentation pass's two drawers on the software device, into an off-screen image of a swapchain format under
// the validation layer: the game frame fitted at its aspect with bars, and UI batches over it (untextured,
// blended, textured, scissored), read back; and the UI renderer's refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "graphics/vulkan/frontbuffer_compositor.h"
#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/ui_renderer.h"
#include "render_test_support.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// The sample points in the tests follow from this 4:3 size. A 16:9 frame takes the full width of
// 64 and 64 x 9 / 16 = 36 rows, which leaves (48 - 36) / 2 = 6 rows above and below.
constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_UNORM;

// Texels are written as 0xAABBGGRR: on a little-endian machine 0xFF0000FF is stored as the bytes
// FF 00 00 FF, opaque red. The caller must pass width x height of them, since the sizes in the
// subresource are taken from the arguments and not from the vector.
LinearTexture Rgba(uint32_t width, uint32_t height, std::vector<uint32_t> texels) {
  LinearTexture texture;
  texture.width = width;
  texture.height = height;
  texture.format = 3;
  texture.subresources.push_back({width, height, width * 4, height, 0});
  texture.data.resize(texels.size() * 4);
  std::memcpy(texture.data.data(), texels.data(), texture.data.size());
  return texture;
}

UiVertex V(float x, float y, float u, float v, uint32_t abgr) { return {x, y, u, v, abgr}; }

// Keeps one off-screen target with a render pass and framebuffer for the whole test, and numbers
// the submissions with a single counter. Draw does the full round of recording, submitting,
// retiring and reading back, so a test supplies only the commands before and inside the pass.
class PresentationDrawTest : public testing::VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked here before ctx() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tracker = std::make_unique<ImageTracker>(ctx().dispatch);
    resources = std::make_unique<ResourceStore>(ctx());
    compositor = std::make_unique<FrontbufferCompositor>(ctx());
    ui = std::make_unique<UiRenderer>(ctx());
    Error error;
    ASSERT_TRUE(compositor->Initialize(error)) << error.message;
    ASSERT_TRUE(ui->Initialize(error)) << error.message;
    ASSERT_TRUE(compositor->Prewarm(error)) << error.message;
    ASSERT_TRUE(ui->Prewarm(error)) << error.message;
    EXPECT_EQ(compositor->pipelineCount(), 4u);
    VkCommandBuffer cmd = device->Begin();
    ASSERT_TRUE(resources->BeginSubmission(cmd, ++serial, error)) << error.message;
    // Colour attachment usage is asked for explicitly, because the image's view goes into the
    // framebuffer below.
    target = resources->AcquireResolveTexture(77, kFormat, {kWidth, kHeight, 1}, 1, 1, false, *tracker, error,
                                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_TRUE(target) << error.message;
    device->SubmitAndWait();
    resources->Retire(serial);
    // A pass like the presentation pass (so the drawers' pipelines fit it) that keeps the image for reading.
    ASSERT_TRUE(CreatePresentRenderPass(ctx(), kFormat, "Test pass", pass, error,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL))
        << error.message;
    const auto& d = ctx().dispatch;
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = pass;
    fb.attachmentCount = 1;
    // The framebuffer refers to this view without owning it, so target has to outlive the
    // framebuffer; TearDown keeps that order.
    fb.pAttachments = &target->view;
    fb.width = kWidth;
    fb.height = kHeight;
    fb.layers = 1;
    ASSERT_EQ(d.vkCreateFramebuffer(ctx().device, &fb, nullptr, &framebuffer), VK_SUCCESS);
  }
  // GoogleTest calls this even when SetUp stopped early, hence the checks on the device and the
  // handles. The objects that hold Vulkan resources are released before the base TearDown runs.
  void TearDown() override {
    if (device && device->ok()) {
      const auto& d = ctx().dispatch;
      if (framebuffer) d.vkDestroyFramebuffer(ctx().device, framebuffer, nullptr);
      if (pass) d.vkDestroyRenderPass(ctx().device, pass, nullptr);
    }
    target.reset();
    ui.reset();
    compositor.reset();
    resources.reset();
    tracker.reset();
    VulkanDeviceTest::TearDown();
  }

  // One submission: `before` outside the pass, `inside` within it (cleared to black), then the image read back.
  std::vector<uint8_t> Draw(const std::function<void(VkCommandBuffer)>& before,
                            const std::function<void(VkCommandBuffer)>& inside) {
    VkCommandBuffer cmd = device->Begin();
    Error error;
    ++serial;
    EXPECT_TRUE(resources->BeginSubmission(cmd, serial, error)) << error.message;
    // Uploads record transfer commands, which Vulkan does not allow inside a render pass, so they
    // need this place ahead of vkCmdBeginRenderPass.
    before(cmd);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Must come before the pass begins, since the pass expects the image to be in the colour
    // attachment layout already.
    EXPECT_TRUE(tracker->Transition(cmd, target->image, range, ColorAttachmentState(), error)) << error.message;
    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {kWidth, kHeight}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    const auto& d = ctx().dispatch;
    d.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    inside(cmd);
    d.vkCmdEndRenderPass(cmd);
    device->SubmitAndWait();
    // Retiring is allowed only now that the submission has been waited for, and it uses the serial
    // the commands were recorded under.
    ui->Retire(serial);
    compositor->Retire(serial);
    resources->Retire(serial);
    // The readback is a submission of its own, with its own store and the next serial. SetUp uses
    // 1, so the first Draw submits as 2 and reads back as 3.
    ResourceStore readback(ctx());
    return testing::ReadImage(*device, readback, *tracker, target->image, VK_IMAGE_ASPECT_COLOR_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT, kWidth, kHeight, 4, ++serial);
  }

  // 0xAARRGGBB of a B8G8R8A8 texel.
  static uint32_t At(const std::vector<uint8_t>& image, uint32_t x, uint32_t y) {
    uint32_t texel;
    // Rows are tightly packed at 4 bytes a texel, so (32, 2) lies at byte (2 x 64 + 32) x 4 = 640.
    // memcpy avoids an unaligned read through a cast pointer.
    std::memcpy(&texel, image.data() + (size_t(y) * kWidth + x) * 4, 4);
    return texel;
  }

  std::unique_ptr<ImageTracker> tracker;
  std::unique_ptr<ResourceStore> resources;
  std::unique_ptr<FrontbufferCompositor> compositor;
  std::unique_ptr<UiRenderer> ui;
  std::shared_ptr<TextureResource> target;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  // The last serial handed out. It is raised before use, so numbers start at 1 and don't repeat
  // within a test.
  uint64_t serial = 0;
};

// The compositor draws first and the UI second in the same pass, so the half-transparent quad
// blends with the frame and not with the clear colour.
TEST_F(PresentationDrawTest, TheFrameIsFittedAtItsAspectAndTheUiIsDrawnOverIt) {
  const uint64_t kFrame = 500, kChecker = 1000001;
  std::vector<uint8_t> image = Draw(
      [&](VkCommandBuffer) {
        Error error;
        ASSERT_TRUE(resources->UploadTexture(kFrame, Rgba(16, 9, std::vector<uint32_t>(16 * 9, 0xFF0000FF)), 1, error))
            << error.message;  // red
        // Black and white columns, sampled without filtering.
        ASSERT_TRUE(resources->UploadTexture(kChecker, Rgba(2, 1, {0xFF000000, 0xFFFFFFFF}), 1, error))
            << error.message;
        ASSERT_TRUE(ui->PrepareFrame(*resources, error)) << error.message;
      },
      [&](VkCommandBuffer cmd) {
        Error error;
        ASSERT_TRUE(compositor->Draw(cmd, *resources, *resources->FindTexture(kFrame), nullptr, kFormat,
                                     {kWidth, kHeight}, 16, 9, error))
            << error.message;
        // Three quads: opaque green, half-transparent blue, and the checker texture.
        const std::vector<UiVertex> vertices = {
            V(4, 8, 0, 0, 0xFF00FF00),   V(20, 8, 0, 0, 0xFF00FF00),   V(20, 16, 0, 0, 0xFF00FF00),
            V(4, 16, 0, 0, 0xFF00FF00),  V(40, 20, 0, 0, 0x80FF0000),  V(56, 20, 0, 0, 0x80FF0000),
            V(56, 30, 0, 0, 0x80FF0000), V(40, 30, 0, 0, 0x80FF0000),  V(24, 30, 0, 0, 0xFFFFFFFF),
            V(32, 30, 1, 0, 0xFFFFFFFF), V(32, 38, 1, 1, 0xFFFFFFFF),  V(24, 38, 0, 1, 0xFFFFFFFF)};
        // Both halves hold the same two triangles over vertices 0 to 3; the base vertex of a draw
        // moves them to its own quad.
        const std::vector<uint16_t> indices = {0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 3};
        UiBatch batch;
        ASSERT_TRUE(ui->UploadBatch(*resources, vertices, indices, batch, error)) << error.message;
        const VkRect2D whole{{0, 0}, {kWidth, kHeight}};
        // The leading numbers are index count, first index and base vertex. Green uses vertices 0
        // to 3, blue starts at index 6 with base 4 and so uses 4 to 7, and the checker reuses the
        // first six indices with base 8 for vertices 8 to 11.
        UiDraw green{6, 0, 0, true, nullptr, true, false, whole};
        UiDraw blue{6, 6, 4, true, nullptr, true, false, whole};
        UiDraw checker{6, 0, 8, true, *resources->FindTexture(kChecker), false, false, whole};
        // The green quad's right half only: the scissor cuts it at x = 12.
        green.scissor = {{0, 0}, {12, kHeight}};
        for (const UiDraw* draw : {&green, &blue, &checker}) {
          EXPECT_TRUE(ui->Draw(cmd, kFormat, *resources, batch, *draw, kWidth, kHeight, error)) << error.message;
        }
      });
  // The frame: 64 x 36 in the middle, black bars of 6 rows above and below.
  EXPECT_EQ(At(image, 32, 2), 0xFF000000u);
  EXPECT_EQ(At(image, 32, 45), 0xFF000000u);
  // Rows 6 and 41 are the first and last of the frame, so a frame shifted by one row would fail
  // one of these two checks.
  EXPECT_EQ(At(image, 1, 6), 0xFFFF0000u);
  EXPECT_EQ(At(image, 62, 41), 0xFFFF0000u);
  EXPECT_EQ(At(image, 32, 24), 0xFFFF0000u);
  // Green left of the scissor's edge, the frame right of it.
  EXPECT_EQ(At(image, 8, 12), 0xFF00FF00u);
  EXPECT_EQ(At(image, 16, 12), 0xFFFF0000u);
  // Blue at alpha 128/255 over red.
  const uint32_t blended = At(image, 48, 25);
  // Red keeps 255 x (1 - 128/255) = 127 and blue adds 255 x 128/255 = 128. The tolerance of 1
  // allows for rounding.
  EXPECT_NEAR(int(blended >> 16 & 0xFF), 127, 1) << std::hex << blended;
  EXPECT_EQ(blended >> 8 & 0xFF, 0u);
  EXPECT_NEAR(int(blended & 0xFF), 128, 1) << std::hex << blended;
  // The checker's left column black, its right white.
  EXPECT_EQ(At(image, 26, 34), 0xFF000000u);
  EXPECT_EQ(At(image, 30, 34), 0xFFFFFFFFu);
}

// The guest's gamma ramp maps each channel through its own 10-bit field: here red 0..255 to 1023..3, green to half
// of the identity, blue to a constant.
TEST_F(PresentationDrawTest, TheGuestsGammaRampMapsTheComposedColours) {
  const uint64_t kFrame = 501;
  GammaRamp ramp{};
  // Red sits in bits 20 to 29, green in 10 to 19 and blue in 0 to 9. Entry 64 has red 1023 - 256 =
  // 767, and entry 128 has green 256.
  for (uint32_t i = 0; i < 256; ++i) ramp[i] = (1023 - 4 * i) << 20 | (2 * i) << 10 | 700;
  std::vector<uint8_t> image = Draw(
      [&](VkCommandBuffer) {
        Error error;
        // 8-bit (R, G, B) = (0x40, 0x80, 0xC0)
        ASSERT_TRUE(resources->UploadTexture(kFrame, Rgba(16, 9, std::vector<uint32_t>(16 * 9, 0xFFC08040)), 1, error))
            << error.message;
      },
      [&](VkCommandBuffer cmd) {
        Error error;
        ASSERT_TRUE(compositor->Draw(cmd, *resources, *resources->FindTexture(kFrame), &ramp, kFormat,
                                     {kWidth, kHeight}, 16, 9, error))
            << error.message;
      });
  const uint32_t texel = At(image, 32, 24);  // 0xAARRGGBB
  // Scales a 10-bit ramp value to the 8 bits of the target: 767 gives 191, 256 gives 64 and 700
  // gives 174.
  auto eight = [](uint32_t ten) { return int(std::lround(ten * 255.0 / 1023.0)); };
  EXPECT_NEAR(int(texel >> 16 & 0xFF), eight(1023 - 4 * 0x40), 1) << std::hex << texel;
  EXPECT_NEAR(int(texel >> 8 & 0xFF), eight(2 * 0x80), 1) << std::hex << texel;
  EXPECT_NEAR(int(texel & 0xFF), eight(700), 1) << std::hex << texel;
  // Entry 0 of the ramp has red 1023 and blue 700, so bars that went through the ramp would not be
  // black.
  EXPECT_EQ(At(image, 32, 2), 0xFF000000u);  // the bars stay as cleared
}

// The image that Draw returns is not used; the helper only provides an open pass and a current
// submission, so that a refusal comes from the argument being tested.
TEST_F(PresentationDrawTest, UiBatchesAndDrawsOutsideTheirBoundsAreRefusedBeforeAnythingIsRecorded) {
  Draw([&](VkCommandBuffer) {
         Error error;
         ASSERT_TRUE(ui->PrepareFrame(*resources, error)) << error.message;
       },
       [&](VkCommandBuffer cmd) {
         Error error;
         UiBatch batch;
         const std::vector<UiVertex> none, many(UiRenderer::kMaxVertices + 1), three(3);
         const std::vector<uint16_t> tooMany(UiRenderer::kMaxIndices + 1), indices = {0, 1, 2, 2, 1, 3};
         // Each pair has one bad side: no vertices, one vertex too many, or one index too many.
         for (const auto& [vertices, indexes] : {std::pair{&none, &indices}, std::pair{&many, &indices},
                                                 std::pair{&three, &tooMany}}) {
           EXPECT_FALSE(ui->UploadBatch(*resources, *vertices, *indexes, batch, error));
           EXPECT_EQ(error.operation, "UI batch");
           EXPECT_EQ(error.message, "Invalid UI vertex/index count");
         }
         // The last index, 3, points past the three vertices, and the upload still accepts it.
         // Index values are checked against the range that a draw uses.
         ASSERT_TRUE(ui->UploadBatch(*resources, three, indices, batch, error)) << error.message;
         const VkRect2D whole{{0, 0}, {kWidth, kHeight}};
         // The batch has 3 vertices and 6 indices. After the zero width, the cases run past the
         // indices (1 + 6 = 7), past the vertices in a draw without indices (4), onto index 3,
         // onto vertex 2 + 1 = 3 through the base vertex, and below zero with 0 - 1.
         struct Case {
           UiDraw draw;
           uint32_t width;
           const char* message;
         } cases[] = {
             {{3, 0, 0, true, nullptr, true, false, whole}, 0, "UI batch/coordinate space is invalid"},
             {{6, 1, 0, true, nullptr, true, false, whole}, kWidth, "UI draw exceeds owned batch"},
             {{4, 0, 0, false, nullptr, true, false, whole}, kWidth, "UI draw exceeds owned batch"},
             {{6, 0, 0, true, nullptr, true, false, whole}, kWidth, "UI index/base vertex exceeds owned vertices"},
             {{3, 0, 1, true, nullptr, true, false, whole}, kWidth, "UI index/base vertex exceeds owned vertices"},
             {{3, 0, -1, true, nullptr, true, false, whole}, kWidth, "UI index/base vertex exceeds owned vertices"},
         };
         for (const Case& c : cases) {
           EXPECT_FALSE(ui->Draw(cmd, kFormat, *resources, batch, c.draw, c.width, kHeight, error)) << c.message;
           EXPECT_EQ(error.operation, "UI draw");
           EXPECT_EQ(error.message, c.message);
         }
         // The counterpart to the refusals: indices 0 to 2 with base 0 stay within the three
         // vertices, so this draw is accepted although the batch also contains the index 3.
         EXPECT_TRUE(ui->Draw(cmd, kFormat, *resources, batch, {3, 0, 0, true, nullptr, true, false, whole}, kWidth,
                              kHeight, error))
             << error.message;
         // The compositor refuses as well when it is given no frame texture.
         EXPECT_FALSE(compositor->Draw(cmd, *resources, nullptr, nullptr, kFormat, {kWidth, kHeight}, 16, 9, error));
         EXPECT_EQ(error.message, "Invalid image, submission or target");
       });
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
