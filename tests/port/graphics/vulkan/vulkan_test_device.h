// A real Vulkan device for tests: Mesa's software driver under the Khronos validation layer (synchronisation
// validation on), presenting to a window of a private X server, with every validation message collected.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan::testing {

// Starts the private X server (once per process) and points SDL, the loader and the layer at it.
void PrepareVulkanEnvironment();

class TestDevice {
 public:
  // Features the backend's renderer asks for; the defaults are what lavapipe offers.
  explicit TestDevice(bool validation = true);
  ~TestDevice();

  bool ok() const { return ready_; }
  const std::string& failure() const { return failure_; }
  Context& context() { return *context_; }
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
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<TestDevice> device;
  Context& ctx() { return device->context(); }
};

}  // namespace aerolith::graphics::vulkan::testing
