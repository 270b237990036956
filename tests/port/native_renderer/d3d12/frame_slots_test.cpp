// Frames rotating through three fenced slots on lavapipe: real work recorded per frame, objects and descriptor
// indices given back only once the GPU passed their frame, a mid-frame submission, and a GPU stall (a fence held
// back by a double) that gives one stall report while the wait goes on.
#include "native_renderer/d3d12/frame_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "d3d12/device.h"
#include "d3d12_device_double.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/d3d12/fence_wait.h"

namespace {

// Far beyond any frame on a loaded machine: a wait that runs out is a failure with the fence's value, not a hang.
constexpr DWORD kGpuWaitMs = 60000;

using aerolith::native::FrameBeginHooks;
using aerolith::native::FrameSlots;
using aerolith::native::UploadAllocation;
using ziv::test::ComPtr;

ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

class FrameSlotsTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    twin_ = new ziv::test::DeviceDouble(device.Get());
    twin_device_.Attach(twin_);
    twin_->UseFenceDoubles();
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_EQ(twin_device_->CreateCommandQueue(&desc, IID_PPV_ARGS(&frame_queue_)), S_OK);
    slots_ = std::make_unique<FrameSlots>();
    ASSERT_TRUE(slots_->Create(twin_device_.Get(), frame_queue_.Get()));
    held_fence_ = twin_->last_fence();
  }
  void TearDown() override {
    if (slots_) {
      held_fence_->LetGo();
      EXPECT_TRUE(DrainFrameQueue());
      slots_.reset();
    }
    frame_queue_.Reset();
    twin_device_.Reset();
    D3D12DeviceTest::TearDown();
  }
  // Waits until the frame queue has run everything submitted to it, through a fence of its own signalled once.
  // The slots' fence cannot tell: vkd3d 1.2 can leave a fence one value behind when two of its signals complete
  // together, so a wait for its last value may never end once no later signal follows.
  ::testing::AssertionResult DrainFrameQueue() {
    ComPtr<ID3D12Fence> drained;
    if (device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&drained)) != S_OK) {
      return ::testing::AssertionFailure() << "no fence";
    }
    if (frame_queue_->Signal(drained.Get(), 1) != S_OK) return ::testing::AssertionFailure() << "no signal";
    const DWORD waited = aerolith::d3d12::WaitForFenceValue(drained.Get(), 1, kGpuWaitMs);
    if (waited != WAIT_OBJECT_0) return ::testing::AssertionFailure() << "wait ended with " << waited;
    return ::testing::AssertionSuccess();
  }
  void RunFrame() {
    ASSERT_TRUE(slots_->Begin());
    ASSERT_TRUE(slots_->End());
  }

  ziv::test::DeviceDouble* twin_ = nullptr;
  ComPtr<ID3D12Device> twin_device_;
  ComPtr<ID3D12CommandQueue> frame_queue_;
  std::unique_ptr<FrameSlots> slots_;
  ziv::test::HoldableFence* held_fence_ = nullptr;
  ziv::graphics::test::LogLines log_;
};

TEST_F(FrameSlotsTest, FramesRotateThroughThreeFencedSlotsAndRecordRealWork) {
  constexpr uint32_t kFrames = 7;
  ComPtr<ID3D12Resource> target = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kFrames * 4, D3D12_RESOURCE_STATE_COPY_DEST);
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(slots_->Begin());
    EXPECT_FALSE(slots_->Begin()) << "already open";
    EXPECT_EQ(slots_->slot(), frame % 3);
    if (frame >= 3) {
      EXPECT_GE(slots_->completed_fence(), slots_->slot_fence_value(slots_->slot())) << "slot reused before its fence";
    }
    UploadAllocation upload;
    ASSERT_TRUE(slots_->AllocateUpload(4, 4, upload));
    EXPECT_EQ(upload.resource, slots_->uploads().ring(frame % 3));
    const uint32_t word = 0xA0000000u + frame;
    std::memcpy(upload.cpu, &word, 4);
    slots_->list()->CopyBufferRegion(target.Get(), frame * 4, upload.resource, upload.offset, 4);
    ASSERT_TRUE(slots_->End());
    EXPECT_EQ(slots_->slot_fence_value(frame % 3), frame + 1u);
  }
  EXPECT_EQ(slots_->frame_number(), kFrames);
  ASSERT_EQ(aerolith::d3d12::WaitForFenceValue(slots_->fence(), kFrames, kGpuWaitMs), WAIT_OBJECT_0)
      << "completed " << slots_->fence()->GetCompletedValue();
  const std::vector<uint8_t> bytes = ReadBuffer(target.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + frame * 4, 4);
    EXPECT_EQ(word, 0xA0000000u + frame);
  }
}

