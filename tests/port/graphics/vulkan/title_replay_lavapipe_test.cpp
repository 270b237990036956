// The test title's native scene through the Vulkan game renderer on the software device: its recorded frames as
// the packet sink receives them, replayed packet by packet with stand-in game shaders for its captured ones (the
// runtime shader store serves the real ones), their clears, draws and resolves recorded under the validation layer
// and the swap's front buffer found.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "cvar/cvar.h"
#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"
#include "title_run.h"
#include "title_scene_reference.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

std::vector<RenderPacket> RecordTitlePackets() {
  native::NativeRendererMode.store(1);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  native::Renderer::ReplaceInstanceForTesting();
  std::mutex mutex;
  std::vector<RenderPacket> packets;
  EXPECT_TRUE(native::Renderer::Get().SetPacketSink(
      [&](RenderPacket&& packet, std::string&) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(packet));
        return true;
      },
      nullptr));
  test_support::RunTitleDevicePath();
  native::Renderer::ReplaceInstanceForTesting();  // the replay worker ends
  return packets;
}

class TitleReplayTest : public VulkanDeviceTest {};

TEST_F(TitleReplayTest, TheTitlesNativeScenePacketsAreReplayed) {
  std::vector<RenderPacket> packets = RecordTitlePackets();
  ASSERT_FALSE(packets.empty());
  // The title's inline vertices: a float3 position and a B8G8R8A8 colour in stream 0.
  const CompiledShader vs = testing::InlineColourVertexShader("float3"), ps = testing::InlineColourPixelShader(false);
  GameRenderer renderer(
      ctx(),
      [&](const guest::ShaderCapture& capture) {
        ShaderStoreResult result;
        result.status = 1;
        result.shader = capture.vertex ? vs : ps;
        return result;
      },
      CapturedTextureDecoder(), AliasOptions{});
  Error error;
  ASSERT_TRUE(renderer.Initialize({}, error, false)) << error.message;

  uint64_t frames = 0, drawPackets = 0, recorded = 0, fronts = 0;
  std::shared_ptr<TextureResource> front;
  std::vector<std::string> failures;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  for (const RenderPacket& packet : packets) {
    if (!cmd) {
      cmd = device->Begin();
      ASSERT_TRUE(renderer.BeginFrame(cmd, ++frames, error, VK_NULL_HANDLE)) << error.message;
    }
    if (packet.index() != kSwapPacketIndex) {
      drawPackets += packet.index() == 0;
      if (!renderer.RecordPacket(packet, cmd, error)) failures.push_back(error.operation + ": " + error.message);
      continue;
    }
    renderer.EndFrame();
    recorded += renderer.draws;
    if (auto found = renderer.FindFrontBuffer(std::get<SwapPacket>(packet), error)) {
      front = std::move(found);
      ++fronts;
    }
    device->SubmitAndWait();
    renderer.Retire(frames);
    cmd = VK_NULL_HANDLE;
  }
  if (cmd) {
    renderer.EndFrame();
    device->SubmitAndWait();
    renderer.Retire(frames);
  }
  ASSERT_GE(frames, 2u);
  EXPECT_GT(drawPackets, 0u);
  // Every frame draws its inline, plain and indexed draws: the indexed one from the indices captured with it.
  EXPECT_GE(recorded, 4 * (frames - 1));
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GE(fronts, frames - 1);
  // The title's scene over its clear colour, resolved into its front buffer: its vertices fetched from the streams
  // the draws captured and from the inline strip, in their colours.
  ASSERT_TRUE(front);
  ASSERT_EQ(front->width, test_support::kSceneWidth);
  ASSERT_EQ(front->height, test_support::kSceneHeight);
  const auto pixels = testing::ReadImage(*device, renderer.resources(), renderer.tracker(), front->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 1280, 720, 4, ++frames);
  ASSERT_EQ(pixels.size(), 1280u * 720 * 4);
  EXPECT_EQ(test_support::CompareWithTitleScene(pixels.data(), 1280 * 4, false), "");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
