// The host side of guest vertex and index buffers: one default-heap buffer per recorded buffer key, filled through
// the upload ring when the recorder says its bytes are new (whole) or changed (a window), reused otherwise, placed
// in shared 16 MiB heaps when it fits; and the vertex-buffer bindings of a draw's stream plans, made only when they
// change. Replay thread under the render lock, inside an open frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/d3d12/buffer_conversion.h"
#include "native_renderer/d3d12/constant_upload.h"

namespace aerolith::graphics::guest {
struct WorkBatch;
struct WorkCmd;
}  // namespace aerolith::graphics::guest

namespace aerolith::native {

inline constexpr D3D12_RESOURCE_STATES kBufferReadState = D3D12_RESOURCE_STATES(0x43);  // vertex/constant, index, SR
inline constexpr uint64_t kBufferHeapBytes = 0x1000000;  // 16 MiB
inline constexpr uint32_t kMaxHostBuffer = 0x4000000;    // 64 MiB

struct HostBuffer {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  uint64_t gpu_address = 0;
  uint64_t serial = 0;
  uint64_t upload_sequence = 0;
  GuestBufferFormat format;  // of the last full upload; window updates convert with it
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
};

// Buffers placed in 16 MiB heaps that are never compacted; the first failure disables the pool for good.
class BufferHeapPool {
 public:
  // E_NOTIMPL tells the caller to make a committed buffer instead.
  HRESULT CreatePlaced(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state,
                       Microsoft::WRL::ComPtr<ID3D12Resource>& out);
  bool disabled() const { return disabled_; }
  HRESULT failure() const { return failure_; }
  uint64_t placed() const { return placed_; }
  size_t heaps() const { return heaps_.size(); }

 private:
  struct Heap {
    Microsoft::WRL::ComPtr<ID3D12Heap> heap;
    uint64_t used = 0;
  };
  std::vector<Heap> heaps_;
  bool disabled_ = false;
  HRESULT failure_ = S_OK;
  uint64_t placed_ = 0;
};

struct StreamServices {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  UploadAllocator allocate;  // the upload ring; its allocations name their resource and offset
  std::function<void(Microsoft::WRL::ComPtr<ID3D12Resource>)> defer_release;
  bool heap_pool = true;  // kx_native_buffer_heap_pool
};

class VertexStreams {
 public:
  struct Counters {
    uint64_t uploads = 0, upload_bytes = 0, window_updates = 0, window_bytes = 0;
    uint64_t streams = 0, binds = 0, missing = 0, failed_draws = 0;
    uint64_t lookup_hits = 0, map_lookups = 0;
    uint64_t pool_fallback_oversized = 0, pool_fallback_failed = 0;
  };

  // The host buffer of `update` after its action (reuse, window update, whole upload), or null.
  HostBuffer* ApplyBuffer(const uint8_t* guest_base, const BufferCapture& update, const StreamServices& services);
  // Binds every stream plan of the command; false when its streams were not captured or one has no host buffer.
  bool BindVertexStreams(const uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                         const graphics::guest::WorkCmd& cmd, const StreamServices& services);
  // The command list's bindings were lost.
  void InvalidateBindings() { bound_mask_ = 0; }

  const Counters& counters() const { return counters_; }
  const BufferHeapPool& heap_pool() const { return pool_; }
  const HostBuffer* Find(uint64_t key) const;

 private:
  void Move(HostBuffer& buffer, D3D12_RESOURCE_STATES state, ID3D12GraphicsCommandList* list);
  static uint32_t Slot(uint64_t key) { return uint32_t((key ^ (key >> 32)) & 0xFFF); }

  std::unordered_map<uint64_t, HostBuffer, CaptureKeyHash> host_buffers_;
  struct LookupSlot {
    uint64_t key = 0;
    HostBuffer* buffer = nullptr;
  };
  std::array<LookupSlot, 4096> lookup_{};
  std::array<D3D12_VERTEX_BUFFER_VIEW, 16> views_{};
  uint16_t bound_mask_ = 0;
  uint64_t buffer_serial_ = 1;
  uint64_t upload_sequence_ = 1;
  BufferHeapPool pool_;
  Counters counters_;
};

}  // namespace aerolith::native
