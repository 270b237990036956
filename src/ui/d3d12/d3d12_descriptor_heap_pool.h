// Shader-visible descriptor heaps for per-draw descriptor tables: pages of one heap type, handed out in ranges
// that stay untouched until the submission that uses them has completed.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::ui::d3d12 {

class D3D12DescriptorHeapPool {
 public:
  static constexpr uint64_t kHeapIndexInvalid = UINT64_MAX;

  D3D12DescriptorHeapPool(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t page_size);
  D3D12DescriptorHeapPool(const D3D12DescriptorHeapPool&) = delete;
  D3D12DescriptorHeapPool& operator=(const D3D12DescriptorHeapPool&) = delete;
  ~D3D12DescriptorHeapPool();

  // Descriptors for submission `submission_index`. When `previous_heap_index` is the current heap and
  // `count_for_partial_update` more fit in it, that many are taken there (only the changed descriptors need
  // writing); otherwise `count_for_full_update` are taken, in the current heap when they fit, else in another
  // one. Returns the index of the heap they are in (a heap index differing from the previous one means every
  // descriptor must be written) and the first descriptor's place in the heap in index_out; kHeapIndexInvalid when
  // the full count exceeds a page or no heap can be made.
  uint64_t Request(uint64_t submission_index, uint64_t previous_heap_index, uint32_t count_for_partial_update,
                   uint32_t count_for_full_update, uint32_t& index_out);
  // Heaps whose last submission has completed can be handed out again.
  void Reclaim(uint64_t completed_submission_index);
  // Releases every heap (the GPU must be done with all of them).
  void ClearCache();

  // The heap of the last successful request, and its first descriptors.
  ID3D12DescriptorHeap* GetLastRequestHeap() const { return current_ ? current_->heap.Get() : nullptr; }
  D3D12_CPU_DESCRIPTOR_HANDLE GetLastRequestHeapCPUStart() const {
    return current_ ? current_->cpu_start : D3D12_CPU_DESCRIPTOR_HANDLE{0};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE GetLastRequestHeapGPUStart() const {
    return current_ ? current_->gpu_start : D3D12_GPU_DESCRIPTOR_HANDLE{0};
  }
  uint32_t page_size() const { return page_size_; }
  size_t heap_count() const { return heap_count_; }

 private:
  struct Page {
    Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> heap;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu_start = {};
    D3D12_GPU_DESCRIPTOR_HANDLE gpu_start = {};
    uint64_t last_submission = 0;
  };
  bool StartPage();

  ID3D12Device* device_;
  D3D12_DESCRIPTOR_HEAP_TYPE type_;
  uint32_t page_size_;
  std::optional<Page> current_;
  uint32_t current_used_ = 0;
  uint64_t current_heap_index_ = kHeapIndexInvalid;
  uint64_t next_heap_index_ = 0;
  std::deque<Page> in_flight_;
  std::vector<Page> free_;
  size_t heap_count_ = 0;
};

}  // namespace ziv::ui::d3d12
