// Post-vertex capture: the world-space triangles that chosen vertex shaders produce in one frame, written by stream
// output into a per-slot GPU buffer, copied to a readback buffer at the frame end and logged when the slot's frame
// begins again (its fence then guarantees the copy is done).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

// One captured draw. Its head is a stream-output buffer view, handed to SOSetTargets as it is.
struct PostVertexRecord {
  uint64_t buffer_location = 0;       // GPU address where the draw's vertices start
  uint64_t size_in_bytes = 0;         // vertex count x 12
  uint64_t filled_size_location = 0;  // GPU address of the draw's 8-byte filled-size word
  uint32_t byte_offset = 0;           // the start as an offset into the vertex buffer
  uint32_t vertex_count = 0;          // triangles x 3
  uint64_t vertex_shader_key = 0;
  int32_t tag = 0;
};
static_assert(sizeof(PostVertexRecord) == 48);

class PostVertexCapture {
 public:
  static constexpr uint32_t kSlots = 3;
  static constexpr uint64_t kVertexBytes = 0x2000000;
  static constexpr uint64_t kFilledSizeBytes = 0x8000;  // one 8-byte word per record
  static constexpr uint32_t kMaxRecords = uint32_t(kFilledSizeBytes / 8);
  static constexpr uint64_t kReadbackBytes = kFilledSizeBytes + kVertexBytes;  // filled sizes, then vertices
  static constexpr uint32_t kVertexStride = 12;                                // float XYZ

  struct Slot {
    Microsoft::WRL::ComPtr<ID3D12Resource> vertices;
    Microsoft::WRL::ComPtr<ID3D12Resource> filled_sizes;
    Microsoft::WRL::ComPtr<ID3D12Resource> readback;  // made on the first end of frame with data
    D3D12_RESOURCE_STATES vertices_state = D3D12_RESOURCE_STATE_COPY_DEST;
    D3D12_RESOURCE_STATES filled_sizes_state = D3D12_RESOURCE_STATE_COPY_DEST;
    std::vector<PostVertexRecord> records;
    uint32_t bytes_used = 0;
    uint32_t dropped = 0;
    bool readback_pending = false;
  };

  struct Room {
    D3D12_STREAM_OUTPUT_BUFFER_VIEW view{};
    bool ok = false;
  };

  // (Re)creates the zero buffer and both buffers of every slot. False on a null device or the first failure.
  bool Initialize(ID3D12Device* device);
  // Reports the slot's completed capture, makes it current and empties it, clearing its buffers on `list`. True
  // when the slot was started.
  bool BeginFrame(ID3D12GraphicsCommandList* list, uint32_t slot);
  // Room in the current slot for `vertex_count` vertices; a refusal counts as dropped.
  Room Append(uint32_t vertex_count, uint64_t vertex_shader_key, int32_t tag);
  // Unbinds stream output and, with `copy`, copies the current slot's filled sizes and vertices to its readback.
  void EndFrame(ID3D12GraphicsCommandList* list, bool copy);
  // Logs the sampled triangles of the slot's copied capture, once.
  void ReportCompleted(uint32_t slot);

  uint32_t current_slot() const { return current_; }
  const Slot& slot(uint32_t index) const { return slots_[index % kSlots]; }

 private:
  void Move(ID3D12GraphicsCommandList* list, Slot& slot, D3D12_RESOURCE_STATES state);

  Microsoft::WRL::ComPtr<ID3D12Resource> zeros_;
  std::array<Slot, kSlots> slots_;
  uint32_t current_ = 0;
};

}  // namespace aerolith::native
