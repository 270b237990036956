// The texture cache's Direct3D 12 services for the tests and benchmarks (descriptors and scratch buffers), and
// texture fetch constants written from their fields.
#pragma once

#include <cstddef>
#include <vector>

#include "d3d12_test_device.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/register_file.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::test {

using ziv::graphics::d3d12::D3D12CommandProcessorServices;
using ziv::graphics::d3d12::D3D12TextureCacheServices;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

// Descriptors from one shader-visible heap and scratch buffers made on request, kept until Recycle (for the test or
// the benchmark's run). Given the command processor's barriers, a recycled scratch buffer big enough is handed out
// again in any state, transitioned, as the command processor's own scratch buffer is (so its memory is not new to
// every load); without them only one released in the requested state.
class TestTextureCacheServices final : public D3D12TextureCacheServices {
 public:
  explicit TestTextureCacheServices(const D3D12Provider& provider,
                                    D3D12CommandProcessorServices* barriers = nullptr)
      : provider_(provider), barriers_(barriers) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kDescriptors,
                                       D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    EXPECT_EQ(provider.GetDevice()->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap_)), S_OK);
  }
  bool RequestViewDescriptors(uint32_t count, ID3D12DescriptorHeap*& heap, D3D12_CPU_DESCRIPTOR_HANDLE& cpu,
                              D3D12_GPU_DESCRIPTOR_HANDLE& gpu) override {
    if (used_ + count > kDescriptors - kBindless) return false;
    heap = heap_.Get();
    D3D12_CPU_DESCRIPTOR_HANDLE cpu_start;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu_start;
    heap_->GetCPUDescriptorHandleForHeapStart(&cpu_start);
    heap_->GetGPUDescriptorHandleForHeapStart(&gpu_start);
    cpu = provider_.OffsetViewDescriptor(cpu_start, used_);
    gpu = provider_.OffsetViewDescriptor(gpu_start, used_);
    used_ += count;
    return true;
  }
  ID3D12Resource* RequestScratchBuffer(uint32_t size, D3D12_RESOURCE_STATES state) override {
    for (size_t i = 0; i < free_scratch_.size(); ++i) {
      if (free_scratch_[i].size >= size && (free_scratch_[i].state == state || barriers_)) {
        ComPtr<ID3D12Resource> buffer = free_scratch_[i].buffer;
        if (barriers_) barriers_->PushTransitionBarrier(buffer.Get(), free_scratch_[i].state, state, 0);
        scratch_.push_back({buffer, free_scratch_[i].size, state});
        free_scratch_.erase(free_scratch_.begin() + ptrdiff_t(i));
        return buffer.Get();
      }
    }
    CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    ComPtr<ID3D12Resource> buffer;
    EXPECT_EQ(provider_.GetDevice()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                             IID_PPV_ARGS(&buffer)),
              S_OK);
    scratch_.push_back({buffer, size, state});
    return buffer.Get();
  }
  void ReleaseScratchBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state) override {
    for (Scratch& scratch : scratch_) {
      if (scratch.buffer.Get() == buffer) scratch.state = state;
    }
  }
  // Once the GPU is idle: the view descriptors and scratch buffers handed out so far may be handed out again (a
  // scratch buffer in the state it was released in).
  void Recycle() {
    used_ = 0;
    free_scratch_.insert(free_scratch_.end(), scratch_.begin(), scratch_.end());
    scratch_.clear();
  }
  // A bindless heap in the last descriptors, its three null views first.
  uint32_t AllocateBindlessViewIndex() override {
    for (uint32_t i = 3; i < kBindless; ++i) {
      if (!bindless_used[i]) {
        bindless_used[i] = true;
        return i;
      }
    }
    return ~uint32_t(0);
  }
  void ReleaseBindlessViewIndex(uint32_t index) override {
    EXPECT_TRUE(bindless_used[index]) << "released twice or never allocated: " << index;
    bindless_used[index] = false;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE GetBindlessViewCpuHandle(uint32_t index) const override {
    D3D12_CPU_DESCRIPTOR_HANDLE start;
    heap_->GetCPUDescriptorHandleForHeapStart(&start);
    return provider_.OffsetViewDescriptor(start, kDescriptors - kBindless + index);
  }
  uint32_t GetBindlessNullViewIndex(uint32_t null_view) const override { return null_view; }
  uint32_t BindlessInUse() const {
    uint32_t count = 0;
    for (bool used : bindless_used) count += used;
    return count;
  }
  static constexpr uint32_t kBindless = 32;
  bool bindless_used[kBindless] = {};

 private:
  static constexpr uint32_t kDescriptors = 96;
  const D3D12Provider& provider_;
  D3D12CommandProcessorServices* barriers_;
  ComPtr<ID3D12DescriptorHeap> heap_;
  uint32_t used_ = 0;
  struct Scratch {
    ComPtr<ID3D12Resource> buffer;
    uint32_t size;
    D3D12_RESOURCE_STATES state;
  };
  std::vector<Scratch> scratch_, free_scratch_;
};

struct TextureFetch {
  uint32_t base, mips;
  uint32_t dimension;
  uint32_t width, height, depth;
  bool tiled;
  uint32_t format, endianness, max_level;
  bool packed;
  // Six words in host order.
  void Write(RegisterFile& registers, uint32_t index) const {
    uint32_t* w = &registers.values[0x4800 + 6 * index];
    w[0] = 2 | (((width + 31) / 32) << 22) | (uint32_t(tiled) << 31);
    w[1] = format | endianness << 6 | base;
    w[2] = dimension == 2 ? (width - 1) | (height - 1) << 11 | (depth - 1) << 22
                          : (width - 1) | (height - 1) << 13 | (depth - 1) << 26;
    w[3] = (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1;
    w[4] = max_level << 6;
    w[5] = dimension << 9 | uint32_t(packed) << 11 | mips;
  }
};

}  // namespace ziv::graphics::test
