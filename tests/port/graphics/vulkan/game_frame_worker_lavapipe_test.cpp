// The game frame worker on the software device under the validation layer: frames of clears, resolves and a
// swap recorded and submitted, their output copies read back; the packet queue's hand-off, cancellation and stop
// with the frame thread running.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "graphics/vulkan/game_frame_worker.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

constexpr uint32_t kFrontPage = 0x1F000;

SurfaceDesc ColourTarget(uint32_t width, uint32_t height) { return {7, 0, width, height, 0, 0, 0, 4, 0}; }

// One frame as the replay hands it over: a clear of an 8:8:8:8 colour target, its resolve into the front buffer's
// page, the swap.
void AppendFrame(std::vector<RenderPacket>& out, std::array<float, 4> colour, uint64_t frame, uint32_t width = 16,
                 uint32_t height = 8) {
  ClearPacket clear;
  clear.flags = 1;
  clear.color = colour;
  clear.colorTargets[0] = ColourTarget(width, height);
  out.emplace_back(std::move(clear));
  out.emplace_back(testing::ResolveToTexture(ColourTarget(width, height), kFrontPage, width, height));
  SwapPacket swap;
  swap.frame = frame;
  swap.frontbuffer_page = kFrontPage;
  out.emplace_back(swap);
}

class GameFrameWorkerTest : public VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    worker = std::make_unique<GameFrameWorker>(ctx(), queueMutex, nullptr, nullptr);
    Error error;
    ASSERT_TRUE(worker->Initialize({}, error, false)) << error.message;
  }
  void TearDown() override {
    worker.reset();
    VulkanDeviceTest::TearDown();
  }

  // Submits every packet; the result of the last one, with its front texture.
  bool SubmitAll(std::vector<RenderPacket> packets, std::shared_ptr<TextureResource>& front, Error& error) {
    bool ok = true;
    for (RenderPacket& packet : packets) {
      ok = worker->Submit(std::move(packet), front, error);
      if (!ok) break;
    }
    return ok;
  }

  std::vector<uint8_t> Read(const TextureResource& texture) {
    ResourceStore store(ctx());
    return testing::ReadImage(*device, store, worker->renderer().tracker(), texture.image, VK_IMAGE_ASPECT_COLOR_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT, texture.width, texture.height, 4, ++readSerial);
  }

  static void ExpectAll(const std::vector<uint8_t>& pixels, std::array<uint8_t, 4> rgba) {
    ASSERT_FALSE(pixels.empty());
    for (size_t i = 0; i < pixels.size(); i += 4) {
      for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(pixels[i + c], rgba[c], 1) << "pixel " << i / 4 << " channel " << c;
    }
  }

  std::mutex queueMutex;
  std::unique_ptr<GameFrameWorker> worker;
  uint64_t readSerial = 1000;
};

TEST_F(GameFrameWorkerTest, ClearResolveAndSwapGiveTheOutputCopyOfTheFrontBuffer) {
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {0.25f, 0.5f, 0.75f, 1.0f}, 1);
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(std::move(frame), front, error)) << error.message;
  ASSERT_TRUE(front);
  EXPECT_EQ(front->width, 16u);
  EXPECT_EQ(front->height, 8u);
  EXPECT_EQ(front->format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(worker->frameSerial(), 1u);
  ExpectAll(Read(*front), {64, 128, 191, 255});

  // The next frame's colour reaches the screen through a copy the presenter does not share with the front buffer.
  std::vector<RenderPacket> next;
  AppendFrame(next, {1.0f, 0.0f, 0.0f, 1.0f}, 2);
  std::shared_ptr<TextureResource> second;
  ASSERT_TRUE(SubmitAll(std::move(next), second, error)) << error.message;
  ASSERT_TRUE(second);
  EXPECT_NE(second->image, front->image);
  ExpectAll(Read(*second), {255, 0, 0, 255});
  ExpectAll(Read(*front), {64, 128, 191, 255});
}

TEST_F(GameFrameWorkerTest, AnOutputSizeOtherThanTheFrontBufferIsBlitted) {
  worker->output_extent = [] { return VkExtent2D{40, 24}; };
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {0.0f, 1.0f, 0.0f, 1.0f}, 1);
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(std::move(frame), front, error)) << error.message;
  ASSERT_TRUE(front);
  EXPECT_EQ(front->width, 40u);
  EXPECT_EQ(front->height, 24u);
  ExpectAll(Read(*front), {0, 255, 0, 255});

  // A zero size keeps the front buffer's own.
  worker->output_extent = [] { return VkExtent2D{0, 24}; };
  std::vector<RenderPacket> same;
  AppendFrame(same, {0.0f, 0.0f, 1.0f, 1.0f}, 2);
  ASSERT_TRUE(SubmitAll(std::move(same), front, error)) << error.message;
  EXPECT_EQ(front->width, 16u);
  ExpectAll(Read(*front), {0, 0, 255, 255});
}

