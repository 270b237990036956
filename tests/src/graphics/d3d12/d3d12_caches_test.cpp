// The Direct3D 12 shared memory and primitive processor on lavapipe: uploads and the built-in index buffer reach
// the GPU through the deferred command list, and read back as guest memory holds them.
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "d3d12_test_provider.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "test_command_processor.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

using ziv::graphics::test::TestCommandProcessor;

class D3D12CachesTest : public ziv::test::D3D12ProviderTest {
 protected:
  void SetUp() override {
    D3D12ProviderTest::SetUp();
    ASSERT_TRUE(memory.Initialize());
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    device = provider->GetDevice();
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)), S_OK);
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                        IID_PPV_ARGS(&list)),
              S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)), S_OK);
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    command_processor = std::make_unique<TestCommandProcessor>(*provider);
  }
  void TearDown() override {
    command_processor.reset();
    list.Reset();
    allocator.Reset();
    fence.Reset();
    if (event) CloseHandle(event);
    provider.reset();
    D3D12ProviderTest::TearDown();
  }
  // Replays the deferred list, then copies [offset, + size) of a buffer in `state` into a readback buffer.
  std::vector<uint8_t> ReplayAndRead(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state, uint64_t offset,
                                     uint64_t size) {
    command_processor->list.Execute(list.Get(), nullptr);
    command_processor->list.Reset();
    CD3DX12_HEAP_PROPERTIES readback_heap(D3D12_HEAP_TYPE_READBACK);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size);
    ComPtr<ID3D12Resource> readback;
    EXPECT_EQ(device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(&readback)),
              S_OK);
    auto to_source = CD3DX12_RESOURCE_BARRIER::Transition(buffer, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &to_source);
    list->CopyBufferRegion(readback.Get(), 0, buffer, offset, size);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    list->ResourceBarrier(1, &back);
    EXPECT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.Get()};
    provider->GetDirectQueue()->ExecuteCommandLists(1, lists);
    EXPECT_EQ(provider->GetDirectQueue()->Signal(fence.Get(), ++fence_value), S_OK);
    EXPECT_EQ(fence->SetEventOnCompletion(fence_value, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(allocator->Reset(), S_OK);
    EXPECT_EQ(list->Reset(allocator.Get(), nullptr), S_OK);
    std::vector<uint8_t> bytes(size);
    void* mapped = nullptr;
    D3D12_RANGE range{0, SIZE_T(size)};
    EXPECT_EQ(readback->Map(0, &range, &mapped), S_OK);
    std::memcpy(bytes.data(), mapped, size);
    D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
    ++command_processor->current;
    return bytes;
  }

  ziv::memory::Memory memory;
  std::unique_ptr<D3D12Provider> provider;
  ID3D12Device* device = nullptr;
  std::unique_ptr<TestCommandProcessor> command_processor;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;
  UINT64 fence_value = 0;
};

TEST_F(D3D12CachesTest, SharedMemoryUploadsWhatGuestMemoryHolds) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  // Tiled resources tier 0 on lavapipe: the committed buffer.
  EXPECT_FALSE(shared.is_tiled());
  EXPECT_TRUE(Logged("Direct3D 12 tiled resources are not used for shared memory emulation - video memory usage "
                     "may increase significantly because a full 512 MB buffer will be created"));
  constexpr uint32_t kBase = 0x123000, kSize = 0x2000;
  uint8_t* physical = memory.TranslatePhysical(0);
  for (uint32_t i = 0; i < kSize; ++i) physical[kBase + i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(shared.RequestRange(kBase + 0x10, kSize - 0x20));
  std::vector<uint8_t> gpu = ReplayAndRead(shared.GetBuffer(), D3D12_RESOURCE_STATE_COPY_DEST, kBase, kSize);
  EXPECT_EQ(std::memcmp(gpu.data(), physical + kBase, kSize), 0);

  // A guest store invalidates its neighbourhood (no GPU-written pages near it); the next request uploads the
  // requested part of it again, as one copy.
  *reinterpret_cast<volatile uint8_t*>(memory.TranslateVirtual(0xA0000000u + kBase + 0x1005)) = 0xEE;
  ASSERT_TRUE(shared.RequestRange(kBase, kSize));
  size_t copies = 0;
  command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command kind, const void* arguments, size_t) {
    if (kind != D3D12DeferredCommandList::Command::kD3DCopyBufferRegion) return;
    ++copies;
    EXPECT_EQ(static_cast<const D3D12DeferredCommandList::CopyBufferRegionArguments*>(arguments)->dst_offset,
              kBase);
  });
  EXPECT_EQ(copies, 1u);
  gpu = ReplayAndRead(shared.GetBuffer(), D3D12_RESOURCE_STATE_COPY_DEST, kBase, kSize);
  EXPECT_EQ(gpu[0x1005], 0xEE);
  EXPECT_EQ(std::memcmp(gpu.data(), physical + kBase, kSize), 0);

  // Views: the typed writers take element sizes 4, 8 and 16 bytes only.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                          0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  heap->GetCPUDescriptorHandleForHeapStart(&handle);
  shared.WriteRawSRVDescriptor(handle);
  shared.WriteUintPow2UAVDescriptor(provider->OffsetViewDescriptor(handle, 1), 3);
  shared.WriteUintPow2SRVDescriptor(provider->OffsetViewDescriptor(handle, 2), 5);  // nothing
  // A transition to UAV and a second UAV use with writes pending: one transition, then one UAV barrier.
  shared.TransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  shared.SetUavWritesPending();
  shared.TransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_EQ(command_processor->barriers.size(), 2u);
  EXPECT_EQ(command_processor->barriers[1].Type, D3D12_RESOURCE_BARRIER_TYPE_UAV);
  command_processor->barriers.clear();
}

