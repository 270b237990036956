// The host side of guest vertex and index buffers: one default-heap buffer per recorded buffer key, filled through
// the upload ring when the recorder says its bytes are new (whole) or changed (a window), reused otherwise, placed
// in shared 16 MiB heaps when it fits; and the vertex-buffer bindings of a draw's stream plans, made only when they
// change. Draws whose vertex shader fetches its own vertices also get raw shader views of their buffers and the
// vertex fetch table that says where each element lies. Replay thread under the render lock, inside an open frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/d3d12/buffer_conversion.h"
#include "native_renderer/d3d12/constant_upload.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/replay/draw_state.h"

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
  uint32_t view_descriptor = 0;  // shader-visible index of its raw view; 0 = none
  uint64_t view_fence = 0;       // fence value of the frame that made or confirmed the view; 0 = none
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
  // Raw views of fetch streams: shader-visible descriptors (0 = none left) and their return, which takes effect
  // once the frame of `fence` has completed; the view heap's CPU start and increment.
  std::function<uint32_t()> allocate_descriptor;
  std::function<void(uint32_t)> free_descriptor;
  D3D12_CPU_DESCRIPTOR_HANDLE view_heap{};
  uint32_t view_increment = 0;
  uint64_t fence = 0;  // the current frame's fence value
};

// The first vertex's POSITION0 of a sampled frame's draw, read from the bytes a whole upload gave its buffer.
struct GeometryProbe {
  uint8_t status = 0;  // 0 nothing sampled, 3 outside the uploaded bytes, 4 a non-finite coordinate, 5 finite
  uint32_t start_vertex = 0;
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

// Raw views kept across frames by buffer serial, least recently used first out; capacity 0 keeps none.
class BufferViewCache {
 public:
  void SetCapacity(uint32_t capacity) { capacity_ = capacity; }
  bool on() const { return capacity_ != 0; }
  // The descriptor cached for the serial (now the most recent), or 0.
  uint32_t Find(uint64_t serial);
  // Adds the serial as the most recent; the descriptor of an entry pushed out is returned (else 0).
  uint32_t Insert(uint64_t serial, uint32_t descriptor);
  // Drops the serial; its descriptor, or 0.
  uint32_t Remove(uint64_t serial);
  size_t size() const { return order_.size(); }

 private:
  uint32_t capacity_ = 0;
  std::list<std::pair<uint64_t, uint32_t>> order_;  // most recent first
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, uint32_t>>::iterator> entries_;
};

class VertexStreams {
 public:
  struct Counters {
    uint64_t uploads = 0, upload_bytes = 0, window_updates = 0, window_bytes = 0;
    uint64_t streams = 0, binds = 0, missing = 0, failed_draws = 0;
    uint64_t lookup_hits = 0, map_lookups = 0;
    uint64_t pool_fallback_oversized = 0, pool_fallback_failed = 0;
    uint64_t fetch_streams = 0, views_made = 0, views_reused = 0, view_failures = 0;
    uint64_t declaration_reads = 0, attributes = 0, table_writes = 0;
    uint64_t retained_hits = 0, same_fence_hits = 0, evicted = 0, invalidated = 0;
    uint64_t calls = 0;
    std::array<uint64_t, 4> actions{};  // reuse, window update, whole upload, other
    uint64_t allocations = 0, allocation_ns = 0, allocation_max_ns = 0;
  };

  // The host buffer of `update` after its action (reuse, window update, whole upload), or null. A whole upload
  // with a probe samples the three floats at `probe_offset` of the converted bytes.
  HostBuffer* ApplyBuffer(const uint8_t* guest_base, const BufferCapture& update, const StreamServices& services,
                          int64_t probe_offset = -1, GeometryProbe* probe = nullptr);
  // Binds every stream plan of the command; false when its streams were not captured or one has no host buffer.
  bool BindVertexStreams(const uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                         const graphics::guest::WorkCmd& cmd, const StreamServices& services);
  // The command list's bindings were lost.
  void InvalidateBindings() { bound_mask_ = 0; }
  // kx_native_buffer_srv_cache as the renderer resolved it at start.
  void SetViewCacheCapacity(uint32_t capacity) { view_cache_.SetCapacity(capacity); }
  // The core turns the geometry probe on for the frames it samples; each draw's streams fill the record anew.
  void EnableGeometryProbe(bool on) { probe_enabled_ = on; }
  const GeometryProbe& geometry_probe() const { return probe_; }
  // As the last fetch-stream draw left it.
  const VertexFetchTable& fetch_table() const { return fetch_table_; }

  const Counters& counters() const { return counters_; }
  const BufferHeapPool& heap_pool() const { return pool_; }
  // The CPU profile report's buffer figures: the views the resident cache holds and the heap pool's state
  // (`requested`: kx_native_buffer_heap_pool).
  void NoteBufferFigures(bool requested, CpuProfileReportState& state) const;
  const HostBuffer* Find(uint64_t key) const;

 private:
  void Move(HostBuffer& buffer, D3D12_RESOURCE_STATES state, ID3D12GraphicsCommandList* list);
  // The buffer's raw view for this frame, made or reused; false when no descriptor was left.
  bool EnsureRawView(HostBuffer& buffer, const StreamServices& services);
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
  BufferViewCache view_cache_;
  VertexFetchTable fetch_table_{};
  bool probe_enabled_ = false;
  GeometryProbe probe_;
  std::vector<graphics::guest::DeclElement> fetch_elements_;  // the fetch draw's declaration, at most 64 elements
  Counters counters_;
};

}  // namespace aerolith::native
