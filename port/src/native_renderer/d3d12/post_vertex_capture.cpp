/*
 * Reserves room in a per-slot vertex buffer for each captured draw, lets the GPU fill it and later
 * reads the result back for the log. A frame runs BeginFrame, then Append for each draw, then
 * EndFrame; the copy EndFrame records is read by ReportCompleted when BeginFrame next takes the
 * same slot. The slot's record list ties both ends together: record i owns the filled-size word at
 * byte 8 * i and the vertex range at its byte_offset.
 */
#include "native_renderer/d3d12/post_vertex_capture.h"

#include <cstring>
#include <map>

#include "base/logging.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {

// Empties `out` first, so a failure leaves it null; EndFrame counts on that to skip the copy when
// no readback buffer could be made.
bool CreateBuffer(ID3D12Device* device, D3D12_HEAP_TYPE type, uint64_t bytes, D3D12_RESOURCE_STATES state,
                  ComPtr<ID3D12Resource>& out) {
  out.Reset();
  const CD3DX12_HEAP_PROPERTIES heap(type);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(bytes);
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&out)))) {
    out.Reset();
    return false;
  }
  return true;
}

// `state` is the caller's record of the resource's state and changes only together with a recorded
// barrier. Equal states return early because a transition with the same state before and after is
// invalid.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES& state,
                D3D12_RESOURCE_STATES to) {
  if (state == to) return;
  const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(resource, state, to);
  list->ResourceBarrier(1, &barrier);
  state = to;
}

}  // namespace

bool PostVertexCapture::Initialize(ID3D12Device* device) {
  zeros_.Reset();
  for (Slot& slot : slots_) slot = Slot{};
  if (!device) return false;
  if (!CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, kVertexBytes, D3D12_RESOURCE_STATE_GENERIC_READ, zeros_)) {
    return false;
  }
  void* mapped = nullptr;
  const D3D12_RANGE none{0, 0};
  if (FAILED(zeros_->Map(0, &none, &mapped))) {
    zeros_.Reset();
    return false;
  }
  std::memset(mapped, 0, size_t(kVertexBytes));
  zeros_->Unmap(0, nullptr);
  for (Slot& slot : slots_) {
    if (!CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, kVertexBytes, D3D12_RESOURCE_STATE_COPY_DEST, slot.vertices) ||
        !CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, kFilledSizeBytes, D3D12_RESOURCE_STATE_COPY_DEST,
                      slot.filled_sizes)) {
      // A capture that is not wholly there never starts a slot.
      zeros_.Reset();
      return false;
    }
    slot.records.reserve(kMaxRecords);
  }
  return true;
}

void PostVertexCapture::Move(ID3D12GraphicsCommandList* list, Slot& slot, D3D12_RESOURCE_STATES state) {
  Transition(list, slot.vertices.Get(), slot.vertices_state, state);
  Transition(list, slot.filled_sizes.Get(), slot.filled_sizes_state, state);
}

