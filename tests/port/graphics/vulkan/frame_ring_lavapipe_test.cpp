// The presenter's frame ring on the software device, presenting to a window of the private X server under the
// validation layer (synchronisation validation on).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "graphics/vulkan/frame_ring.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// Presents real frames through a FrameRing and checks the returned codes, the serials and the
// retire calls. The fixture makes the swapchain first, because the ring is initialised from it,
// and points the callbacks at its own mutex and list; tests then add prepare or paint to the same
// callbacks. Teardown runs the other way: the ring is retired, the swapchain destroyed, and the
// base fixture comes last. Whenever a test makes the swapchain again, it initialises the ring
// again before the next Present.
class FrameRingTest : public testing::VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // tested here before ctx() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Error error;
    ASSERT_TRUE(swapchain.Create(ctx(), {64, 64}, true, error)) << error.message;
    ASSERT_TRUE(swapchain.handle);
    ASSERT_TRUE(ring.Initialize(ctx(), swapchain, error)) << error.message;
    callbacks.queue_mutex = &queueMutex;
    callbacks.retire = [this](uint64_t serial) { retired.push_back(serial); };
  }
  void TearDown() override {
    // Teardown also runs after a skipped or failed set-up, so the device and the ring are checked
    // before they are used.
    if (device && device->ok()) {
      Error error;
      if (ring.ready()) {
        EXPECT_TRUE(ring.Retire(ctx(), error)) << error.message;
      }
      swapchain.Destroy();
    }
    VulkanDeviceTest::TearDown();
  }

  Swapchain swapchain;
  FrameRing ring;
  FrameCallbacks callbacks;
  std::mutex queueMutex;
  std::vector<uint64_t> retired;
};

TEST_F(FrameRingTest, PresentsFramesAndRetiresEachSubmissionOnce) {
  Error error;
  int prepared = 0;
  callbacks.prepare = [&](VkCommandBuffer, uint64_t serial, Error&) {
    // Counting here as well proves that serials start at 1 and rise by one with each frame, with
    // no gap.
    EXPECT_EQ(serial, uint64_t(++prepared));
    return true;
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(ring.Present(ctx(), swapchain, callbacks, error), 0) << error.message;
  EXPECT_EQ(ring.presented_count(), 6u);
  // Slots alternate: each retire ran before its slot was used again.
  EXPECT_EQ(retired, (std::vector<uint64_t>{1, 2, 3, 4}));
  // With two slots, present 3 retired serial 1 and present 6 retired serial 4. Serials 5 and 6 are
  // still held until this explicit Retire takes them.
  ASSERT_TRUE(ring.Retire(ctx(), error)) << error.message;
  EXPECT_EQ(retired, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(FrameRingTest, CallbackFailuresArePresentedThenReported) {
  struct Case {
    std::function<bool(VkCommandBuffer, uint64_t, Error&)> prepare;
    std::function<void(VkCommandBuffer, uint32_t)> paint;
    const char* operation;
    const char* message;
  };
  // A bare false gets a default text, a std::exception passes on its what(), and anything else
  // thrown, here an int, gets a fixed text. The empty functions also show that either callback may
  // be absent.
  const Case cases[] = {
      {[](VkCommandBuffer, uint64_t, Error&) { return false; }, nullptr, "Game preparation",
       "Frame callback failed without a diagnostic"},
      {[](VkCommandBuffer, uint64_t, Error&) -> bool { throw std::runtime_error("no texture"); }, nullptr,
       "Game preparation", "no texture"},
      {nullptr, [](VkCommandBuffer, uint32_t) { throw 7; }, "Game painting", "Unknown frame callback exception"},
  };
  for (const Case& c : cases) {
    Error error;
    // Failure is sticky, so each case needs the ring initialised again; otherwise the first case's
    // error would decide the rest.
    ASSERT_TRUE(ring.Initialize(ctx(), swapchain, error)) << error.message;
    callbacks.prepare = c.prepare;
    callbacks.paint = c.paint;
    // Read after Initialize, so the check below holds whether or not the count starts again there.
    const uint64_t before = ring.presented_count();
    EXPECT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kFailed);
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(ring.presented_count(), before + 1);  // the frame was still shown
    EXPECT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kFailed);  // sticky
  }
}

// One failed preparation must not end presentation: the presenter's present sets the ring up again.
TEST_F(FrameRingTest, APresentAfterAFailedPreparationPresentsAgain) {
  Error error;
  bool fail = true;
  callbacks.prepare = [&](VkCommandBuffer, uint64_t, Error&) { return !fail; };
  // The failing call still returns kFailed; the recovery shows only in the presents that follow.
  EXPECT_EQ(PresentAndRecover(ring, ctx(), swapchain, callbacks, error), FrameRing::kFailed);
  fail = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PresentAndRecover(ring, ctx(), swapchain, callbacks, error), FrameRing::kPresented) << error.message;
  }
}

