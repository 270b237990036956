// Lifetimes of what the GPU may still read while the next frames are recorded: references released only once the
// frame fence passed the frame that dropped them, shader-visible descriptor indices reused in the order they were
// freed and only after their fence, the invalidation of cached texture bindings, and per-slot upload memory with an
// overflow buffer. Replay thread only; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

class DeferredReleases {
 public:
  // Moves the reference out of `slot` (left empty), to be released once the fence completed `stamp`. A null
  // reference is ignored.
  template <typename T>
  void Defer(Microsoft::WRL::ComPtr<T>& slot, uint64_t stamp) {
    if (!slot) return;
    Microsoft::WRL::ComPtr<IUnknown> object;
    slot.As(&object);
    slot.Reset();
    entries_.push_back({stamp, std::move(object)});
  }
  // Releases every entry stamped at or below `done`; the others keep their order.
  void Retire(uint64_t done);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t stamp;
    Microsoft::WRL::ComPtr<IUnknown> object;
  };
  std::vector<Entry> entries_;
};

// Indices of the 32,768-entry shader-visible view heap. 0 means "no descriptor"; 0..2 are the null views and
// 32,762 and up have fixed uses elsewhere, so only 3..32,761 are handed out.
inline constexpr uint32_t kFirstAllocatedDescriptor = 3;
inline constexpr uint32_t kLastAllocatedDescriptor = 32761;

class DescriptorAllocator {
 public:
  // A free index, or 0 when none is left. A freed index comes back only once `completed_fence` reached the
  // fence value it was freed with; the fence is read (into completed_fence) only when the fresh range is used up.
  uint32_t Allocate(ID3D12Fence* fence, uint64_t& completed_fence);
  // Queues the index for reuse after `stamp` and bumps its generation. Indices below 3 only get the generation.
  // A double free queues the index twice.
  void Free(uint32_t index, uint64_t stamp);
  // Changes each time the index is freed: a user that cached an index treats a changed generation as dead.
  uint32_t generation(uint32_t index) const { return index < generations_.size() ? generations_[index] : 0; }
  size_t queued() const { return free_.size(); }

 private:
  uint32_t next_fresh_ = kFirstAllocatedDescriptor;
  std::deque<std::pair<uint64_t, uint32_t>> free_;  // {stamp, index}, in free order
  std::vector<uint32_t> generations_;
};

// The draw path's cache of texture bindings: per sampler slot the recent fetch constants and the binding made
// for them (-1 = not usable).
inline constexpr size_t kTextureBindingSlots = 16;
inline constexpr size_t kTextureBindingEntries = 64;
inline constexpr size_t kFetchBaseAddressWord = 1;  // fetch-constant word holding the texture's base address
struct TextureBindingEntry {
  std::array<uint32_t, 6> fetch{};
  int64_t binding_key = -1;
};
using TextureBindingCache = std::array<std::array<TextureBindingEntry, kTextureBindingEntries>, kTextureBindingSlots>;

// Guest physical page of a base-address word (the 0xE0000000 window lies 0x1000 higher in physical memory).
inline uint32_t FetchBasePage(uint32_t word) { return (word & 0x1FFFF000u) + (word >= 0xE0000000u ? 0x1000u : 0u); }
// Page -1: every entry; otherwise the entries whose texture starts in that page. Fetch words are kept.
void InvalidateDescriptorBindings(TextureBindingCache& cache, int32_t page);

struct UploadAllocation {
  uint8_t* cpu = nullptr;
  uint64_t gpu = 0;
  ID3D12Resource* resource = nullptr;  // not referenced
  uint64_t offset = 0;
};

inline constexpr uint64_t kUploadRingBytes = 0x8000000;       // 128 MiB per frame slot
inline constexpr uint64_t kMinimumOverflowBytes = 0x4000000;  // 64 MiB

class UploadRings {
 public:
  static constexpr uint32_t kSlots = 3;

  // Three persistently mapped upload buffers of kUploadRingBytes. False when one cannot be made or mapped.
  bool Create(ID3D12Device* device);
  // A bump allocation in the current slot's ring; when it does not fit, in the overflow buffer (made, or made
  // anew when too small, the old one deferred with `stamp`). False only when an overflow buffer cannot be made.
  bool Allocate(uint64_t size, uint64_t alignment, uint64_t stamp, DeferredReleases& releases, UploadAllocation& out);
  // The slot's frame starts: the peak takes the last frame's use, the ring starts again at 0 and the overflow
  // buffer is deferred with `stamp`.
  void BeginFrame(uint32_t slot, uint64_t stamp, DeferredReleases& releases);

  uint64_t used() const { return used_; }
  uint64_t peak() const { return peak_; }
  uint64_t overflow_capacity() const { return overflow_capacity_; }
  uint64_t overflow_used() const { return overflow_used_; }
  uint64_t overflow_buffers_made() const { return overflow_made_; }
  ID3D12Resource* ring(uint32_t slot) const { return rings_[slot].resource.Get(); }

 private:
  struct Mapped {
    Microsoft::WRL::ComPtr<ID3D12Resource> resource;
    uint8_t* cpu = nullptr;
    uint64_t gpu = 0;
  };
  bool MakeBuffer(uint64_t size, Mapped& out);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  std::array<Mapped, kSlots> rings_;
  uint32_t slot_ = 0;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  Mapped overflow_;
  uint64_t overflow_capacity_ = 0;
  uint64_t overflow_used_ = 0;
  uint64_t overflow_made_ = 0;
};

}  // namespace aerolith::native
