/*
 * Records, submits and presents one frame at a time, alternating between two slots that each own a
 * command pool, an acquire semaphore and a fence. Present waits for its slot's previous work,
 * acquires an image, lets the callbacks record into the command buffer, submits and presents; a
 * frame's retire callback runs once the device is done with it. Errors in the middle of a frame
 * latch failed_, and Present then refuses to work until Initialize rebuilds the ring.
 */
#include "graphics/vulkan/frame_ring.h"

#include <exception>
#include <optional>

#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::graphics::vulkan {
namespace {

// 100 ms, the limit for one wait on a slot's fence or on an image before Present gives up for now.
constexpr uint64_t kWaitNs = 100000000;

}  // namespace

FrameRing::~FrameRing() {
  if (!context_) return;
  Error ignored;
  Retire(*context_, ignored);
}

bool FrameRing::Initialize(Context& context, const Swapchain& swapchain, Error& error) {
  if (context_ && !Retire(context, error)) return false;
  context_ = &context;
  // serial_ is not reset along with these, so serials keep rising across a rebuild and do not
  // restart for the callbacks.
  failed_ = false;
  currentSlot_ = 0;
  const auto& d = context.dispatch;
  for (Slot& slot : slots_) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = context.graphicsFamily;
    if (!CheckVk(d.vkCreateCommandPool(context.device, &pool, nullptr, &slot.pool), "CreateCommandPool", error)) {
      return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = slot.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (!CheckVk(d.vkAllocateCommandBuffers(context.device, &alloc, &slot.cmd), "AllocateCommandBuffers", error)) {
      return false;
    }
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!CheckVk(d.vkCreateSemaphore(context.device, &semaphore, nullptr, &slot.acquire), "Acquire semaphore",
                 error)) {
      return false;
    }
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Signaled from the start, so the first Present on each slot does not wait for a submission
    // that never happened.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (!CheckVk(d.vkCreateFence(context.device, &fence, nullptr, &slot.fence), "CreateFence", error)) return false;
  }
  // One present semaphore per image, not per slot: it is free for reuse only when its image is
  // acquired again, which a slot's fence does not show.
  presentSemaphores_.resize(swapchain.imageCount(), VK_NULL_HANDLE);
  imageFences_.resize(swapchain.imageCount(), VK_NULL_HANDLE);
  for (VkSemaphore& semaphore : presentSemaphores_) {
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!CheckVk(d.vkCreateSemaphore(context.device, &info, nullptr, &semaphore), "Present semaphore", error)) {
      return false;
    }
  }
  error.Reset();
  return true;
}

bool FrameRing::Retire(Context& context, Error& error) {
  const auto& d = context.dispatch;
  const bool waited = CheckVk(d.vkDeviceWaitIdle(context.device), "Frame retirement", error);
  for (Slot& slot : slots_) {
    // Retire callbacks run only if the wait succeeded, since otherwise the device may still be
    // using the resources.
    if (waited && slot.retireSerial != 0 && slot.retire) slot.retire(slot.retireSerial);
    if (slot.pool) d.vkDestroyCommandPool(context.device, slot.pool, nullptr);
    if (slot.acquire) d.vkDestroySemaphore(context.device, slot.acquire, nullptr);
    if (slot.fence) d.vkDestroyFence(context.device, slot.fence, nullptr);
    slot = Slot{};
  }
  for (VkSemaphore semaphore : presentSemaphores_) {
    if (semaphore) d.vkDestroySemaphore(context.device, semaphore, nullptr);
  }
  presentSemaphores_.clear();
  imageFences_.clear();
  context_ = nullptr;
  return waited;
}

int FrameRing::Fail(Error& error, VkResult result, const char* operation) {
  CheckVk(result, operation, error);
  failed_ = true;
  return kFailed;
}