// The ring is ready but this swapchain was never created. kNotNow is no failure, so the error must
// stay empty.
TEST_F(FrameRingTest, AZeroSizedSwapchainIsNotNow) {
  Error error;
  Swapchain empty;
  EXPECT_EQ(ring.Present(ctx(), empty, callbacks, error), FrameRing::kNotNow);
  EXPECT_TRUE(error.empty());
}

// The window changes size under the swapchain: the driver says so at acquire or present (code 2), and a swapchain
// made again at the window's size presents; a zero extent (a minimised window) suspends without a swapchain, and
// the next size makes the next generation.
TEST_F(FrameRingTest, AResizedWindowAsksForANewSwapchainAndAZeroExtentSuspendsIt) {
  Error error;
  // Counts whole-line matches over all messages so far, so a result of 1 also rules out a repeated
  // line.
  auto logged = [&](const std::string& line) {
    const auto& messages = device->messages();
    return std::count(messages.begin(), messages.end(), line);
  };
  EXPECT_EQ(swapchain.generation(), 1u);
  ASSERT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kPresented) << error.message;
  SDL_SetWindowSize(device->window(), 96, 80);
  int code = FrameRing::kPresented;
  // The resize reaches the driver some time after the call, so presenting goes on until the code
  // changes: at most 200 tries with 5 ms between them, about a second of sleeping.
  for (int i = 0; i < 200 && code == FrameRing::kPresented; ++i) {
    code = ring.Present(ctx(), swapchain, callbacks, error);
    if (code == FrameRing::kPresented) SDL_Delay(5);
  }
  ASSERT_EQ(code, FrameRing::kRecreate) << error.message;
  ASSERT_TRUE(swapchain.Create(ctx(), {96, 80}, true, error)) << error.message;
  EXPECT_EQ(swapchain.generation(), 2u);
  EXPECT_EQ(swapchain.extent.width, 96u);
  EXPECT_EQ(swapchain.extent.height, 80u);
  EXPECT_EQ(logged(fmt::format("swapchain generation=2 extent=96x80 images={} format={}", swapchain.imageCount(),
                               int(swapchain.format))),
            1);
  ASSERT_TRUE(ring.Initialize(ctx(), swapchain, error)) << error.message;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kPresented);

  // A zero extent is a success that leaves no handle and no images. It does not use up a
  // generation, so the next real size makes 3, not 4.
  ASSERT_TRUE(swapchain.Create(ctx(), {0, 0}, true, error)) << error.message;
  EXPECT_FALSE(swapchain.handle);
  EXPECT_EQ(swapchain.imageCount(), 0u);
  EXPECT_EQ(logged("swapchain suspended (zero extent)"), 1);
  // The ring accepts a suspended swapchain, and Present then answers kNotNow instead of failing.
  ASSERT_TRUE(ring.Initialize(ctx(), swapchain, error)) << error.message;
  EXPECT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kNotNow);
  EXPECT_EQ(swapchain.generation(), 2u);
  ASSERT_TRUE(swapchain.Create(ctx(), {96, 80}, true, error)) << error.message;
  EXPECT_EQ(swapchain.generation(), 3u);
  ASSERT_TRUE(ring.Initialize(ctx(), swapchain, error)) << error.message;
  EXPECT_EQ(ring.Present(ctx(), swapchain, callbacks, error), FrameRing::kPresented) << error.message;
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