bool PostVertexCapture::BeginFrame(ID3D12GraphicsCommandList* list, uint32_t index) {
  if (index >= kSlots || !list || !zeros_) return false;
  // Must come before the reset below: the report walks the previous frame's records and uses
  // bytes_used to size its mapping.
  ReportCompleted(index);
  current_ = index;
  Slot& slot = slots_[index];
  slot.records.clear();
  slot.bytes_used = 0;
  slot.dropped = 0;
  // The filled-size words start at zero so that a draw stream output never reached reads as empty.
  Move(list, slot, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyBufferRegion(slot.vertices.Get(), 0, zeros_.Get(), 0, kVertexBytes);
  // Stream output also appends at the buffer start plus this word, so a value left from the last
  // frame would shift the new vertices.
  list->CopyBufferRegion(slot.filled_sizes.Get(), 0, zeros_.Get(), 0, kFilledSizeBytes);
  Move(list, slot, D3D12_RESOURCE_STATE_STREAM_OUT);
  return true;
}

PostVertexCapture::Room PostVertexCapture::Append(uint32_t vertex_count, uint64_t vertex_shader_key, int32_t tag) {
  Slot& slot = slots_[current_];
  const uint64_t bytes = uint64_t(vertex_count) * kVertexStride;
  // bytes_used never exceeds kVertexBytes, so the subtraction cannot wrap, and `bytes` is 64-bit
  // so that a large count cannot overflow before the test. Only whole triangles are accepted,
  // which keeps each range a multiple of 36 bytes.
  if (!slot.vertices || vertex_count == 0 || vertex_count % 3 != 0 || bytes > kVertexBytes - slot.bytes_used ||
      slot.records.size() >= kMaxRecords) {
    ++slot.dropped;
    return {};
  }
  PostVertexRecord record;
  // Example: for the third record of a frame whose first two took 6 vertices each, the vertices
  // start at 2 * 72 = 144 and the filled-size word is at 8 * 2 = 16.
  record.buffer_location = slot.vertices->GetGPUVirtualAddress() + slot.bytes_used;
  record.size_in_bytes = bytes;
  record.filled_size_location = slot.filled_sizes->GetGPUVirtualAddress() + 8 * uint64_t(slot.records.size());
  record.byte_offset = slot.bytes_used;
  record.vertex_count = vertex_count;
  record.vertex_shader_key = vertex_shader_key;
  record.tag = tag;
  slot.records.push_back(record);
  // The full room is used up whatever the GPU later writes, because the filled size is not known
  // on the CPU while recording.
  slot.bytes_used += uint32_t(bytes);
  return {{record.buffer_location, record.size_in_bytes, record.filled_size_location}, true};
}

void PostVertexCapture::EndFrame(ID3D12GraphicsCommandList* list, bool copy) {
  Slot& slot = slots_[current_];
  if (!list || !slot.vertices) return;
  list->SOSetTargets(0, 0, nullptr);
  if (copy && slot.bytes_used != 0) {
    ComPtr<ID3D12Device> device;
    if (!slot.readback && SUCCEEDED(slot.vertices->GetDevice(IID_PPV_ARGS(&device)))) {
      CreateBuffer(device.Get(), D3D12_HEAP_TYPE_READBACK, kReadbackBytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   slot.readback);
    }
    if (slot.readback) {
      Move(list, slot, D3D12_RESOURCE_STATE_COPY_SOURCE);
      // Only the used parts are copied, yet the vertices keep their fixed place at
      // kFilledSizeBytes, so ReportCompleted finds them whatever the record count.
      list->CopyBufferRegion(slot.readback.Get(), 0, slot.filled_sizes.Get(), 0, 8 * uint64_t(slot.records.size()));
      list->CopyBufferRegion(slot.readback.Get(), kFilledSizeBytes, slot.vertices.Get(), 0, slot.bytes_used);
      slot.readback_pending = true;
    }
  }
  Transition(list, slot.vertices.Get(), slot.vertices_state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
}

void PostVertexCapture::ReportCompleted(uint32_t index) {
  if (index >= kSlots) return;
  Slot& slot = slots_[index];
  if (!slot.readback_pending || !slot.readback) return;
  // Cleared before Map, so a capture whose mapping fails is given up rather than tried again.
  slot.readback_pending = false;
  const D3D12_RANGE range{0, SIZE_T(kFilledSizeBytes + slot.bytes_used)};
  void* mapped = nullptr;
  if (FAILED(slot.readback->Map(0, &range, &mapped))) return;
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  struct Family {
    uint64_t draws = 0;
    uint64_t vertices = 0;
  };
  std::map<uint64_t, Family> families;
  uint64_t vertices = 0;
  uint32_t invalid = 0;
  for (size_t i = 0; i < slot.records.size(); ++i) {
    const PostVertexRecord& record = slot.records[i];
    uint64_t word;
    std::memcpy(&word, bytes + 8 * i, sizeof(word));
    const uint32_t filled = uint32_t(word);
    // A word the GPU wrote past the room it was given would read vertices of the next draw.
    if (filled % 36 != 0 || uint64_t(filled) > uint64_t(record.vertex_count) * kVertexStride) {
      // 36 bytes are one triangle. With room for 6 vertices (72 bytes), 0, 36 and 72 pass, while
      // 40 and 108 are counted as invalid and skipped.
      ++invalid;
      continue;
    }
    vertices += filled / kVertexStride;
    Family& family = families[record.vertex_shader_key];
    // Only the first valid draw of a shader can give the sample; if that draw filled nothing, the
    // shader gets none in this report.
    const bool first = family.draws++ == 0;
    family.vertices += filled / kVertexStride;
    if (first && filled >= 36) {
      float v[9];
      std::memcpy(v, bytes + kFilledSizeBytes + record.byte_offset, sizeof(v));
      ZIV_INFO(ziv::log::core(),
               "native post-VS sample: vs={:016X} triangle=({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) "
               "({:.6g},{:.6g},{:.6g}) vertices={} (audited world varying; scene coverage incomplete)",
               record.vertex_shader_key, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], filled / kVertexStride);
    }
  }
  const D3D12_RANGE none{0, 0};
  slot.readback->Unmap(0, &none);
  ZIV_INFO(ziv::log::core(),
           "native post-VS capture: draws={} vertices={} invalid={} dropped={} (not a complete RT scene)",
           slot.records.size(), vertices, invalid, slot.dropped);
  for (const auto& [key, family] : families) {
    ZIV_INFO(ziv::log::core(),
             "native post-VS family: vs={:016X} draws={} vertices={} (producer family; no logical character identity)",
             key, family.draws, family.vertices);
  }
}

}  // namespace aerolith::native
