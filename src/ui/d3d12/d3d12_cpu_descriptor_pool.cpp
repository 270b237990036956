/*
 * Hands out CPU descriptors from a growing list of heaps and takes them back for reuse.
 * AllocateDescriptor prefers a returned handle, then the next slot of the last heap, then a new
 * heap. Each live Descriptor shares ownership of the pool, and its Release gives the handle back;
 * one mutex guards the free list and the heaps.
 */
#include "ui/d3d12/d3d12_cpu_descriptor_pool.h"

namespace ziv::ui::d3d12 {

D3D12CpuDescriptorPool::Descriptor& D3D12CpuDescriptorPool::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    handle_ = other.handle_;
    other.pool_.reset();
  }
  return *this;
}

void D3D12CpuDescriptorPool::Descriptor::Release() {
  if (!pool_) return;
  // Free has to come before the reset, which destroys the pool when this is its last owner.
  pool_->Free(handle_);
  pool_.reset();
}

std::shared_ptr<D3D12CpuDescriptorPool> D3D12CpuDescriptorPool::Create(ID3D12Device* device,
                                                                       D3D12_DESCRIPTOR_HEAP_TYPE type,
                                                                       uint32_t page_size_log2) {
  // make_shared cannot reach the private constructor, and shared_from_this needs a shared owner.
  return std::shared_ptr<D3D12CpuDescriptorPool>(new D3D12CpuDescriptorPool(device, type, page_size_log2));
}

D3D12CpuDescriptorPool::D3D12CpuDescriptorPool(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type,
                                               uint32_t page_size_log2)
    : device_(device),
      type_(type),
      page_size_(1u << page_size_log2),
      increment_(device->GetDescriptorHandleIncrementSize(type)) {}

D3D12CpuDescriptorPool::Descriptor D3D12CpuDescriptorPool::AllocateDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  if (!free_.empty()) {
    handle = free_.back();
    free_.pop_back();
  } else {
    if (heaps_.empty() || used_in_last_heap_ >= page_size_) {
      D3D12_DESCRIPTOR_HEAP_DESC desc = {type_, page_size_, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
      Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> heap;
      // The pool is still unchanged here, so a later call can try again.
      if (FAILED(device_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap)))) return Descriptor();
      heaps_.push_back(std::move(heap));
      used_in_last_heap_ = 0;
    }
    heaps_.back()->GetCPUDescriptorHandleForHeapStart(&handle);
    // With an increment of 32, slot 3 lies 96 bytes after the heap's start.
    handle.ptr += size_t(increment_) * used_in_last_heap_++;
  }
  return Descriptor(shared_from_this(), handle);
}

void D3D12CpuDescriptorPool::Free(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(handle);
}

}  // namespace ziv::ui::d3d12
