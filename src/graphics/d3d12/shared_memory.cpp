/*
 * Mirrors guest physical memory in one GPU buffer of kBufferSize bytes. Initialize makes that
 * buffer either reserved, with memory mapped in 4 MiB granules by
 * AllocateSparseHostGpuMemoryRange, or committed in full. UploadRanges moves guest pages through
 * upload buffers into it, recording the copies in the command processor's deferred list.
 * UploadRanges and TransitionBuffer share buffer_state_ and uav_writes_pending_, which must keep
 * matching the recorded barriers. Views are built once in a CPU descriptor heap and copied out on
 * request.
 */
#include "graphics/d3d12/shared_memory.h"

#include <algorithm>
#include <cstring>

#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/gpu_log.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"
#include "ui/d3d12/d3d12_util.h"

// Needs a restart because Initialize reads it when choosing the kind of buffer, and an existing
// buffer can't switch between reserved and committed.
ZIV_DEFINE_FLAG_BOOL(d3d12_tiled_shared_memory, true, "GPU/D3D12", "Use tiled shared memory on D3D12")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

namespace ziv::graphics::d3d12 {

namespace {
constexpr uint32_t kBufferSizeMB = SharedMemory::kBufferSize >> 20;
// Must stay a multiple of the D3D12 tile size, 64 KiB, so that a granule converts to whole tiles:
// 4 MiB / 64 KiB = 64.
constexpr uint32_t kTileSizeLog2 = 22;  // 4 MiB tiles of the reserved buffer
constexpr uint32_t kD3DTileSize = D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES;
}  // namespace

D3D12SharedMemory::D3D12SharedMemory(D3D12CommandProcessorServices& command_processor, memory::Memory& memory)
    : SharedMemory(memory), command_processor_(command_processor) {}

D3D12SharedMemory::~D3D12SharedMemory() { Shutdown(true); }

// Every failure path goes through Shutdown, which drops whatever was already created and ends with
// TearDownTracking, the counterpart of the SetUpTracking call here.
bool D3D12SharedMemory::Initialize() {
  SetUpTracking();
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  CD3DX12_RESOURCE_DESC desc =
      CD3DX12_RESOURCE_DESC::Buffer(kBufferSize, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // The tracked state starts as the copy destination, so a first UploadRanges call pushes no
  // transition.
  buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  // No graphics analysis tool can be attached here.
  constexpr bool kGraphicsAnalysisAttached = false;
  if (FLAGS_d3d12_tiled_shared_memory &&
      provider.GetTiledResourcesTier() != D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED && !kGraphicsAnalysisAttached) {
    // A reserved resource takes address space only; its granules have no memory until
    // AllocateSparseHostGpuMemoryRange maps them.
    if (FAILED(device->CreateReservedResource(&desc, buffer_state_, nullptr, IID_PPV_ARGS(&buffer_)))) {
      ZIV_ERROR(GpuLog(), "Shared memory: Failed to create the {} MB tiled buffer", kBufferSizeMB);
      Shutdown();
      return false;
    }
    tiled_ = true;
    // Sets the unit in which AllocateSparseHostGpuMemoryRange reads its arguments, as it shifts
    // both by the same constant.
    SetSparseGranularity(kTileSizeLog2);
  } else {
    ZIV_INFO(GpuLog(),
             "Direct3D 12 tiled resources are not used for shared memory emulation - video memory usage may "
             "increase significantly because a full {} MB buffer will be created{}",
             kBufferSizeMB,
             kGraphicsAnalysisAttached ? ". This is caused by PIX being attached, which doesn't support tiled "
                                         "resources yet."
                                       : "");
    CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    if (FAILED(device->CreateCommittedResource(&heap, provider.GetHeapFlagCreateNotZeroed(), &desc, buffer_state_,
                                               nullptr, IID_PPV_ARGS(&buffer_)))) {
      ZIV_ERROR(GpuLog(), "Shared memory: Failed to create the {} MB buffer", kBufferSizeMB);
      Shutdown();
      return false;
    }
    tiled_ = false;
  }
  buffer_gpu_address_ = buffer_->GetGPUVirtualAddress();
  uav_writes_pending_ = false;

  // Not shader-visible: this heap is only the source of the descriptor copies in CopyView, and
  // D3D12 requires copy sources to be in CPU-only heaps.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, uint32_t(View::kCount),
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&view_heap_)))) {
    ZIV_ERROR(GpuLog(), "Shared memory: Failed to create the descriptor heap for buffer views");
    Shutdown();
    return false;
  }
  view_heap_->GetCPUDescriptorHandleForHeapStart(&view_heap_start_);
  auto handle = [&](View view) { return provider.OffsetViewDescriptor(view_heap_start_, uint32_t(view)); };
  namespace util = ui::d3d12::util;
  util::CreateBufferRawSRV(device, handle(View::kRawSRV), buffer_.Get(), kBufferSize);
  // Typed views are sized in elements and raw ones in bytes, hence the shifts: 2 for 4-byte, 3 for
  // 8-byte and 4 for 16-byte elements.
  util::CreateBufferTypedSRV(device, handle(View::kR32UintSRV), buffer_.Get(), DXGI_FORMAT_R32_UINT, kBufferSize >> 2);
  util::CreateBufferTypedSRV(device, handle(View::kR32G32UintSRV), buffer_.Get(), DXGI_FORMAT_R32G32_UINT,
                             kBufferSize >> 3);
  util::CreateBufferTypedSRV(device, handle(View::kR32G32B32A32UintSRV), buffer_.Get(),
                             DXGI_FORMAT_R32G32B32A32_UINT, kBufferSize >> 4);
  util::CreateBufferRawUAV(device, handle(View::kRawUAV), buffer_.Get(), kBufferSize);
  util::CreateBufferTypedUAV(device, handle(View::kR32UintUAV), buffer_.Get(), DXGI_FORMAT_R32_UINT, kBufferSize >> 2);
  util::CreateBufferTypedUAV(device, handle(View::kR32G32UintUAV), buffer_.Get(), DXGI_FORMAT_R32G32_UINT,
                             kBufferSize >> 3);
  util::CreateBufferTypedUAV(device, handle(View::kR32G32B32A32UintUAV), buffer_.Get(),
                             DXGI_FORMAT_R32G32B32A32_UINT, kBufferSize >> 4);

  size_t page = memory::page_size();
  // Rounds 2 MiB up to a whole number of host pages; with 4 KiB pages it stays 2 MiB.
  size_t upload_page = ((size_t(2) << 20) + page - 1) / page * page;
  upload_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(provider, upload_page);
  return true;
}

