// Non-shader-visible descriptors handed out one at a time from heaps of 2^page_size_log2 descriptors, for views
// that live as long as the objects owning them (render-target views, for example). A descriptor returns itself to
// its pool when released; the pool lives until its last descriptor is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::ui::d3d12 {

class D3D12CpuDescriptorPool : public std::enable_shared_from_this<D3D12CpuDescriptorPool> {
 public:
  class Descriptor {
   public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept { *this = std::move(other); }
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor() { Release(); }

    void Release();
    explicit operator bool() const { return pool_ != nullptr; }
    D3D12_CPU_DESCRIPTOR_HANDLE handle() const { return handle_; }

   private:
    friend class D3D12CpuDescriptorPool;
    Descriptor(std::shared_ptr<D3D12CpuDescriptorPool> pool, D3D12_CPU_DESCRIPTOR_HANDLE handle)
        : pool_(std::move(pool)), handle_(handle) {}
    std::shared_ptr<D3D12CpuDescriptorPool> pool_;
    D3D12_CPU_DESCRIPTOR_HANDLE handle_ = {};
  };

  static std::shared_ptr<D3D12CpuDescriptorPool> Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type,
                                                        uint32_t page_size_log2);
  // An empty descriptor when no heap can be created.
  Descriptor AllocateDescriptor();

 private:
  D3D12CpuDescriptorPool(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t page_size_log2);
  void Free(D3D12_CPU_DESCRIPTOR_HANDLE handle);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  D3D12_DESCRIPTOR_HEAP_TYPE type_;
  uint32_t page_size_;
  uint32_t increment_;
  std::mutex mutex_;
  std::vector<Microsoft::WRL::ComPtr<ID3D12DescriptorHeap>> heaps_;
  uint32_t used_in_last_heap_ = 0;
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> free_;
};

}  // namespace ziv::ui::d3d12
