/*
 * Keeps GPU-visible memory and descriptors alive by fence value: dropped objects and freed indices
 * wait with a stamp until the completed fence value reaches it. Upload memory is instead recycled
 * per frame slot, so BeginFrame may select a slot only after the GPU has finished that slot's
 * previous frame. An overflow buffer serves what the ring cannot hold and passes through
 * DeferredReleases when replaced or when a frame begins.
 */
#include "native_renderer/d3d12/gpu_lifetimes.h"

#include <algorithm>

namespace aerolith::native {
namespace {

// The alignment must be a power of two for the mask to work: 300 aligned to 256 gives 555 & ~255 =
// 512.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

void DeferredReleases::Retire(uint64_t done) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [done](const Entry& e) { return e.stamp <= done; }),
                 entries_.end());
}

uint32_t DescriptorAllocator::Allocate(ID3D12Fence* fence, uint64_t& completed_fence) {
  if (next_fresh_ > kLastAllocatedDescriptor && !free_.empty() && free_.front().first > completed_fence && fence) {
    const uint64_t completed = fence->GetCompletedValue();
    // A removed device reports UINT64_MAX as its completed value. Ignoring it keeps that value
    // from making every queued index look finished.
    if (completed != UINT64_MAX && completed > completed_fence) completed_fence = completed;
  }
  // Only the front of the queue is tested. With {12, 40} in front and a completed value of 11,
  // index 40 waits and a fresh index is tried instead; at 12 it is returned.
  if (!free_.empty() && free_.front().first != UINT64_MAX && completed_fence >= free_.front().first) {
    const uint32_t index = free_.front().second;
    free_.pop_front();
    return index;
  }
  if (next_fresh_ > kLastAllocatedDescriptor) return 0;
  return next_fresh_++;
}

void DescriptorAllocator::Free(uint32_t index, uint64_t stamp) {
  if (generations_.size() < size_t(index) + 1) generations_.resize(size_t(index) + 1, 0);
  ++generations_[index];
  if (index >= kFirstAllocatedDescriptor) free_.push_back({stamp, index});
}

void InvalidateDescriptorBindings(TextureBindingCache& cache, int32_t page) {
  for (auto& table : cache) {
    for (TextureBindingEntry& entry : table) {
      // The page is compared as a byte address with its low 12 bits clear, not as a page number:
      // word 0xE0002123 gives 0x2000 + 0x1000 = 0x3000.
      if (page == -1 || FetchBasePage(entry.fetch[kFetchBaseAddressWord]) == static_cast<uint32_t>(page)) {
        entry.binding_key = -1;
      }
    }
  }
}

bool UploadRings::MakeBuffer(uint64_t size, Mapped& out) {
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_UPLOAD);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size);
  Mapped made;
  if (!device_ ||
      FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                              nullptr, IID_PPV_ARGS(&made.resource)))) {
    return false;
  }
  // The empty read range tells Direct3D that the CPU will only write through this mapping.
  const D3D12_RANGE nothing_read{0, 0};
  void* cpu = nullptr;
  if (FAILED(made.resource->Map(0, &nothing_read, &cpu)) || !cpu) return false;
  made.cpu = static_cast<uint8_t*>(cpu);
  made.gpu = made.resource->GetGPUVirtualAddress();
  // The result is handed over only after creation and mapping both succeed, so a failure leaves
  // the caller's buffer as it was.
  out = std::move(made);
  return true;
}

bool UploadRings::Create(ID3D12Device* device) {
  device_ = device;
  for (Mapped& ring : rings_) {
    if (!MakeBuffer(kUploadRingBytes, ring)) return false;
  }
  return true;
}

bool UploadRings::Allocate(uint64_t size, uint64_t alignment, uint64_t stamp, DeferredReleases& releases,
                           UploadAllocation& out) {
  if (alignment == 0) alignment = 1;
  const Mapped& ring = rings_[slot_];
  uint64_t offset = AlignUp(used_, alignment);
  if (ring.resource && offset + size <= kUploadRingBytes) {
    used_ = offset + size;
    out = {ring.cpu + offset, ring.gpu + offset, ring.resource.Get(), offset};
    return true;
  }
  bool fits = false;
  if (overflow_.resource) {
    offset = AlignUp(overflow_used_, alignment);
    fits = offset + size <= overflow_capacity_;
  }
  if (!fits) {
    releases.Defer(overflow_.resource, stamp);
    overflow_ = {};
    overflow_used_ = 0;
    // A 10 MiB request makes a 64 MiB buffer that later requests can share; a 100 MiB request gets
    // 100 MiB plus its alignment.
    const uint64_t capacity = size + alignment > kMinimumOverflowBytes ? size + alignment : kMinimumOverflowBytes;
    if (!MakeBuffer(capacity, overflow_)) {
      overflow_ = {};
      overflow_capacity_ = 0;
      return false;
    }
    overflow_capacity_ = capacity;
    ++overflow_made_;
    offset = 0;
  }
  overflow_used_ = offset + size;
  out = {overflow_.cpu + offset, overflow_.gpu + offset, overflow_.resource.Get(), offset};
  return true;
}

void UploadRings::BeginFrame(uint32_t slot, uint64_t stamp, DeferredReleases& releases) {
  // The peak must be taken before the reset, and it counts ring bytes only, not overflow.
  peak_ = std::max(peak_, used_);
  used_ = 0;
  slot_ = slot % kSlots;
  if (overflow_.resource) releases.Defer(overflow_.resource, stamp);
  overflow_ = {};
  overflow_capacity_ = 0;
  overflow_used_ = 0;
}

}  // namespace aerolith::native
