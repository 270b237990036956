// The replay side's Direct3D 12 frames: three slots, each with its command allocator and upload ring, rotated
// behind one frame fence. Beginning a frame makes its slot reusable (waits for the GPU, reporting a stall after
// 2 s), resets the slot's allocator and the one command list on it, starts the slot's upload ring again and
// releases what the GPU has finished with; ending it executes the list and signals the slot's fence value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/gpu_lifetimes.h"

namespace aerolith::native {

struct FrameBeginHooks {
  // After the stall line, before the wait goes on without a limit (the renderer's hang report).
  std::function<void()> report_hang;
  // After the list was reset on the slot's allocator (frame timestamps start here).
  std::function<void()> after_list_reset;
};

class FrameSlots {
 public:
  static constexpr uint32_t kCount = 3;
  static constexpr DWORD kStallReportMs = 2000;

  FrameSlots() = default;
  ~FrameSlots();
  FrameSlots(const FrameSlots&) = delete;
  FrameSlots& operator=(const FrameSlots&) = delete;

  // The allocators, the list (closed), the fence (0), its auto-reset event and the upload rings. False at the
  // first failure; what was made stays until destruction.
  bool Create(ID3D12Device* device, ID3D12CommandQueue* queue);
  // The presentation copy path's fence; its value per slot is set by NoteCopySignal.
  void SetCopyFence(ID3D12Fence* fence) { copy_fence_ = fence; }
  void NoteCopySignal(uint32_t slot, uint64_t value) { copy_fence_values_[slot % kCount] = value; }

  // Opens the frame (true), or does nothing when it is open already (false).
  bool Begin(const FrameBeginHooks& hooks = {});
  // Closes the list and executes it on the queue, once per frame (the presenter's refresher submits before the
  // frame ends). False when the list is not open or could not be closed.
  bool Submit();
  // Submits the list unless that was done, signals the frame's fence value, moves to the next slot. False when the
  // list could not be closed or the signal failed (the slot then counts as submitted with no value).
  bool End();
  // In the middle of the frame: closes and executes what the frame recorded so far, signals a fence value of its
  // own and reopens the list on the slot's allocator (the GPU may still read it, so only the list is reset). The
  // value signalled, or 0 when the list was not open or the submission or the signal failed; the list is open
  // again unless its reset failed.
  uint64_t SubmitMidFrame();

  // GPU object lifetimes, stamped with the fence value of the frame being recorded.
  template <typename T>
  void DeferRelease(Microsoft::WRL::ComPtr<T>& reference) {
    releases_.Defer(reference, fence_value_);
  }
  // A fence value outside the frame rotation (a drain of the queue); later frames signal higher values.
  uint64_t TakeFenceValue() { return fence_value_++; }
  uint32_t AllocateDescriptor() { return descriptors_.Allocate(fence_.Get(), completed_fence_); }
  void FreeDescriptor(uint32_t index) { descriptors_.Free(index, fence_value_); }
  bool AllocateUpload(uint64_t size, uint64_t alignment, UploadAllocation& out) {
    return uploads_.Allocate(size, alignment, fence_value_, releases_, out);
  }

  bool frame_begun() const { return frame_begun_; }
  bool list_open() const { return list_open_; }
  uint32_t slot() const { return slot_; }
  uint64_t frame_number() const { return frame_number_; }
  uint64_t fence_value() const { return fence_value_; }
  // The value the last frame end or mid-frame submission signalled (0: none yet).
  uint64_t last_signalled() const { return last_signalled_; }
  uint64_t slot_fence_value(uint32_t slot) const { return slot_fence_values_[slot % kCount]; }
  uint64_t completed_fence() const { return completed_fence_; }
  uint64_t fence_wait_us() const { return fence_wait_us_; }
  ID3D12GraphicsCommandList* list() const { return list_.Get(); }
  ID3D12CommandQueue* queue() const { return queue_.Get(); }
  ID3D12Fence* fence() const { return fence_.Get(); }
  HANDLE fence_event() const { return fence_event_; }
  const DeferredReleases& releases() const { return releases_; }
  const DescriptorAllocator& descriptors() const { return descriptors_; }
  const UploadRings& uploads() const { return uploads_; }

 private:
  void WaitForSlotFence(uint64_t value, const FrameBeginHooks& hooks);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  Microsoft::WRL::ComPtr<ID3D12CommandQueue> queue_;
  std::array<Microsoft::WRL::ComPtr<ID3D12CommandAllocator>, kCount> allocators_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list_;
  Microsoft::WRL::ComPtr<ID3D12Fence> fence_;
  HANDLE fence_event_ = nullptr;
  Microsoft::WRL::ComPtr<ID3D12Fence> copy_fence_;
  std::array<uint64_t, kCount> copy_fence_values_{};

  bool frame_begun_ = false;
  bool list_open_ = false;
  bool submitted_ = false;  // the frame's list was closed and executed
  uint32_t slot_ = 0;
  uint64_t frame_number_ = 0;
  std::array<uint64_t, kCount> slot_fence_values_{};  // 0: the slot was never submitted
  uint64_t fence_value_ = 1;
  uint64_t last_signalled_ = 0;
  uint64_t completed_fence_ = 0;
  uint64_t fence_wait_us_ = 0;

  DeferredReleases releases_;
  DescriptorAllocator descriptors_;
  UploadRings uploads_;
};

}  // namespace aerolith::native
