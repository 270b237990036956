/*
 * Runs the frame cycle on one command list and three rotating slots. Begin waits until the GPU has
 * passed the slot's last fence value, then resets its allocator and opens the list. Submit closes
 * and executes the list, SubmitMidFrame does so and reopens it, and End signals the slot's value
 * and moves on. All fence values come from one rising counter, which also stamps deferred
 * releases, descriptors and uploads.
 */
#include "native_renderer/d3d12/frame_slots.h"

#include "base/logging.h"
#include "d3d12/device.h"
#include "d3d12/event.h"
#include "native_renderer/d3d12/fence_wait.h"
#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::native {

FrameSlots::~FrameSlots() {
  if (fence_event_) CloseHandle(fence_event_);
}

bool FrameSlots::Create(ID3D12Device* device, ID3D12CommandQueue* queue) {
  if (!device || !queue) return false;
  device_ = device;
  queue_ = queue;
  for (auto& allocator : allocators_) {
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)))) {
      ZIV_ERROR(ziv::log::core(), "native: CreateCommandAllocator failed");
      return false;
    }
  }
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators_[0].Get(), nullptr,
                                       IID_PPV_ARGS(&list_)))) {
    ZIV_ERROR(ziv::log::core(), "native: CreateCommandList failed");
    return false;
  }
  // A new list starts out open, but Begin resets it, and Reset fails on a list that is still open.
  list_->Close();
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)))) return false;
  fence_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!fence_event_) return false;
  return uploads_.Create(device);
}

void FrameSlots::WaitForSlotFence(uint64_t value, const FrameBeginHooks& hooks) {
  if (WaitForFenceEvent(fence_.Get(), value, fence_event_, kStallReportMs) != WAIT_OBJECT_0) {
    ZIV_ERROR(ziv::log::core(),
              "native: GPU fence timeout (frame {}), device removed reason {:08X}, waiting for {} completed {} next "
              "{} upload_used {}",
              frame_number_, static_cast<uint32_t>(device_->GetDeviceRemovedReason()), value,
              fence_->GetCompletedValue(), fence_value_, uploads_.used());
    if (hooks.report_hang) hooks.report_hang();
    ziv::FlushLogging();
    // A GPU that never finishes keeps the replay here, after the diagnostics are out.
    WaitForFenceEvent(fence_.Get(), value, fence_event_, INFINITE);
  }
}

bool FrameSlots::Begin(const FrameBeginHooks& hooks) {
  if (frame_begun_) return false;
  const uint64_t value = slot_fence_values_[slot_];
  // From the fence wait on, every way out (an exception from a hook too) adds the time spent.
  struct AddElapsedMicroseconds {
    uint64_t& total;
    const int64_t started = GetSteadyNs();
    ~AddElapsedMicroseconds() { total += uint64_t(GetSteadyNs() - started) / 1000; }
  } timing{fence_wait_us_};
  // Zero means the slot has nothing to wait for, as in the first three frames.
  if (value != 0 && fence_->GetCompletedValue() < value) WaitForSlotFence(value, hooks);
  const uint64_t copy_value = copy_fence_values_[slot_];
  if (copy_fence_ && copy_value != 0 && copy_fence_->GetCompletedValue() < copy_value) {
    // vkd3d returns from SetEventOnCompletion(value, no event) at once; this blocks as Windows does.
    aerolith::d3d12::WaitForFenceValue(copy_fence_.Get(), copy_value, INFINITE);
  }
  // The allocator's memory may be reset only once the GPU has finished the lists recorded in it,
  // hence after both waits. The list is then reopened on it.
  allocators_[slot_]->Reset();
  list_->Reset(allocators_[slot_].Get(), nullptr);
  list_open_ = true;
  submitted_ = false;
  if (hooks.after_list_reset) hooks.after_list_reset();

  uploads_.BeginFrame(slot_, fence_value_, releases_);
  const uint64_t done = fence_->GetCompletedValue();
  // UINT64_MAX is what a removed device reports. It is kept out of completed_fence_, which so
  // holds the last real value for descriptor allocation.
  if (done != UINT64_MAX) completed_fence_ = done;
  // A removed device completes everything: then every deferred object goes.
  releases_.Retire(done);
  frame_begun_ = true;
  return true;
}

bool FrameSlots::Submit() {
  if (!list_open_) return false;
  // Cleared before Close, so a failed close is not tried again by a later Submit or End.
  list_open_ = false;
  submitted_ = SUCCEEDED(list_->Close());
  if (submitted_) {
    ID3D12CommandList* lists[] = {list_.Get()};
    queue_->ExecuteCommandLists(1, lists);
  }
  return submitted_;
}

uint64_t FrameSlots::SubmitMidFrame() {
  if (!list_open_) return 0;
  uint64_t value = 0;
  if (Submit()) {
    // The value is used up even if the signal fails, so numbers don't repeat. If this takes 7, End
    // takes 8 or higher, and waiting for that also covers the work submitted here from the same
    // allocator.
    value = fence_value_++;
    if (SUCCEEDED(queue_->Signal(fence_.Get(), value))) {
      last_signalled_ = value;
    } else {
      value = 0;
    }
  }
  // A list that could not be closed is dropped with what it held; the frame records on.
  list_open_ = SUCCEEDED(list_->Reset(allocators_[slot_].Get(), nullptr));
  return value;
}

bool FrameSlots::End() {
  if (!frame_begun_) return false;
  frame_begun_ = false;
  // Skipped when the list was already submitted earlier in the frame; the fence is still signalled
  // after that work on the queue.
  if (list_open_) Submit();
  const bool closed = submitted_;
  const uint64_t value = fence_value_++;
  const bool signalled = SUCCEEDED(queue_->Signal(fence_.Get(), value));
  slot_fence_values_[slot_] = signalled ? value : 0;
  if (signalled) last_signalled_ = value;
  // Slots go 0, 1, 2, 0, so the fourth frame waits for the first and at most three are in flight.
  slot_ = (slot_ + 1) % kCount;
  ++frame_number_;
  return closed && signalled;
}

}  // namespace aerolith::native
