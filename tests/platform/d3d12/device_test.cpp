// Direct3D 12 on lavapipe through vkd3d: the calls whose form differs between the headers and vkd3d, a clear
// read back, and fence waits with a time-out on our events.
#include <thread>

#include "d3d12_test_device.h"

namespace {

using ziv::test::ComPtr;
using ziv::test::D3D12DeviceTest;

using DeviceTest = D3D12DeviceTest;

// The nine methods that return a structure, each called in the out-parameter form and checked against what was
// asked for (the by-value form gives garbage or overwrites the object).
TEST_F(DeviceTest, StructureReturningMethodsAnswerWhatWasAsked) {
  // The count of 17 is neither zero nor a power of two, so a count left empty or rounded up would
  // not match it. The shader-visible flag matters too: Direct3D 12 gives a GPU start handle only
  // for heaps that carry it.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 17,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  D3D12_DESCRIPTOR_HEAP_DESC got_heap_desc;
  heap->GetDesc(&got_heap_desc);
  EXPECT_EQ(got_heap_desc.NumDescriptors, 17u);
  EXPECT_EQ(got_heap_desc.Type, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  EXPECT_EQ(got_heap_desc.Flags, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  EXPECT_NE(cpu.ptr, 0u);
  EXPECT_NE(gpu.ptr, 0u);
  // The heap is still a working object after the calls: its vtable was not overwritten.
  D3D12_DESCRIPTOR_HEAP_DESC again;
  heap->GetDesc(&again);
  EXPECT_EQ(again.NumDescriptors, 17u);

  D3D12_COMMAND_QUEUE_DESC queue_desc;
  queue->GetDesc(&queue_desc);
  EXPECT_EQ(queue_desc.Type, D3D12_COMMAND_LIST_TYPE_DIRECT);
  EXPECT_EQ(queue_desc.Priority, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL);

  // Width and height differ, so a description with the two swapped fails the checks below.
  ComPtr<ID3D12Resource> texture = CreateTexture(96, 40, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                 D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_COMMON);
  D3D12_RESOURCE_DESC resource_desc;
  texture->GetDesc(&resource_desc);
  EXPECT_EQ(resource_desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
  EXPECT_EQ(resource_desc.Width, 96u);
  EXPECT_EQ(resource_desc.Height, 40u);
  EXPECT_EQ(resource_desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(resource_desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);

  D3D12_RESOURCE_ALLOCATION_INFO allocation;
  // The description just read back is the input here, so this call also depends on GetDesc having
  // filled the whole structure.
  device->GetResourceAllocationInfo(&allocation, 0, 1, &resource_desc);
  // 96 * 40 * 4 = 15360 bytes is the bare texel data; alignment and padding may raise the real
  // size, hence a lower bound and not an equality.
  EXPECT_GE(allocation.SizeInBytes, 96u * 40u * 4u);
  EXPECT_NE(allocation.Alignment, 0u);
  // Clearing the lowest set bit leaves zero only for a power of two, as in 65536 & 65535 = 0. Zero
  // would pass as well, which is why it is ruled out first.
  EXPECT_EQ(allocation.Alignment & (allocation.Alignment - 1), 0u);

  D3D12_HEAP_DESC placed_heap_desc = {};
  placed_heap_desc.SizeInBytes = 1 << 20;
  placed_heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
  placed_heap_desc.Flags = D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS;
  ComPtr<ID3D12Heap> placed_heap;
  ASSERT_EQ(device->CreateHeap(&placed_heap_desc, IID_PPV_ARGS(&placed_heap)), S_OK);
  D3D12_HEAP_DESC got_placed;
  placed_heap->GetDesc(&got_placed);
  EXPECT_EQ(got_placed.SizeInBytes, 1u << 20);
  EXPECT_EQ(got_placed.Properties.Type, D3D12_HEAP_TYPE_DEFAULT);

  D3D12_HEAP_PROPERTIES custom;
  // The call translates the upload type into an equivalent custom heap description. The CPU page
  // property depends on the adapter's memory architecture, so it is only required to be known.
  device->GetCustomHeapProperties(&custom, 0, D3D12_HEAP_TYPE_UPLOAD);
  EXPECT_EQ(custom.Type, D3D12_HEAP_TYPE_CUSTOM);
  EXPECT_EQ(custom.MemoryPoolPreference, D3D12_MEMORY_POOL_L0);
  EXPECT_NE(custom.CPUPageProperty, D3D12_CPU_PAGE_PROPERTY_UNKNOWN);

  LUID luid;
  device->GetAdapterLuid(&luid);
  EXPECT_TRUE(luid.LowPart != 0 || luid.HighPart != 0);
}

TEST_F(DeviceTest, AClearReadsBackExactly) {
  const float color[4] = {1.0f, 0.0f, 0.2f, 0.6f};  // 255, 0, 51, 153 in R8G8B8A8_UNORM
  D3D12_CLEAR_VALUE clear = {DXGI_FORMAT_R8G8B8A8_UNORM, {{color[0], color[1], color[2], color[3]}}};
  const RenderTarget target = CreateRenderTarget(64, 48, DXGI_FORMAT_R8G8B8A8_UNORM, &clear);
  ASSERT_NE(target.heap, nullptr);
  // Zero rectangles means the whole view is cleared, which the check of every texel relies on.
  list->ClearRenderTargetView(target.rtv, color, 0, nullptr);
  std::vector<uint32_t> texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  // Without the size check an empty result would skip the loop and pass.
  ASSERT_EQ(texels.size(), 64u * 48u);
  // Red sits in the lowest byte: 0xFF is 255, then 0x00, 0x33 is 51, and alpha 0x99 is 153 at the
  // top.
  for (size_t i = 0; i < texels.size(); ++i) ASSERT_EQ(texels[i], 0x993300FFu) << "texel " << i;
}

TEST_F(DeviceTest, FenceWaitsTimeOutUntilTheValueIsReachedThenComplete) {
  ASSERT_EQ(fence->SetEventOnCompletion(5, event), S_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  // The lower bound shows that the wait really blocked and did not report a time-out at once.
  // There is no upper bound, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(fence->GetCompletedValue(), 0u);

  // The queue reaches the value: the same event completes, from vkd3d's own thread.
  ASSERT_EQ(queue->Signal(fence.Get(), 5), S_OK);
  // The registration for value 5 outlives the timed-out wait, so it is not repeated. The
  // ten-second limit turns a lost signal into a failure instead of a hang.
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(fence->GetCompletedValue(), 5u);
  // Auto-reset: the wait took the signal.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  // A value already reached signals at once; one signalled from the CPU later wakes a waiter on another thread.
  ASSERT_EQ(fence->SetEventOnCompletion(3, event), S_OK);
  // The fence already stands at 5, past the 3 asked for. The event was found unset just before, so
  // only this new registration can satisfy the wait.
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(fence->SetEventOnCompletion(9, event), S_OK);
  // The sleep gives the main thread time to block first. The result does not hinge on it, because
  // the event stays set until a wait takes it.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fence->Signal(9);
  });
  // This must stay an EXPECT: an ASSERT would return before the join, and destroying a joinable
  // std::thread terminates the process.
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  signaller.join();
}

TEST_F(DeviceTest, WaitingForAFenceValueWithoutAnEventBlocksUntilItIsReached) {
  // The fence starts at 0, so this value is already reached and even a zero time-out succeeds.
  EXPECT_EQ(aerolith::d3d12::WaitForFenceValue(fence.Get(), 0, 0), WAIT_OBJECT_0);
  EXPECT_EQ(aerolith::d3d12::WaitForFenceValue(fence.Get(), 4, 30), WAIT_TIMEOUT);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue->Signal(fence.Get(), 4);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aerolith::d3d12::WaitForFenceValue(fence.Get(), 4, INFINITE), WAIT_OBJECT_0);
  // The clock starts after the thread does, so part of its 30 ms sleep may already be over; 25 ms
  // allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(fence->GetCompletedValue(), 4u);
  signaller.join();
}

// What this Direct3D 12 lacks is reported as missing, so that callers take their "not supported" paths.
TEST_F(DeviceTest, ShaderModel6RayTracingAndLaterInterfacesAreReportedAsMissing) {
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5 = {};
  if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5)))) {
    EXPECT_EQ(options5.RaytracingTier, D3D12_RAYTRACING_TIER_NOT_SUPPORTED);
  }
  // The field is both input and output: the caller states the highest model it knows and the call
  // lowers it to what is supported. A runtime that does not know the value may fail instead, so
  // either outcome counts as lacking model 6.
  D3D12_FEATURE_DATA_SHADER_MODEL shader_model = {D3D_SHADER_MODEL_6_5};
  HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &shader_model, sizeof(shader_model));
  EXPECT_TRUE(FAILED(hr) || shader_model.HighestShaderModel < D3D_SHADER_MODEL_6_0);
  // The field is set again because the previous call may have overwritten it.
  shader_model.HighestShaderModel = D3D_SHADER_MODEL_5_1;
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &shader_model, sizeof(shader_model)), S_OK);
  EXPECT_EQ(shader_model.HighestShaderModel, D3D_SHADER_MODEL_5_1);

  ComPtr<ID3D12Device5> device5;
  EXPECT_EQ(device.As(&device5), E_NOINTERFACE);
  ComPtr<ID3D12InfoQueue1> info_queue;
  EXPECT_EQ(device.As(&info_queue), E_NOINTERFACE);
  ComPtr<ID3D12GraphicsCommandList1> list1;
  // The first extended list interface is present, so the refusal of the fourth below is not a
  // general failure of interface queries.
  EXPECT_EQ(list.As(&list1), S_OK);
  ComPtr<ID3D12GraphicsCommandList4> list4;
  EXPECT_EQ(list.As(&list4), E_NOINTERFACE);
}

TEST(Event, ManualAndAutoResetAndBadHandles) {
  // The two TRUE arguments ask for manual reset and for an event that starts set.
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(manual));

  HANDLE automatic = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(automatic));
  // An infinite wait returns here only because the event was set beforehand; the wait also resets
  // it, as the next poll shows.
  EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(automatic));

  // Named events are refused with a null handle.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"shared"), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // A non-null pointer to ordinary memory must be rejected as a handle, not used as an event.
  int not_an_event[8] = {};
  EXPECT_EQ(WaitForSingleObject(not_an_event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(not_an_event));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Event, ALateSignalForAClosedEventFindsNothing) {
  // vkd3d may signal an event whose wait timed out after its owner closed it.
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE later = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Handle values must not be reused straight away: if both were equal, the late SetEvent below
  // would wake a waiter on the unrelated new event.
  EXPECT_NE(later, closed);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  // The new event is still unset, so the stale signal did not reach it.
  EXPECT_EQ(WaitForSingleObject(later, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_TRUE(CloseHandle(later));
}

}  // namespace