// A mid-frame submission runs the work so far behind a value of its own; the frame records on and ends behind a
// higher one, which its slot's reuse waits for.
TEST_F(FrameSlotsTest, AMidFrameSubmissionRunsTheWorkSoFarAndTheFrameRecordsOn) {
  EXPECT_EQ(slots_->SubmitMidFrame(), 0u) << "no frame open";
  ComPtr<ID3D12Resource> before = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 4, D3D12_RESOURCE_STATE_COPY_DEST);
  ComPtr<ID3D12Resource> after = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 4, D3D12_RESOURCE_STATE_COPY_DEST);
  auto copy_word = [&](ID3D12Resource* target, uint32_t word) {
    UploadAllocation upload;
    ASSERT_TRUE(slots_->AllocateUpload(4, 4, upload));
    std::memcpy(upload.cpu, &word, 4);
    slots_->list()->CopyBufferRegion(target, 0, upload.resource, upload.offset, 4);
  };
  auto word_of = [&](ID3D12Resource* buffer) {
    uint32_t word = 0;
    std::memcpy(&word, ReadBuffer(buffer, D3D12_RESOURCE_STATE_COPY_DEST).data(), 4);
    return word;
  };
  RunFrame();
  ASSERT_TRUE(slots_->Begin());
  copy_word(before.Get(), 0xB0B0B0B0u);
  const uint64_t mid = slots_->SubmitMidFrame();
  ASSERT_NE(mid, 0u);
  EXPECT_EQ(slots_->last_signalled(), mid);
  ASSERT_TRUE(slots_->list_open());
  ASSERT_EQ(aerolith::d3d12::WaitForFenceValue(slots_->fence(), mid, kGpuWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(word_of(before.Get()), 0xB0B0B0B0u);
  copy_word(after.Get(), 0xA0A0A0A0u);
  const uint32_t slot = slots_->slot();
  ASSERT_TRUE(slots_->End());
  EXPECT_GT(slots_->slot_fence_value(slot), mid);
  EXPECT_EQ(slots_->last_signalled(), slots_->slot_fence_value(slot));
  ASSERT_EQ(aerolith::d3d12::WaitForFenceValue(slots_->fence(), slots_->last_signalled(), kGpuWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(word_of(after.Get()), 0xA0A0A0A0u);
}

TEST_F(FrameSlotsTest, DeferredObjectsAndFreedDescriptorsWaitForTheFrameThatDroppedThem) {
  ASSERT_TRUE(slots_->Begin());
  ComPtr<ID3D12Resource> dropped = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 256, D3D12_RESOURCE_STATE_COMMON);
  ComPtr<ID3D12Resource> watch = dropped;
  const uint32_t index = slots_->AllocateDescriptor();
  slots_->DeferRelease(dropped);
  EXPECT_EQ(dropped, nullptr);
  slots_->FreeDescriptor(index);
  held_fence_->Hold();  // the GPU does not finish frame 0 from here on
  ASSERT_TRUE(slots_->End());

  // Frames 1 and 2 use other slots: no wait, and nothing of frame 0 comes back.
  for (int frame = 1; frame <= 2; ++frame) {
    ASSERT_TRUE(slots_->Begin());
    EXPECT_EQ(References(watch.Get()), 2u);
    EXPECT_NE(slots_->AllocateDescriptor(), index);
    ASSERT_TRUE(slots_->End());
  }
  held_fence_->LetGo();
  ASSERT_TRUE(slots_->Begin());
  EXPECT_EQ(References(watch.Get()), 1u) << "released once frame 0 completed";
  EXPECT_EQ(slots_->AllocateDescriptor(), index);
  EXPECT_EQ(slots_->releases().size(), 0u);
  ASSERT_TRUE(slots_->End());
}

TEST_F(FrameSlotsTest, AnObjectDeferredInTheFrameBeingBegunSurvivesIt) {
  RunFrame();
  ASSERT_TRUE(slots_->Begin());
  ComPtr<ID3D12Resource> dropped = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 256, D3D12_RESOURCE_STATE_COMMON);
  ComPtr<ID3D12Resource> watch = dropped;
  slots_->DeferRelease(dropped);
  ASSERT_TRUE(slots_->End());
  ASSERT_EQ(aerolith::d3d12::WaitForFenceValue(slots_->fence(), slots_->fence_value() - 1, kGpuWaitMs), WAIT_OBJECT_0);
  ASSERT_TRUE(slots_->Begin());
  EXPECT_EQ(References(watch.Get()), 1u);
  ASSERT_TRUE(slots_->End());
}

// A stale signal on the shared auto-reset fence event (left by an earlier wait that gave up) must not end the wait
// for the slot: the allocator would be reset while the GPU still runs its list.
TEST_F(FrameSlotsTest, AStalledGpuGivesOneReportAndAStaleEventSignalDoesNotEndTheWait) {
  held_fence_->Hold();
  for (int frame = 0; frame < 3; ++frame) RunFrame();
  // An earlier request whose value the fence has passed: it sets the event now.
  ASSERT_EQ(slots_->fence()->SetEventOnCompletion(0, slots_->fence_event()), S_OK);

  std::promise<void> reported;
  std::atomic<bool> begun{false};
  FrameBeginHooks hooks;
  hooks.report_hang = [&reported] { reported.set_value(); };
  std::thread replay([&] { begun = slots_->Begin(hooks); });
  const bool report_came = reported.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(report_came) << "the wait ended without the stall report";
  EXPECT_FALSE(begun.load()) << "the frame began while the GPU was still on the slot's last frame";
  held_fence_->LetGo();
  replay.join();
  EXPECT_TRUE(begun.load());
  EXPECT_GE(slots_->completed_fence(), 1u);

  int stall_lines = 0;
  for (const std::string& text : log_.Texts()) {
    if (text.rfind("native: GPU fence timeout", 0) != 0) continue;
    ++stall_lines;
    EXPECT_EQ(text,
              "native: GPU fence timeout (frame 3), device removed reason 00000000, waiting for 1 completed 0 next 4 "
              "upload_used 0");
  }
  EXPECT_EQ(stall_lines, 1);
  ASSERT_TRUE(slots_->End());
}

TEST_F(FrameSlotsTest, FenceWaitsEndOnlyWhenTheValueIsReached) {
  using aerolith::native::WaitForFenceEvent;
  RunFrame();
  ID3D12Fence* fence = slots_->fence();
  HANDLE event = slots_->fence_event();
  aerolith::d3d12::WaitForFenceValue(fence, 1, INFINITE);
  EXPECT_EQ(WaitForFenceEvent(fence, 1, event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(aerolith::native::WaitForFence(fence, 1, event));

  held_fence_->Hold();
  RunFrame();
  // A stale signal is consumed and the wait goes on to its limit.
  ASSERT_EQ(fence->SetEventOnCompletion(0, event), S_OK);
  EXPECT_EQ(WaitForFenceEvent(fence, 2, event, 50), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForFenceEvent(fence, 2, reinterpret_cast<HANDLE>(uintptr_t(1)), 50), WAIT_FAILED);
  held_fence_->LetGo();
  EXPECT_EQ(WaitForFenceEvent(fence, 2, event, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(aerolith::native::WaitForFence(fence, 2, event));
}

}  // namespace
