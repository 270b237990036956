// The presenter's per-frame step: two slots of command pool, command buffer, acquire semaphore and fence, a
// present semaphore per swapchain image; acquire, record through the callbacks, submit and present.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "graphics/vulkan/swapchain.h"

namespace aerolith::graphics::vulkan {

struct FrameCallbacks {
  std::function<bool(VkCommandBuffer, uint64_t serial, Error&)> prepare;
  std::function<void(VkCommandBuffer, uint32_t imageIndex)> paint;
  std::function<void(uint64_t serial)> retire;
  std::mutex* queue_mutex = nullptr;
  std::function<void(uint64_t beforeNs, uint64_t afterNs, VkResult)> present_result;
};

class FrameRing {
 public:
  // Present's codes.
  static constexpr int kPresented = 0, kNotNow = 1, kRecreate = 2, kFailed = 3;

  FrameRing() = default;
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;
  ~FrameRing();

  bool Initialize(Context& context, const Swapchain& swapchain, Error& error);
  bool Retire(Context& context, Error& error);
  int Present(Context& context, const Swapchain& swapchain, FrameCallbacks& callbacks, Error& error);

  uint64_t presented_count() const { return presentedCount_; }
  bool failed() const { return failed_; }
  bool ready() const { return context_ != nullptr; }

 private:
  struct Slot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkSemaphore acquire = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint64_t retireSerial = 0;
    std::function<void(uint64_t)> retire;
  };
  int Fail(Error& error, VkResult result, const char* operation);

  uint64_t presentedCount_ = 0;
  std::array<Slot, 2> slots_{};
  std::vector<VkSemaphore> presentSemaphores_;
  std::vector<VkFence> imageFences_;
  uint32_t currentSlot_ = 0;
  bool failed_ = false;
  uint64_t serial_ = 0;
  Context* context_ = nullptr;
};

// The presenter's use of Present: a ring that failed for any reason but a lost device is set up again at once, so
// that one failed frame does not end presentation.
int PresentAndRecover(FrameRing& ring, Context& context, const Swapchain& swapchain, FrameCallbacks& callbacks,
                      Error& error);

}  // namespace aerolith::graphics::vulkan
