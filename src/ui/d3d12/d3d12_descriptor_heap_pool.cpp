/*
 * Hands out ranges of shader-visible descriptors from heaps of one fixed size, filled front to
 * back. A heap that cannot fit a request moves to the in-flight queue, and Reclaim frees it once
 * its last submission has completed. StartPage takes a freed heap before it creates one.
 */
#include "ui/d3d12/d3d12_descriptor_heap_pool.h"

#include <algorithm>

#include "base/logging.h"

namespace ziv::ui::d3d12 {

D3D12DescriptorHeapPool::D3D12DescriptorHeapPool(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type,
                                                 uint32_t page_size)
    : device_(device), type_(type), page_size_(page_size) {}

D3D12DescriptorHeapPool::~D3D12DescriptorHeapPool() { ClearCache(); }

bool D3D12DescriptorHeapPool::StartPage() {
  Page page;
  if (!free_.empty()) {
    page = std::move(free_.back());
    free_.pop_back();
  } else {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {type_, page_size_, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    HRESULT hr = device_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&page.heap));
    if (FAILED(hr)) {
      ZIV_ERROR(log::core(), "D3D12: failed to create a shader-visible heap of {} descriptors (0x{:08X})", page_size_,
                uint32_t(hr));
      return false;
    }
    page.heap->GetCPUDescriptorHandleForHeapStart(&page.cpu_start);
    page.heap->GetGPUDescriptorHandleForHeapStart(&page.gpu_start);
    ++heap_count_;
  }
  // The old heap is retired only once its replacement exists, so a failed creation leaves the
  // current one usable.
  if (current_) in_flight_.push_back(std::move(*current_));
  page.last_submission = 0;
  current_ = std::move(page);
  current_used_ = 0;
  // A reused heap also gets a new index, so a caller holding its old index takes the full count
  // again.
  current_heap_index_ = next_heap_index_++;
  return true;
}

uint64_t D3D12DescriptorHeapPool::Request(uint64_t submission_index, uint64_t previous_heap_index,
                                          uint32_t count_for_partial_update, uint32_t count_for_full_update,
                                          uint32_t& index_out) {
  if (count_for_full_update > page_size_ || count_for_partial_update > count_for_full_update) {
    return kHeapIndexInvalid;
  }
  uint32_t count = count_for_full_update;
  // With 100 per page and 90 used, a partial count of 5 takes 90 to 94. A partial count of 20 with
  // a full count of 40 starts another heap and takes 0 to 39.
  if (current_ && previous_heap_index == current_heap_index_ &&
      count_for_partial_update <= page_size_ - current_used_) {
    count = count_for_partial_update;
  } else if (!current_ || count_for_full_update > page_size_ - current_used_) {
    if (!StartPage()) return kHeapIndexInvalid;
  }
  index_out = current_used_;
  current_used_ += count;
  current_->last_submission = std::max(current_->last_submission, submission_index);
  return current_heap_index_;
}

void D3D12DescriptorHeapPool::Reclaim(uint64_t completed_submission_index) {
  while (!in_flight_.empty() && in_flight_.front().last_submission <= completed_submission_index) {
    free_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
}

void D3D12DescriptorHeapPool::ClearCache() {
  current_.reset();
  current_used_ = 0;
  // next_heap_index_ keeps counting, so indices from before the clear match no later heap.
  current_heap_index_ = kHeapIndexInvalid;
  in_flight_.clear();
  free_.clear();
  heap_count_ = 0;
}

}  // namespace ziv::ui::d3d12
