// A real Vulkan device for tests: Mesa's software driver (lavapipe, whichever one the loader finds) under the
// Khronos validation layer (synchronisation validation on), presenting to a window of a private X server, with
// every validation message collected.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan::testing {

// Starts the private X server (once per process) and points SDL and the layer at it.
void PrepareVulkanEnvironment();

// Empty when the Vulkan loader finds Mesa's software device; otherwise the reason the device tests skip.
const std::string& LavapipeMissing();
// The UUID text of the software device the loader found (empty when there is none).
const std::string& LavapipeUuid();

// The per-stage descriptor limits of a software device smaller than the game's per-draw layout (32 storage
// buffers, 128 resources): what a `TestDeviceOptions::lowLimits` device reports in place of the driver's own.
inline constexpr uint32_t kLowStorageBuffers = 32;
inline constexpr uint32_t kLowResources = 128;

struct TestDeviceOptions {
  bool validation = true;
  bool globalResources = false;  // the descriptor-indexing features of the global (bindless) ABI
  bool lowLimits = false;        // the device reports kLowStorageBuffers / kLowResources per stage
};

class TestDevice {
 public:
  // Features the backend's renderer asks for; the defaults are what lavapipe offers.
  explicit TestDevice(TestDeviceOptions options = {});
  ~TestDevice();

  bool ok() const { return ready_; }
  // The device is missing (not broken): the test skips with failure() as its reason.
  bool absent() const { return absent_; }
  const std::string& failure() const { return failure_; }
  Context& context() { return *context_; }
  // The hidden window of the private X server whose surface the device presents to.
  SDL_Window* window() const { return window_; }
  const std::vector<std::string>& messages() const { return *messages_; }
  std::vector<std::string> validationMessages() const;
  std::shared_ptr<std::vector<std::string>> sharedMessages() const { return messages_; }

  // One primary command buffer: begin, record through `record`, submit and wait.
  VkCommandBuffer Begin();
  void SubmitAndWait();
  // Records, submits and waits.
  void Run(const std::function<void(VkCommandBuffer)>& record);

 private:
  bool ready_ = false;
  bool absent_ = false;
  bool video_ = false;
  std::string failure_;
  SDL_Window* window_ = nullptr;
  std::shared_ptr<std::vector<std::string>> messages_;
  std::unique_ptr<Context> context_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// Fixture: a validated device per test; at the end no validation message may have been written.
class VulkanDeviceTest : public ::testing::Test {
 protected:
  explicit VulkanDeviceTest(TestDeviceOptions options = {}) : options_(options) {}
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<TestDevice> device;
  Context& ctx() { return device->context(); }

 private:
  TestDeviceOptions options_;
};

// Skips the current test (from its body or SetUp) when the software device is absent.
#define SKIP_WITHOUT_LAVAPIPE()                                                                                  \
  do {                                                                                                           \
    if (!::aerolith::graphics::vulkan::testing::LavapipeMissing().empty())                                       \
      GTEST_SKIP() << ::aerolith::graphics::vulkan::testing::LavapipeMissing();                                 \
  } while (0)

}  // namespace aerolith::graphics::vulkan::testing
