/*
 * Hands out pieces of persistently mapped upload pages by moving an offset forward through the
 * current page. Request and RequestPartial choose an aligned offset, call StartPage when the
 * current page cannot serve it, and finish in Give, which records the use and fills the outputs. A
 * replaced page waits in in_flight_ until Reclaim moves it to free_, where StartPage looks before
 * it creates a buffer. Reclaim tests from the front and stops at the first unfinished page, so
 * submission indices should not go backwards between requests.
 */
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

#include <algorithm>

#include "base/logging.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::ui::d3d12 {

D3D12UploadBufferPool::D3D12UploadBufferPool(const D3D12Provider& provider, size_t page_size)
    : provider_(provider), page_size_(page_size) {}

D3D12UploadBufferPool::~D3D12UploadBufferPool() { ClearCache(); }

bool D3D12UploadBufferPool::StartPage(uint64_t submission_index) {
  // The replaced page is queued even if its last submission has already completed; only Reclaim
  // makes it reusable. If creation fails further down, current_ stays empty and the next request
  // tries again.
  if (current_) {
    in_flight_.push_back(std::move(*current_));
    current_.reset();
  }
  current_used_ = 0;
  if (!free_.empty()) {
    current_ = std::move(free_.back());
    free_.pop_back();
    return true;
  }
  Page page;
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_UPLOAD);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(page_size_);
  HRESULT hr = provider_.GetDevice()->CreateCommittedResource(&heap, provider_.GetHeapFlagCreateNotZeroed(), &desc,
                                                              D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                              IID_PPV_ARGS(&page.buffer));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to create a {}-byte upload buffer page (0x{:08X})", page_size_, uint32_t(hr));
    return false;
  }
  // The empty range tells D3D12 that the CPU will not read the page. The buffer stays mapped while
  // it exists, which upload heaps allow, so the pointer can be kept in the page.
  D3D12_RANGE nothing_read = {0, 0};
  void* mapped = nullptr;
  hr = page.buffer->Map(0, &nothing_read, &mapped);
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to map an upload buffer page (0x{:08X})", uint32_t(hr));
    return false;
  }
  page.mapped = static_cast<uint8_t*>(mapped);
  page.gpu_address = page.buffer->GetGPUVirtualAddress();
  current_ = std::move(page);
  ++page_count_;
  return true;
}

uint8_t* D3D12UploadBufferPool::Give(uint64_t submission_index, size_t offset, size_t size, ID3D12Resource** buffer_out,
                                     size_t* offset_out, D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  current_used_ = offset + size;
  // One page can serve several submissions: used by 5 and then by 7, it is held back until 7
  // completes.
  current_->last_submission = std::max(current_->last_submission, submission_index);
  if (buffer_out) *buffer_out = current_->buffer.Get();
  if (offset_out) *offset_out = offset;
  if (gpu_address_out) *gpu_address_out = current_->gpu_address + offset;
  return current_->mapped + offset;
}

uint8_t* D3D12UploadBufferPool::Request(uint64_t submission_index, size_t size, size_t alignment,
                                        ID3D12Resource** buffer_out, size_t* offset_out,
                                        D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  if (!size || size > page_size_ || !alignment || (alignment & (alignment - 1)) || alignment > page_size_) {
    return nullptr;
  }
  // Rounds up to the power of two: with 100 bytes used and alignment 256, (100 + 255) & ~255 gives
  // 256.
  size_t offset = (current_used_ + alignment - 1) & ~(alignment - 1);
  if (!current_ || offset > page_size_ - size) {
    if (!StartPage(submission_index)) return nullptr;
    offset = 0;
  }
  return Give(submission_index, offset, size, buffer_out, offset_out, gpu_address_out);
}

uint8_t* D3D12UploadBufferPool::RequestPartial(uint64_t submission_index, size_t size, size_t alignment,
                                               ID3D12Resource** buffer_out, size_t* offset_out, size_t* size_out,
                                               D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  if (!size || !alignment || (alignment & (alignment - 1)) || alignment > page_size_) return nullptr;
  size_t offset = (current_used_ + alignment - 1) & ~(alignment - 1);
  if (!current_ || offset >= page_size_) {
    if (!StartPage(submission_index)) return nullptr;
    offset = 0;
  }
  // With a 65536-byte page and offset 65280, a request for 1000 bytes gets 256; the caller asks
  // again for the other 744.
  const size_t given = std::min(size, page_size_ - offset);
  if (size_out) *size_out = given;
  return Give(submission_index, offset, given, buffer_out, offset_out, gpu_address_out);
}

void D3D12UploadBufferPool::Reclaim(uint64_t completed_submission_index) {
  // The current page is not looked at here: it goes on filling from current_used_ even when its
  // submissions are done.
  while (!in_flight_.empty() && in_flight_.front().last_submission <= completed_submission_index) {
    free_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
}

void D3D12UploadBufferPool::ClearCache() {
  current_.reset();
  current_used_ = 0;
  in_flight_.clear();
  free_.clear();
  page_count_ = 0;
}

}  // namespace ziv::ui::d3d12
