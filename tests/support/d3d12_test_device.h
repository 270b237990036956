// A Direct3D 12 device for tests: lavapipe through vkd3d, under the Vulkan validation layer, with a direct queue,
// a fence and helpers that submit, wait and read back. A test fails when the layer reported anything while it ran.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "d3d12/device.h"
#include "d3d12/event.h"
#include "d3d12/prelude.h"

namespace ziv::test {

using Microsoft::WRL::ComPtr;

// Selects lavapipe and the validation layer for every Vulkan instance made after the call. The variables a run
// already sets win (so a developer can point a test at another driver).
inline void UseLavapipeUnderValidation() {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 0);
  setenv("VKD3D_CONFIG", "vk_debug", 0);
  setenv("VKD3D_DEBUG", "warn", 0);
  setenv("VKD3D_SHADER_DEBUG", "warn", 0);
}

class D3D12DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseLavapipeUnderValidation();
    messages_before_ = aerolith::d3d12::ValidationMessageCount();
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)), S_OK);
    D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_EQ(device->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&queue)), S_OK);
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)), S_OK);
    ASSERT_EQ(
        device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list)),
        S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)), S_OK);
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
  }

  void TearDown() override {
    if (queue) WaitIdle();
    list.Reset();
    allocator.Reset();
    fence.Reset();
    queue.Reset();
    device.Reset();
    if (event) CloseHandle(event);
    EXPECT_EQ(aerolith::d3d12::ValidationMessageCount(), messages_before_)
        << "the Vulkan validation layer reported problems (see the error stream)";
  }

  // Takes `count` validation messages that a test has shown to be expected (and only those) out of the check at
  // the end of the test.
  void AcceptValidationMessages(uint64_t count) { messages_before_ += count; }

  // Records on another device's queue (one that code under test made), with a new allocator, list and fence.
  void UseDevice(ID3D12Device* other_device, ID3D12CommandQueue* other_queue) {
    if (queue) WaitIdle();
    list.Reset();
    allocator.Reset();
    fence.Reset();
    device = other_device;
    queue = other_queue;
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)), S_OK);
    ASSERT_EQ(
        device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list)),
        S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)), S_OK);
  }

  // Closes and runs the command list, waits for it, and opens it again.
  void ExecuteAndWait() {
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    WaitIdle();
    ASSERT_EQ(allocator->Reset(), S_OK);
    ASSERT_EQ(list->Reset(allocator.Get(), nullptr), S_OK);
  }

  void WaitIdle() {
    const UINT64 value = ++fence_value_;
    ASSERT_EQ(queue->Signal(fence.Get(), value), S_OK);
    ASSERT_EQ(fence->SetEventOnCompletion(value, event), S_OK);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  }

  ComPtr<ID3D12Resource> CreateBuffer(D3D12_HEAP_TYPE heap, UINT64 size, D3D12_RESOURCE_STATES state,
                                      D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
    CD3DX12_HEAP_PROPERTIES heap_properties(heap);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size, flags);
    ComPtr<ID3D12Resource> buffer;
    EXPECT_EQ(device->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                              IID_PPV_ARGS(&buffer)),
              S_OK);
    return buffer;
  }

  // An upload buffer holding `size` bytes of `data`.
  ComPtr<ID3D12Resource> CreateUploadBuffer(const void* data, UINT64 size) {
    ComPtr<ID3D12Resource> buffer = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, size, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapped = nullptr;
    EXPECT_EQ(buffer->Map(0, nullptr, &mapped), S_OK);
    if (mapped) std::memcpy(mapped, data, size_t(size));
    buffer->Unmap(0, nullptr);
    return buffer;
  }

  // A default-heap buffer filled from `data` by a copy recorded on the list, then in `state`. The copy reads
  // `upload`, so the pair must live until the list has run.
  struct FilledBuffer {
    ComPtr<ID3D12Resource> buffer, upload;
    ID3D12Resource* Get() const { return buffer.Get(); }
  };
  FilledBuffer CreateFilledBuffer(const void* data, UINT64 size, D3D12_RESOURCE_STATES state,
                                  D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
    FilledBuffer filled;
    filled.upload = CreateUploadBuffer(data, size);
    filled.buffer = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, size, D3D12_RESOURCE_STATE_COPY_DEST, flags);
    list->CopyBufferRegion(filled.buffer.Get(), 0, filled.upload.Get(), 0, size);
    auto to_state = CD3DX12_RESOURCE_BARRIER::Transition(filled.buffer.Get(), D3D12_RESOURCE_STATE_COPY_DEST, state);
    list->ResourceBarrier(1, &to_state);
    return filled;
  }

  // The handles of descriptor `i` of a heap of `type`, and of a shader-visible view heap.
  D3D12_CPU_DESCRIPTOR_HANDLE Cpu(ID3D12DescriptorHeap* heap, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t i) {
    D3D12_CPU_DESCRIPTOR_HANDLE h;
    heap->GetCPUDescriptorHandleForHeapStart(&h);
    h.ptr += size_t(device->GetDescriptorHandleIncrementSize(type)) * i;
    return h;
  }
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(ID3D12DescriptorHeap* views, uint32_t i) {
    D3D12_GPU_DESCRIPTOR_HANDLE h;
    views->GetGPUDescriptorHandleForHeapStart(&h);
    h.ptr += uint64_t(device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV)) * i;
    return h;
  }

  // A compute pipeline and the root signature it is bound with; both must live until the list has run.
  struct ComputePipeline {
    ComPtr<ID3D12RootSignature> root_signature;
    ComPtr<ID3D12PipelineState> pipeline;
    explicit operator bool() const { return root_signature && pipeline; }
  };
  // The pipeline of compute shader DXBC on `root_signature`, whose reference it takes (as the code under test hands
  // one out). The test fails when either is missing.
  ComputePipeline CreateComputePipeline(ID3D12RootSignature* root_signature, const std::vector<uint32_t>& dxbc) {
    ComputePipeline result;
    result.root_signature.Attach(root_signature);
    EXPECT_NE(root_signature, nullptr);
    if (!root_signature) return result;
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root_signature;
    desc.CS = {dxbc.data(), dxbc.size() * 4};
    EXPECT_EQ(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(&result.pipeline)), S_OK);
    return result;
  }
  // Binds the pipeline and the shader-visible view heap for the root arguments and dispatches recorded next.
  void SetComputePipeline(const ComputePipeline& compute, ID3D12DescriptorHeap* views) {
    ID3D12DescriptorHeap* heaps[] = {views};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(compute.root_signature.Get());
    list->SetPipelineState(compute.pipeline.Get());
  }

  // Triangles of float2 positions drawn in one solid colour into one R8G8B8A8 target: no culling, depth or blending.
  ComPtr<ID3D12PipelineState> CreateSolidColorPipeline(ID3D12RootSignature* root_signature,
                                                       const std::vector<uint8_t>& vs, const std::vector<uint8_t>& ps) {
    D3D12_INPUT_ELEMENT_DESC position = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pso_desc = {};
    pso_desc.pRootSignature = root_signature;
    pso_desc.VS = {vs.data(), vs.size()};
    pso_desc.PS = {ps.data(), ps.size()};
    pso_desc.BlendState = CD3DX12_BLEND_DESC(D3D12_DEFAULT);
    pso_desc.SampleMask = UINT_MAX;
    pso_desc.RasterizerState = CD3DX12_RASTERIZER_DESC(D3D12_DEFAULT);
    pso_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    pso_desc.DepthStencilState.DepthEnable = FALSE;
    pso_desc.InputLayout = {&position, 1};
    pso_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    pso_desc.NumRenderTargets = 1;
    pso_desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    pso_desc.SampleDesc.Count = 1;
    ComPtr<ID3D12PipelineState> pipeline;
    EXPECT_EQ(device->CreateGraphicsPipelineState(&pso_desc, IID_PPV_ARGS(&pipeline)), S_OK);
    return pipeline;
  }

  ComPtr<ID3D12Resource> CreateTexture(UINT width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags,
                                       D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear = nullptr) {
    CD3DX12_HEAP_PROPERTIES heap_properties(D3D12_HEAP_TYPE_DEFAULT);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(format, width, height, 1, 1, 1, 0, flags);
    ComPtr<ID3D12Resource> texture;
    EXPECT_EQ(device->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &desc, state, clear,
                                              IID_PPV_ARGS(&texture)),
              S_OK);
    return texture;
  }

  // A render target in the render-target state with its view in a heap of its own.
  struct RenderTarget {
    ComPtr<ID3D12Resource> texture;
    ComPtr<ID3D12DescriptorHeap> heap;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = {};
  };
  RenderTarget CreateRenderTarget(UINT width, UINT height, DXGI_FORMAT format) {
    RenderTarget target;
    target.texture = CreateTexture(width, height, format, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                   D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&target.heap)), S_OK);
    if (!target.texture || !target.heap) return target;
    target.heap->GetCPUDescriptorHandleForHeapStart(&target.rtv);
    device->CreateRenderTargetView(target.texture.Get(), nullptr, target.rtv);
    return target;
  }

  // Clears the target and draws into all of it from now on.
  void BindRenderTarget(const RenderTarget& target, UINT width, UINT height, const float clear[4]) {
    list->ClearRenderTargetView(target.rtv, clear, 0, nullptr);
    list->OMSetRenderTargets(1, &target.rtv, FALSE, nullptr);
    D3D12_VIEWPORT viewport = {0, 0, float(width), float(height), 0, 1};
    D3D12_RECT scissor = {0, 0, LONG(width), LONG(height)};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
  }

  // The texels of a single-mip 2D texture, `words_per_texel` 32-bit words each, row after row. The texture is in
  // `state` before and after.
  std::vector<uint32_t> ReadTexture(ID3D12Resource* texture, D3D12_RESOURCE_STATES state, UINT words_per_texel = 1) {
    std::vector<uint8_t> bytes = ReadTextureBytes(texture, state, 4 * words_per_texel);
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
  }

  // The texels of a single-mip 2D texture of `texel_bytes` a texel, rows without padding.
  std::vector<uint8_t> ReadTextureBytes(ID3D12Resource* texture, D3D12_RESOURCE_STATES state, uint32_t texel_bytes) {
    D3D12_RESOURCE_DESC desc;
    texture->GetDesc(&desc);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback = CreateBuffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
    auto to_copy = CD3DX12_RESOURCE_BARRIER::Transition(texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    if (state != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &to_copy);
    CD3DX12_TEXTURE_COPY_LOCATION dst(readback.Get(), footprint);
    CD3DX12_TEXTURE_COPY_LOCATION src(texture, 0);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    if (state != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &back);
    ExecuteAndWait();
    const size_t row_bytes = size_t(desc.Width) * texel_bytes;
    std::vector<uint8_t> texels(row_bytes * desc.Height);
    void* mapped = nullptr;
    D3D12_RANGE range{0, SIZE_T(total)};
    EXPECT_EQ(readback->Map(0, &range, &mapped), S_OK);
    for (UINT y = 0; y < desc.Height; ++y) {
      std::memcpy(&texels[y * row_bytes],
                  static_cast<uint8_t*>(mapped) + footprint.Offset + size_t(y) * footprint.Footprint.RowPitch,
                  row_bytes);
    }
    D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
    return texels;
  }

  // Fills a single-mip 2D texture from `texels` (`texel_bytes` a texel, rows without padding); the texture goes
  // from the copy-destination state to `state` (and waits for the copy).
  void UploadTexture(ID3D12Resource* texture, const void* texels, uint32_t texel_bytes, D3D12_RESOURCE_STATES state) {
    D3D12_RESOURCE_DESC desc;
    texture->GetDesc(&desc);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> upload = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, total, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapped = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, &mapped), S_OK);
    const size_t row_bytes = size_t(desc.Width) * texel_bytes;
    for (UINT y = 0; y < desc.Height; ++y) {
      std::memcpy(static_cast<uint8_t*>(mapped) + footprint.Offset + size_t(y) * footprint.Footprint.RowPitch,
                  static_cast<const uint8_t*>(texels) + y * row_bytes, row_bytes);
    }
    upload->Unmap(0, nullptr);
    CD3DX12_TEXTURE_COPY_LOCATION dst(texture, 0);
    CD3DX12_TEXTURE_COPY_LOCATION src(upload.Get(), footprint);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    auto to_state = CD3DX12_RESOURCE_BARRIER::Transition(texture, D3D12_RESOURCE_STATE_COPY_DEST, state);
    if (state != D3D12_RESOURCE_STATE_COPY_DEST) list->ResourceBarrier(1, &to_state);
    ExecuteAndWait();
  }

  // The bytes of a buffer in `state` before and after.
  std::vector<uint8_t> ReadBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state) {
    D3D12_RESOURCE_DESC desc;
    buffer->GetDesc(&desc);
    ComPtr<ID3D12Resource> readback =
        CreateBuffer(D3D12_HEAP_TYPE_READBACK, desc.Width, D3D12_RESOURCE_STATE_COPY_DEST);
    auto to_copy = CD3DX12_RESOURCE_BARRIER::Transition(buffer, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &to_copy);
    list->CopyResource(readback.Get(), buffer);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    list->ResourceBarrier(1, &back);
    ExecuteAndWait();
    std::vector<uint8_t> bytes(desc.Width);
    void* mapped = nullptr;
    D3D12_RANGE range{0, SIZE_T(desc.Width)};
    EXPECT_EQ(readback->Map(0, &range, &mapped), S_OK);
    std::memcpy(bytes.data(), mapped, bytes.size());
    D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
    return bytes;
  }
  // The same as 32-bit words.
  std::vector<uint32_t> ReadBufferWords(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state) {
    std::vector<uint8_t> bytes = ReadBuffer(buffer, state);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }

  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;

 private:
  uint64_t messages_before_ = 0;
  UINT64 fence_value_ = 0;
};

}  // namespace ziv::test