TEST_F(GameFrameWorkerTest, HeldOutputsAreNeverReusedAndTheListKeepsAtMostFour) {
  std::vector<std::shared_ptr<TextureResource>> held;
  Error error;
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    std::vector<RenderPacket> packets;
    AppendFrame(packets, {float(frame) / 8.0f, 0.0f, 0.0f, 1.0f}, frame);
    std::shared_ptr<TextureResource> front;
    ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
    ASSERT_TRUE(front);
    for (const auto& earlier : held) EXPECT_NE(earlier->image, front->image) << "frame " << frame;
    held.push_back(front);
    EXPECT_LE(worker->outputTextureCount(), 4u);
  }
  // Every held frame still shows its own colour.
  for (size_t i = 0; i < held.size(); ++i) {
    const uint8_t red = uint8_t(std::lround(255.0 * double(i + 1) / 8.0));
    ExpectAll(Read(*held[i]), {red, 0, 0, 255});
  }
  // Released ones are taken again: the next frame makes no new texture.
  std::set<VkImage> images;
  for (const auto& texture : held) images.insert(texture->image);
  held.clear();
  std::vector<RenderPacket> packets;
  AppendFrame(packets, {0.0f, 0.0f, 0.0f, 1.0f}, 7);
  std::shared_ptr<TextureResource> front;
  ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
  EXPECT_TRUE(images.count(front->image));
}

TEST_F(GameFrameWorkerTest, AFrontBufferWithoutResolveFailsTheFrameAndStopsTheRenderer) {
  SwapPacket swap;
  swap.frame = 1;
  swap.frontbuffer_page = 0x2000;
  std::shared_ptr<TextureResource> front;
  Error error;
  EXPECT_FALSE(worker->Submit(swap, front, error));
  EXPECT_EQ(error.message, "Front buffer has no completed native resolve");
  EXPECT_FALSE(front);
  EXPECT_FALSE(worker->Submit(ClearPacket{}, front, error));
  EXPECT_EQ(error.operation, "Game frame");
  EXPECT_EQ(error.message, "Renderer stopped");
}

TEST_F(GameFrameWorkerTest, TheFramePacketLimitIsTwoHundredAndSixtyTwoThousandOneHundredAndFortyFour) {
  std::shared_ptr<TextureResource> front;
  Error error;
  for (size_t i = 0; i < kFramePacketLimit; ++i) {
    ASSERT_TRUE(worker->Submit(PassPacket{4, uint32_t(i)}, front, error)) << i;
  }
  EXPECT_FALSE(worker->Submit(PassPacket{4, 0}, front, error));
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(error.message, "Frame packet limit exceeded");
  EXPECT_TRUE(worker->failed());
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {1, 1, 1, 1}, 1);
  EXPECT_FALSE(SubmitAll(std::move(frame), front, error));
  EXPECT_EQ(error.message, "Renderer stopped");
}

TEST(MemoizeFinal, KeepsFinalAnswersUntilTheCaptureChanges) {
  int calls = 0;
  uint32_t status = 0;
  ShaderProvider memo = MemoizeFinal([&](const guest::ShaderCapture&) {
    ++calls;
    return ShaderStoreResult{status, nullptr, status == 2 ? "broken" : ""};
  });
  guest::ShaderCapture capture;
  capture.key = 5;
  capture.container = {1, 2, 3};
  EXPECT_EQ(memo(capture).status, 0u);
  EXPECT_EQ(memo(capture).status, 0u);
  EXPECT_EQ(calls, 2);  // pending is asked again
  status = 2;
  EXPECT_EQ(memo(capture).message, "broken");
  status = 1;
  EXPECT_EQ(memo(capture).status, 2u);  // served from the map
  EXPECT_EQ(calls, 3);
  capture.container.push_back(4);
  EXPECT_EQ(memo(capture).status, 1u);
  capture.key = 6;
  EXPECT_EQ(memo(capture).status, 1u);
  EXPECT_EQ(calls, 5);
}

// Holds the frame thread in the frame-complete callback until released: the frame stays in the hand-off slot.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

