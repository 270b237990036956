// The test title's frames end to end through the Renderer: its device calls are recorded on the title's thread,
// handed to the recording worker at each swap and replayed there in recording order, into the Direct3D 12 side
// or as packets into a packet sink, with each frame closed by its swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "cvar/cvar.h"
#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "native_presentation_double.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/native_renderer.h"
#include "recording_replay_target.h"
#include "runtime/runtime.h"
#include "title_run.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
using Call = test_support::RecordingReplayTarget::Call;

void RunTitle() {
  test_support::RunTitleDevicePath();
  // Every frame's swap waited for the worker: all of it was replayed before the title returned.
  EXPECT_TRUE(Renderer::Get().use_worker());
  EXPECT_EQ(Renderer::Get().completed_batches(), Renderer::Get().queued_batches());
  EXPECT_GE(Renderer::Get().queued_batches(), uint64_t(test_title::device::kDeviceFrames));
}

// The constants each frame's ring loads from memory and the command buffer it calls reached the record-time mirror
// through the dependency capture's walk of the ring (made when a packet sink is installed); the buffer ran after the
// load, with the last frame's fence.
void ExpectRingDependenciesWalked() {
  namespace device = test_title::device;
  const Pm4Mirror& mirror = Renderer::Get().recording_mirror();
  EXPECT_EQ(mirror.alu_read_failures, 0u);
  EXPECT_EQ(mirror.indirect_read_failures, 0u);
  EXPECT_GE(mirror.indirect_packets, uint64_t(device::kDeviceFrames));
  for (uint32_t i = 0; i < device::kLoadedConstantDwords; ++i) {
    EXPECT_EQ(mirror.reg(device::kLoadedConstantRegister + i), i == 4 ? device::kDeviceFrames : 0x3F800000u + i) << i;
  }
}

class RendererTitle : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeRendererMode.store(1);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
    Renderer::ReplaceInstanceForTesting();
  }
  void TearDown() override {
    NativeRendererMode.store(0);
    Renderer::ReplaceInstanceForTesting();
  }
};

TEST_F(RendererTitle, TheDrawsOfEveryFrameAreReplayedInOrderAndEachFrameEndsWithItsSwap) {
  test_support::RecordingReplayTarget::Log log;
  Renderer::Get().SetReplayTarget(std::make_unique<test_support::RecordingReplayTarget>(log));
  RunTitle();
  std::vector<std::vector<Call>> frames(1);
  std::vector<uint64_t> swaps;
  for (const auto& record : log.Take()) {
    if (record.call >= Call::kResetSplitTracking) continue;  // the draw path's notes, not replayed commands
    frames.back().push_back(record.call);
    if (record.call == Call::kSwap) {
      swaps.push_back(record.args[1]);
      frames.emplace_back();
    }
  }
  const uint32_t n = test_title::device::kDeviceFrames;
  ASSERT_EQ(swaps.size(), n);
  EXPECT_TRUE(frames.back().empty());
  frames.pop_back();
  const std::vector<Call> frame = {Call::kClear,
                                   Call::kBeginTiling,
                                   Call::kDrawVertices,
                                   Call::kDrawIndexedVertices,
                                   Call::kDrawInlineVertices,
                                   Call::kDrawInlineVertices,  // the textured strip
                                   Call::kDrawInlineVertices,  // the stacked quad
                                   Call::kDrawInlineVertices,  // the cape
                                   Call::kDrawInlineVertices,
                                   Call::kEndTiling,
                                   Call::kResolve,
                                   Call::kSwap};
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(frames[i], frame) << "frame " << i + 1;
    EXPECT_EQ(swaps[i], swaps[0] + i);  // the bridge's swap numbers, one per frame
  }
}