TEST_F(D3D12CachesTest, PrimitiveProcessorBuiltinBufferAndConvertedHandles) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  ziv::graphics::RegisterFile regs;
  D3D12PrimitiveProcessor processor(*command_processor, regs, memory, shared);
  ASSERT_TRUE(processor.Initialize());
  ASSERT_NE(processor.builtin_index_buffer_upload(), nullptr);
  D3D12_RESOURCE_DESC desc;
  processor.builtin_index_buffer_upload()->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 393198u) << "fans only, quads are native";

  // The first submission copies the built-in buffer to the GPU; it reads back as the fan section.
  processor.BeginSubmission();
  ComPtr<ID3D12Resource> builtin;
  // The GPU buffer is reached through its address only; read it through a copy of the upload buffer's contents.
  std::vector<uint8_t> bytes;
  {
    // Find the copy's destination among the recorded commands.
    ID3D12Resource* destination = nullptr;
    command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command kind, const void* arguments,
                                               size_t) {
      if (kind == D3D12DeferredCommandList::Command::kD3DCopyResource) {
        destination = static_cast<const D3D12DeferredCommandList::CopyResourceArguments*>(arguments)->dst_resource;
      }
    });
    ASSERT_NE(destination, nullptr);
    bytes = ReplayAndRead(destination, D3D12_RESOURCE_STATE_INDEX_BUFFER, 0, 18);
  }
  uint16_t fan[9];
  std::memcpy(fan, bytes.data(), sizeof(fan));
  EXPECT_EQ(std::vector<uint16_t>(fan, fan + 9), (std::vector<uint16_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}));
  processor.BeginSubmission();
  size_t recorded = 0;
  command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command, const void*, size_t) { ++recorded; });
  EXPECT_EQ(recorded, 0u) << "copied once";
  // The upload copy lives until the submission that copied it has completed.
  processor.OnSubmissionCompleted(0);
  EXPECT_NE(processor.builtin_index_buffer_upload(), nullptr);
  processor.OnSubmissionCompleted(1);
  EXPECT_EQ(processor.builtin_index_buffer_upload(), nullptr);

  // A 16-bit fan with a reset index: converted into upload memory, handles counted per frame.
  uint16_t indices[] = {0, 1, 2, 3, 0x1234, 4, 5, 6};
  std::memcpy(memory.TranslatePhysical(0x40000), indices, sizeof(indices));
  regs[reg::VGT_DRAW_INITIATOR] = 5 | 0 << 6 | 8 << 16;
  regs[reg::VGT_DMA_BASE] = 0x40000;
  regs[reg::VGT_DMA_SIZE] = 8;
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 21;
  regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
  PrimitiveProcessingResult result;
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.index_buffer_source, IndexBufferSource::kHostConverted);
  EXPECT_EQ(result.host_draw_vertex_count, 9u);
  EXPECT_EQ(result.host_index_buffer_handle, 0u);
  EXPECT_NE(processor.ConvertedIndexBufferAddress(0), 0u);
  regs[reg::VGT_DMA_BASE] = 0x40100;
  std::memcpy(memory.TranslatePhysical(0x40100), indices, sizeof(indices));
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.host_index_buffer_handle, 1u);
  processor.EndFrame();
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.host_index_buffer_handle, 0u) << "handles start again each frame";
}

}  // namespace