std::vector<RenderPacket> Frame(std::array<float, 4> colour, uint64_t number) {
  std::vector<RenderPacket> packets;
  AppendFrame(packets, colour, number);
  return packets;
}

class GameFrameThreadTest : public GameFrameWorkerTest {
 protected:
  void TearDown() override {
    if (producer.joinable()) producer.join();
    // The delivered textures belong to the worker's device: they go first.
    delivered.clear();
    GameFrameWorkerTest::TearDown();
  }
  void StartWorker() {
    worker->StartWorker([this](std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
      gate.Enter();
      std::lock_guard lock(deliveredMutex);
      delivered.emplace_back(swap.frame, std::move(texture));
    });
  }
  std::vector<uint64_t> DeliveredFrames() {
    std::lock_guard lock(deliveredMutex);
    std::vector<uint64_t> frames;
    for (const auto& [frame, texture] : delivered) frames.push_back(frame);
    return frames;
  }
  // Submits the packets on a producer thread of its own; the future holds the last submit's error.
  std::future<Error> SubmitOnThread(std::vector<RenderPacket> packets) {
    auto task = std::make_shared<std::packaged_task<Error()>>([this, packets = std::move(packets)]() mutable {
      std::shared_ptr<TextureResource> texture;
      Error error;
      SubmitAll(std::move(packets), texture, error);
      return error;
    });
    std::future<Error> result = task->get_future();
    producer = std::thread([task] { (*task)(); });
    return result;
  }
  // The first frame handed to the frame thread, which records it and then waits in its delivery.
  void HandOverFirstFrame(std::vector<RenderPacket> packets) {
    std::shared_ptr<TextureResource> front;
    Error error;
    ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
    EXPECT_FALSE(front);  // delivered through the callback
    gate.WaitEntered(1);
  }

  Gate gate;
  std::mutex deliveredMutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<TextureResource>>> delivered;
  std::thread producer;
};

TEST_F(GameFrameThreadTest, ASecondSwapWaitsForTheFrameBeingRecordedThenHandsOver) {
  StartWorker();
  ASSERT_NO_FATAL_FAILURE(HandOverFirstFrame(Frame({1, 0, 0, 1}, 1)));
  std::future<Error> result = SubmitOnThread(Frame({0, 1, 0, 1}, 2));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(result.get().message, "");
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{1, 2}));
  ExpectAll(Read(*delivered[0].second), {255, 0, 0, 255});
  ExpectAll(Read(*delivered[1].second), {0, 255, 0, 255});
}

TEST_F(GameFrameThreadTest, CancelReleasesAWaitingSwapForGood) {
  StartWorker();
  ASSERT_NO_FATAL_FAILURE(HandOverFirstFrame(Frame({1, 0, 0, 1}, 1)));
  std::future<Error> result = SubmitOnThread(Frame({0, 1, 0, 1}, 2));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  worker->Cancel();
  EXPECT_EQ(result.get().message, "Rendering cancelled");
  gate.Open();
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{1}));  // the frame already recorded is still delivered
  std::shared_ptr<TextureResource> front;
  Error error;
  EXPECT_FALSE(worker->Submit(ClearPacket{}, front, error));
  EXPECT_EQ(error.message, "Renderer stopped");
}

TEST_F(GameFrameThreadTest, StopRecordsAndDeliversTheFrameWaitingInTheHandOff) {
  StartWorker();
  gate.Open();
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(Frame({0, 0, 1, 1}, 9), front, error)) << error.message;
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{9}));
  // After the stop, swaps are recorded on the producer's thread again.
  ASSERT_TRUE(SubmitAll(Frame({1, 1, 0, 1}, 10), front, error)) << error.message;
  ASSERT_TRUE(front);
  ExpectAll(Read(*front), {255, 255, 0, 255});
}

TEST_F(GameFrameThreadTest, AFrameFailedOnTheFrameThreadStopsTheRenderer) {
  gate.Open();
  StartWorker();
  SwapPacket broken;
  broken.frame = 1;
  broken.frontbuffer_page = 0x2000;  // nothing was resolved there
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(worker->Submit(broken, front, error)) << error.message;
  // The next swap waits for the failed frame and is refused with its error, or, arriving after it, as stopped.
  EXPECT_FALSE(worker->Submit(SwapPacket{2}, front, error));
  EXPECT_TRUE(error.message == "Front buffer has no completed native resolve" || error.message == "Renderer stopped")
      << error.message;
  worker->StopWorker();
  EXPECT_TRUE(worker->failed());
  EXPECT_TRUE(DeliveredFrames().empty());
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