TEST_F(RendererTitle, WithAPacketSinkEveryFrameBecomesItsPacketsClosedByASwapPacket) {
  std::vector<size_t> kinds;
  std::vector<uint64_t> frames;
  std::vector<std::vector<uint32_t>> indices;  // of each indexed draw
  std::thread::id sink_thread;
  size_t textured_draws = 0;
  std::vector<std::pair<uint32_t, uint32_t>> texture_formats;  // linear format code, levels
  std::vector<std::vector<uint8_t>> stacked_layers;              // the stacked texture's texel bytes, layer by layer
  std::vector<uint32_t> stream_updates;                         // the update kind of each plain or indexed draw
  ASSERT_TRUE(Renderer::Get().SetPacketSink(
      [&](graphics::RenderPacket&& packet, std::string&) {
        sink_thread = std::this_thread::get_id();
        kinds.push_back(packet.index());
        if (auto* draw = std::get_if<graphics::DrawPacketOwner>(&packet); draw && (*draw)->indexed) {
          // The buffer's window from the draw's first index on, widened to 32 bits.
          const graphics::CapturedBufferUpdate& update = (*draw)->indexUpdate;
          EXPECT_NE((*draw)->indexBufferId, 0u);
          EXPECT_EQ((*draw)->indexFormat, 1u);
          EXPECT_EQ((*draw)->first, update.first / 2);
          EXPECT_TRUE((*draw)->capturedIndices.empty());
          std::vector<uint32_t> widened(update.bytes.size() / 4);
          if (!widened.empty()) std::memcpy(widened.data(), update.bytes.data(), update.bytes.size());
          indices.push_back(widened);
        }
        if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) frames.push_back(swap->frame);
        if (auto* draw = std::get_if<graphics::DrawPacketOwner>(&packet); draw && !(*draw)->inlineVertices) {
          // Stream 0 of the scene's vertex buffer: the whole of it, in host order, with the first draw that reads
          // it; the draws after it find it held.
          namespace device = test_title::device;
          const graphics::DrawPacket& d = **draw;
          EXPECT_EQ(d.streams.size(), 1u);
          if (d.streams.empty()) return true;
          const graphics::StreamRecord& stream = d.streams[0];
          EXPECT_EQ(stream.slot, 0u);
          EXPECT_EQ(stream.stride, device::kSceneVertexStride);
          EXPECT_EQ(stream.address, device::kSceneVertices);
          EXPECT_EQ(stream.update.endian, 2u);
          stream_updates.push_back(stream.update.kind);
          if (stream.update.kind == 2 &&
              stream.update.bytes.size() == device::kSceneVertexCount * device::kSceneVertexStride) {
            device::SceneVertex last;
            std::memcpy(&last, stream.update.bytes.data() + (device::kSceneVertexCount - 1) * 16, 16);
            EXPECT_EQ(last.x, device::kSceneRectangle[3].x);
            EXPECT_EQ(last.y, device::kSceneRectangle[3].y);
            EXPECT_EQ(last.argb, device::kSceneRectangle[3].argb);
          }
        }
        auto* held = std::get_if<std::shared_ptr<graphics::DrawPacket>>(&packet);
        if (const graphics::DrawPacket* draw = held ? held->get() : nullptr; draw && textured_draws++ == 0) {
          // The scene's textures, decoded from the draw's own captures: tiled 8:8:8:8, linear DXT1, tiled DXT4/5
          // with mips, and the stacked tiled 8:8:8:8 layers.
          EXPECT_TRUE(draw->textureCaptureFailures.empty());
          for (uint32_t slot = 1; slot <= test_title::device::kSceneTextureSlots; ++slot) {
            const auto& capture = draw->textureCaptures[slot];
            if (!capture) {
              ADD_FAILURE() << "slot " << slot << " has no capture";
              continue;
            }
            graphics::LinearTexture texture;
            std::string error;
            EXPECT_TRUE(DecodeTextureLayout(capture->fetch.data(), *capture, texture, error)) << error;
            texture_formats.push_back({texture.format, texture.mips});
            if (slot != test_title::device::kSceneTextureSlots) continue;
            for (const graphics::LinearSubresource& layer : texture.subresources) {
              const uint64_t bytes = uint64_t(layer.rowPitch) * layer.rowCount;
              if (layer.offset + bytes > texture.data.size()) {
                ADD_FAILURE() << "layer outside the texture's data";
                break;
              }
              stacked_layers.emplace_back(texture.data.begin() + layer.offset,
                                          texture.data.begin() + layer.offset + bytes);
            }
          }
        }
        return true;
      },
      nullptr));
  RunTitle();
  EXPECT_NE(sink_thread, std::this_thread::get_id());  // the worker's thread, not the title's or this one
  const uint32_t n = test_title::device::kDeviceFrames;
  ASSERT_EQ(frames.size(), n);
  for (uint32_t i = 1; i < n; ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
  // Per frame: clear, tiling pass, seven draws (the textured strip the fourth, the stacked quad the fifth, the cape
  // the sixth), its end, the resolve, the ring mirrors, then the swap.
  size_t frame_start = 0, frame = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != graphics::kSwapPacketIndex) continue;
    std::vector<size_t> draws_and_clears;
    for (size_t j = frame_start; j < i; ++j) {
      if (kinds[j] != 4) draws_and_clears.push_back(kinds[j]);  // pass packets: tiling and ring mirrors
    }
    EXPECT_EQ(draws_and_clears, (std::vector<size_t>{1, 0, 0, 0, 0, 0, 0, 0, 2})) << "frame " << frame;
    frame_start = i + 1;
    ++frame;
  }
  EXPECT_EQ(frame, n);
  EXPECT_EQ(texture_formats, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {8, 1}, {10, 8}, {3, 1}}));
  // The stacked texture's two layers, each of its own grey: the title's bytes of that layer.
  ASSERT_EQ(stacked_layers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<uint8_t>& layer = stacked_layers[i];
    EXPECT_EQ(layer.size(), 32u * 32 * 4) << i;
    EXPECT_EQ(std::count(layer.begin(), layer.end(), test_title::device::kSceneStackedLayerBytes[i]),
              std::ptrdiff_t(layer.size())) << i;
  }
  // The indexed draw's 16-bit big-endian indices, captured with every frame (the title unlocks the buffer after
  // each draw) and in host order.
  const auto& guest = test_title::device::kIndices;
  ASSERT_EQ(indices.size(), n);
  for (const std::vector<uint32_t>& drawn : indices) EXPECT_EQ(drawn, std::vector<uint32_t>(guest, guest + 6));
  ExpectRingDependenciesWalked();
  std::vector<uint32_t> expected_updates(2 * n, 0);
  expected_updates[0] = 2;
  EXPECT_EQ(stream_updates, expected_updates);
}

}  // namespace
