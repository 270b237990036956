// Upload memory for data the GPU reads once: persistently mapped pages of the upload heap, handed out in pieces
// that stay untouched until the submission that reads them has completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::ui::d3d12 {

class D3D12Provider;

class D3D12UploadBufferPool {
 public:
  static constexpr size_t kDefaultPageSize = size_t(2) << 20;

  D3D12UploadBufferPool(const D3D12Provider& provider, size_t page_size = kDefaultPageSize);
  D3D12UploadBufferPool(const D3D12UploadBufferPool&) = delete;
  D3D12UploadBufferPool& operator=(const D3D12UploadBufferPool&) = delete;
  ~D3D12UploadBufferPool();

  // `size` bytes at a multiple of `alignment` (a power of two) within one page, used by submission
  // `submission_index`: the write pointer, with the page's buffer, the offset in it and its GPU address in the
  // outputs that are given. Null when size is 0 or above the page size, for a bad alignment, or when no page can
  // be made.
  uint8_t* Request(uint64_t submission_index, size_t size, size_t alignment, ID3D12Resource** buffer_out,
                   size_t* offset_out, D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);
  // As Request, but for as much of `size` as the current page still holds (a new page when none is left): the
  // amount given is in size_out. For uploads that may be split.
  uint8_t* RequestPartial(uint64_t submission_index, size_t size, size_t alignment, ID3D12Resource** buffer_out,
                          size_t* offset_out, size_t* size_out, D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);
  // Pages whose last submission has completed can be handed out again.
  void Reclaim(uint64_t completed_submission_index);
  // Releases every page (the GPU must be done with all of them).
  void ClearCache();

  size_t page_size() const { return page_size_; }
  // Pages made and not released.
  size_t page_count() const { return page_count_; }

 private:
  struct Page {
    Microsoft::WRL::ComPtr<ID3D12Resource> buffer;
    uint8_t* mapped = nullptr;
    D3D12_GPU_VIRTUAL_ADDRESS gpu_address = 0;
    uint64_t last_submission = 0;
  };
  bool StartPage(uint64_t submission_index);
  uint8_t* Give(uint64_t submission_index, size_t offset, size_t size, ID3D12Resource** buffer_out, size_t* offset_out,
                D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);

  const D3D12Provider& provider_;
  size_t page_size_;
  std::optional<Page> current_;
  size_t current_used_ = 0;
  std::deque<Page> in_flight_;  // oldest submission first
  std::vector<Page> free_;
  size_t page_count_ = 0;
};

}  // namespace ziv::ui::d3d12