int FrameRing::Present(Context& context, const Swapchain& swapchain, FrameCallbacks& callbacks, Error& error) {
  if (failed_) return kFailed;
  if (!swapchain.handle || swapchain.extent.width == 0 || swapchain.extent.height == 0) return kNotNow;
  Slot& slot = slots_[currentSlot_];
  const auto& d = context.dispatch;
  VkResult result = d.vkWaitForFences(context.device, 1, &slot.fence, VK_TRUE, kWaitNs);
  if (result == VK_TIMEOUT) return kNotNow;
  if (result != VK_SUCCESS) return Fail(error, result, "WaitForFences");
  // The fence has shown this slot's last submission complete. With two slots, serial 1 is retired
  // when the third frame comes back to slot 0. Zeroing the serial keeps a retry after kNotNow from
  // retiring it twice.
  if (slot.retireSerial != 0 && slot.retire) {
    std::optional<std::lock_guard<std::mutex>> lock;
    if (callbacks.queue_mutex) lock.emplace(*callbacks.queue_mutex);
    slot.retire(slot.retireSerial);
    slot.retireSerial = 0;
    slot.retire = nullptr;
  }
  uint32_t index = 0;
  const VkResult acquired =
      d.vkAcquireNextImageKHR(context.device, swapchain.handle, kWaitNs, slot.acquire, VK_NULL_HANDLE, &index);
  if (acquired == VK_NOT_READY || acquired == VK_TIMEOUT) return kNotNow;
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR) return kRecreate;
  if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) return Fail(error, acquired, "AcquireNextImage");
  // From here on an image is held and the acquire semaphore has a signal pending, so errors latch
  // failed_ instead of returning kNotNow.
  if (index >= presentSemaphores_.size() || index >= swapchain.imageCount()) {
    SetError(error, "Acquired image index", -3, "Acquired image index out of range");
    failed_ = true;
    return kFailed;
  }
  // The image may have been drawn last by the other slot, whose work could still be running. This
  // wait must precede the reset of slot.fence below: the stored fence can be this slot's own, and
  // after the reset it would never signal.
  if (imageFences_[index]) {
    result = d.vkWaitForFences(context.device, 1, &imageFences_[index], VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) return Fail(error, result, "Image fence");
  }
  result = d.vkResetCommandPool(context.device, slot.pool, 0);
  if (result != VK_SUCCESS) return Fail(error, result, "ResetCommandPool");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  result = d.vkBeginCommandBuffer(slot.cmd, &begin);
  if (result != VK_SUCCESS) return Fail(error, result, "BeginCommandBuffer");

  std::unique_lock<std::mutex> lock;
  // Held until the present call returns, so prepare and paint must not lock this mutex themselves.
  // An early return releases it through the destructor.
  if (callbacks.queue_mutex) lock = std::unique_lock(*callbacks.queue_mutex);
  ++serial_;
  Error diagnostic;
  bool prepared = true;
  if (callbacks.prepare) {
    try {
      prepared = callbacks.prepare(slot.cmd, serial_, diagnostic);
    } catch (const std::exception& e) {
      prepared = false;
      SetError(diagnostic, "Game preparation", -3, e.what());
    } catch (...) {
      prepared = false;
      SetError(diagnostic, "Game preparation", -3, "Unknown frame callback exception");
    }
    if (!prepared && diagnostic.message.empty()) {
      SetError(diagnostic, "Game preparation", -3, "Frame callback failed without a diagnostic");
    }
  }
  VkClearValue clear{};
  clear.color = {{0.015f, 0.025f, 0.07f, 1.0f}};
  VkRenderPassBeginInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  pass.renderPass = swapchain.renderPass;
  pass.framebuffer = swapchain.framebuffers[index];
  pass.renderArea = {{0, 0}, swapchain.extent};
  pass.clearValueCount = 1;
  pass.pClearValues = &clear;
  // The pass is recorded even when preparation failed: the cleared frame is still submitted and
  // presented, which consumes the acquire semaphore and gives the image back.
  d.vkCmdBeginRenderPass(slot.cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
  bool painted = prepared;
  if (prepared && callbacks.paint) {
    try {
      callbacks.paint(slot.cmd, index);
    } catch (const std::exception& e) {
      painted = false;
      SetError(diagnostic, "Game painting", -3, e.what());
    } catch (...) {
      painted = false;
      SetError(diagnostic, "Game painting", -3, "Unknown frame callback exception");
    }
  }
  d.vkCmdEndRenderPass(slot.cmd);
  result = d.vkEndCommandBuffer(slot.cmd);
  if (result != VK_SUCCESS) return Fail(error, result, "EndCommandBuffer");
  // Reset only right before the submit that signals it. An earlier return, such as kRecreate,
  // leaves it signaled, and the next wait passes at once.
  result = d.vkResetFences(context.device, 1, &slot.fence);
  if (result != VK_SUCCESS) return Fail(error, result, "ResetFences");
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &slot.acquire;
  submit.pWaitDstStageMask = &waitStage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &slot.cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &presentSemaphores_[index];
  result = d.vkQueueSubmit(context.graphicsQueue, 1, &submit, slot.fence);
  if (result != VK_SUCCESS) return Fail(error, result, "QueueSubmit");
  imageFences_[index] = slot.fence;
  slot.retireSerial = serial_;
  slot.retire = callbacks.retire;
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &presentSemaphores_[index];
  present.swapchainCount = 1;
  present.pSwapchains = &swapchain.handle;
  present.pImageIndices = &index;
  const uint64_t before = uint64_t(native::GetSteadyNs());
  const VkResult presented = d.vkQueuePresentKHR(context.presentQueue, &present);
  const uint64_t after = uint64_t(native::GetSteadyNs());
  if (lock.owns_lock()) lock.unlock();
  // Called after the unlock, so this callback may take the queue mutex.
  if (callbacks.present_result) callbacks.present_result(before, after, presented);
  currentSlot_ ^= 1;
  if (presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR) ++presentedCount_;
  if (presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR || presented == VK_ERROR_OUT_OF_DATE_KHR) {
    if (prepared && painted) {
      // A suboptimal image was still presented and counted, yet asks for a new swapchain. An
      // out-of-date result asks for one too but is not counted.
      return acquired == VK_SUBOPTIMAL_KHR || presented != VK_SUCCESS ? kRecreate : kPresented;
    }
    failed_ = true;
    error = diagnostic;
    return kFailed;
  }
  return Fail(error, presented, "QueuePresent");
}

int PresentAndRecover(FrameRing& ring, Context& context, const Swapchain& swapchain, FrameCallbacks& callbacks,
                      Error& error) {
  const int code = ring.Present(context, swapchain, callbacks, error);
  if (code == FrameRing::kFailed && error.code != VK_ERROR_DEVICE_LOST) {
    // A separate error keeps the original reason for the caller, who still gets kFailed for this
    // frame even if the rebuild works. A lost device is left alone because nothing can be rebuilt
    // on it.
    Error again;
    ring.Initialize(context, swapchain, again);
  }
  return code;
}

}  // namespace aerolith::graphics::vulkan