// D3D12 doesn't keep objects alive for pending GPU work, so the GPU must have finished with the
// buffer, its heaps and the upload buffers before this runs. The buffer goes before the heaps its
// tiles are mapped to.
void D3D12SharedMemory::Shutdown(bool from_destructor) {
  upload_pool_.reset();
  view_heap_.Reset();
  buffer_.Reset();
  buffer_gpu_address_ = 0;
  heaps_.clear();
  tiled_ = false;
  TearDownTracking();
}

void D3D12SharedMemory::ClearCache() {
  SharedMemory::ClearCache();
  // The pool is null until Initialize succeeds and again after Shutdown.
  if (upload_pool_) upload_pool_->ClearCache();
}

// UploadRanges requests upload space under the current submission's number; passing on the
// completed number tells the pool which of that space the GPU has finished reading.
void D3D12SharedMemory::CompletedSubmissionUpdated(uint64_t completed_submission) {
  if (upload_pool_) upload_pool_->Reclaim(completed_submission);
}

// Gives a run of granules one new heap of exactly their total size. An empty run succeeds without
// a heap, and if heap creation fails no mapping is changed.
bool D3D12SharedMemory::AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count) {
  if (!granule_count) return true;
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  D3D12_HEAP_DESC heap_desc = {};
  heap_desc.SizeInBytes = uint64_t(granule_count) << kTileSizeLog2;
  heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
  // Buffers only: no render-target and no other textures in these heaps.
  heap_desc.Flags = provider.GetHeapFlagCreateNotZeroed() | D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES |
                    D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES;
  Microsoft::WRL::ComPtr<ID3D12Heap> heap;
  if (FAILED(provider.GetDevice()->CreateHeap(&heap_desc, IID_PPV_ARGS(&heap)))) {
    ZIV_ERROR(GpuLog(), "Shared memory: Failed to create a tile heap");
    return false;
  }
  // Tile coordinates count 64 KiB tiles, not granules: first_granule 3 with granule_count 2 gives
  // tile 192 and 128 tiles. The 64-bit shift keeps the byte offset from wrapping.
  D3D12_TILED_RESOURCE_COORDINATE coordinate = {UINT((uint64_t(first_granule) << kTileSizeLog2) / kD3DTileSize), 0, 0,
                                                0};
  UINT tiles = UINT((uint64_t(granule_count) << kTileSizeLog2) / kD3DTileSize);
  D3D12_TILE_REGION_SIZE region = {tiles, FALSE, 0, 0, 0};
  D3D12_TILE_RANGE_FLAGS range_flags = D3D12_TILE_RANGE_FLAG_NONE;
  UINT heap_offset = 0;
  // One region is mapped to one range from heap offset 0, so the tiles follow each other in the
  // heap as in the buffer. This runs on the queue itself, not through the deferred command list.
  provider.GetDirectQueue()->UpdateTileMappings(buffer_.Get(), 1, &coordinate, &region, heap.Get(), 1, &range_flags,
                                                &heap_offset, &tiles, D3D12_TILE_MAPPING_FLAG_NONE);
  // The mapping holds no reference to the heap, so it has to be kept here for as long as the
  // buffer may use it.
  heaps_.push_back(std::move(heap));
  command_processor_.SetTileMappingsChanged();
  return true;
}

bool D3D12SharedMemory::UploadRanges(const std::vector<UploadRange>& ranges) {
  if (ranges.empty()) return true;
  if (buffer_state_ != D3D12_RESOURCE_STATE_COPY_DEST) {
    command_processor_.PushTransitionBarrier(buffer_.Get(), buffer_state_, D3D12_RESOURCE_STATE_COPY_DEST);
    buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    // The transition out of the previous state also orders earlier unordered access writes before
    // the copies, so no separate UAV barrier is due.
    uav_writes_pending_ = false;
  }
  // Pushed barriers have to be recorded ahead of the copies below.
  command_processor_.SubmitBarriers();
  uint64_t submission = command_processor_.GetCurrentSubmission();
  const uint8_t* physical = memory().physical_membase();
  uint32_t page_size = 1u << page_size_log2();
  for (const UploadRange& range : ranges) {
    uint32_t start = range.first << page_size_log2();
    uint32_t remaining = range.second << page_size_log2();
    // RequestPartial may grant less than asked for, so a range can take several copies: 5 MiB
    // could go as 2 + 2 + 1. On failure, the pieces already handled stay marked valid with their
    // copies recorded.
    while (remaining) {
      ID3D12Resource* upload_buffer;
      size_t upload_offset, upload_size;
      uint8_t* mapping = upload_pool_->RequestPartial(submission, remaining, page_size, &upload_buffer,
                                                      &upload_offset, &upload_size, nullptr);
      if (!mapping) {
        ZIV_ERROR(GpuLog(), "Shared memory: Failed to get an upload buffer");
        return false;
      }
      // Valid before the copy: a guest write while copying invalidates the pages again.
      MarkRangeValid(start, uint32_t(upload_size), false);
      std::memcpy(mapping, physical + start, upload_size);
      command_processor_.GetDeferredCommandList().D3DCopyBufferRegion(buffer_.Get(), start, upload_buffer,
                                                                      upload_offset, upload_size);
      start += uint32_t(upload_size);
      remaining -= uint32_t(upload_size);
    }
  }
  return true;
}

// Staying in the unordered access state needs a UAV barrier only if writes are pending, so that
// later accesses see them; a change of state orders them by itself. Either way nothing is pending
// afterwards.
void D3D12SharedMemory::TransitionBuffer(D3D12_RESOURCE_STATES new_state) {
  if (buffer_state_ == new_state) {
    if (new_state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS && uav_writes_pending_) {
      command_processor_.PushUavBarrier(buffer_.Get());
    }
  } else {
    command_processor_.PushTransitionBarrier(buffer_.Get(), buffer_state_, new_state);
    buffer_state_ = new_state;
  }
  uav_writes_pending_ = false;
}

// The destination handle must belong to a CBV/SRV/UAV heap. View's numeric value is the slot in
// the source heap, as in Initialize.
void D3D12SharedMemory::CopyView(View view, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  provider.GetDevice()->CopyDescriptorsSimple(1, handle, provider.OffsetViewDescriptor(view_heap_start_, uint32_t(view)),
                                              D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

void D3D12SharedMemory::WriteRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) { CopyView(View::kRawSRV, handle); }
void D3D12SharedMemory::WriteRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) { CopyView(View::kRawUAV, handle); }

// Here log2 is that of the element size in bytes: 3 picks View(2), which has to be the R32G32_UINT
// view. The typed SRVs must therefore stay numbered 1 to 3 by size. Other sizes leave the handle
// unwritten.
void D3D12SharedMemory::WriteUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t log2) {
  if (log2 < 2 || log2 > 4) return;
  CopyView(View(log2 - 1), handle);
}

// Same scheme with the typed UAVs numbered 5 to 7: log2 4, for 16-byte elements, picks View(7).
void D3D12SharedMemory::WriteUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t log2) {
  if (log2 < 2 || log2 > 4) return;
  CopyView(View(log2 + 3), handle);
}

}  // namespace ziv::graphics::d3d12
