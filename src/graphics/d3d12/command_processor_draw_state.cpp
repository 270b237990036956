// Per-draw fixed-function state and the memory-export readbacks of the Direct3D 12 command processor.
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/readback_map.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/gpu_log.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

using Microsoft::WRL::ComPtr;

// Viewport and scissor go through the caching setters on each draw; blend factor and stencil
// reference follow from guest registers, unless the shaders do that work.
void D3D12CommandProcessor::ApplyFixedFunctionState(const draw_util::HostViewport& viewport,
                                                    const draw_util::Scissor& scissor, bool primitive_polygonal,
                                                    uint32_t normalized_depth_control) {
  SetViewport({float(viewport.left), float(viewport.top), float(viewport.width), float(viewport.height),
               viewport.depth_min, viewport.depth_max});
  SetScissorRect(
      {LONG(scissor.left), LONG(scissor.top), LONG(scissor.left + scissor.width), LONG(scissor.top + scissor.height)});
  // With pixel-shader interlock the shaders blend and test stencil themselves.
  if (render_target_cache_ && render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock) {
    return;
  }
  const RegisterFile& regs = *register_file_;
  const float blend_factor[4] = {regs.GetFloat(reg::RB_BLEND_RED), regs.GetFloat(reg::RB_BLEND_GREEN),
                                 regs.GetFloat(reg::RB_BLEND_BLUE), regs.GetFloat(reg::RB_BLEND_ALPHA)};
  // Compared by bytes with the last factor recorded. ResetSubmissionState sets the dirty flag for
  // each new submission, which forces the call even on equal values, as a fresh command list does
  // not inherit the old factor.
  if (blend_factor_dirty_ || std::memcmp(blend_factor, blend_factor_, sizeof(blend_factor)) != 0) {
    std::memcpy(blend_factor_, blend_factor, sizeof(blend_factor));
    deferred_command_list_.D3DOMSetBlendFactor(blend_factor);
    blend_factor_dirty_ = false;
  }
  // One host reference for both faces: the back face's only when only back faces are drawn.
  bool back_face =
      (normalized_depth_control & (1u << 7)) && primitive_polygonal && (regs[reg::PA_SU_SC_MODE_CNTL] & 3) == 1;
  // The back register is used when bit 7 of the depth control is set, the primitive is polygonal
  // and the low two mode bits are exactly 1; modes 0, 2 and 3 keep the front one.
  SetStencilReference(regs[back_face ? reg::RB_STENCILREFMASK_BF : reg::RB_STENCILREFMASK] & 0xFF);
}

// Returns a raw pointer with one reference that the caller owns and must attach or release; null
// on failure, with any logging left to the caller. Readback heap resources stay copy destinations
// for life, so they need no barriers.
ID3D12Resource* D3D12CommandProcessor::CreateReadbackBuffer(uint64_t size) const {
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_READBACK);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size);
  ID3D12Resource* buffer = nullptr;
  if (FAILED(provider_->GetDevice()->CreateCommittedResource(&heap, provider_->GetHeapFlagCreateNotZeroed(), &desc,
                                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                             IID_PPV_ARGS(&buffer)))) {
    return nullptr;
  }
  return buffer;
}

ID3D12Resource* D3D12CommandProcessor::RequestReadbackBuffer(uint32_t size) {
  if (!size) {
    return nullptr;
  }
  // Rounds up to a multiple of 16 MB, so slightly larger requests reuse the buffer: 1 byte gives
  // 0x1000000, 0x1000001 gives 0x2000000. The sum is 64-bit, since a size above 0xFF000000 rounds
  // to 0x100000000.
  const uint64_t rounded = (uint64_t(size) + 0xFFFFFF) & ~uint64_t(0xFFFFFF);
  if (readback_buffer_ && readback_buffer_size_ >= rounded) {
    return readback_buffer_.Get();
  }
  // Sizes are kept in 32 bits: a request that rounds past them cannot be served.
  ID3D12Resource* buffer = rounded <= UINT32_MAX ? CreateReadbackBuffer(rounded) : nullptr;
  if (!buffer) {
    ZIV_ERROR(GpuLog(), "Failed to create a {} MB readback buffer", rounded >> 20);
    return nullptr;
  }
  if (readback_buffer_) {
    // Earlier copies into the old buffer may be unfinished, so its reference moves to the release
    // queue.
    QueueResourceForRelease(readback_buffer_.Detach());
  }
  readback_buffer_.Attach(buffer);
  readback_buffer_size_ = uint32_t(rounded);
  return buffer;
}

namespace {
// Export addresses come from guest constants and may lie past the shared-memory buffer; such a range is neither
// copied (an out-of-bounds copy is an invalid call) nor written back, but keeps its place in the readback buffer.
bool MemExportRangeInBounds(const draw_util::MemExportRange& range) {
  // Widened before multiplying: a base of 0x40000000 times 4 would wrap to 0 in 32 bits and pass
  // as the buffer's start.
  return uint64_t(range.base_address_dwords) * 4 + range.size_bytes <= SharedMemory::kBufferSize;
}
}  // namespace

// Packs the ranges one after another in the order given. WriteBackMemExportRanges walks the same
// layout, so both need the same list.
void D3D12CommandProcessor::CopyMemExportRanges(std::span<const draw_util::MemExportRange> ranges,
                                                ID3D12Resource* destination) {
  shared_memory_->TransitionBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
  SubmitBarriers();
  uint64_t offset = 0;
  for (const draw_util::MemExportRange& range : ranges) {
    if (range.size_bytes && MemExportRangeInBounds(range)) {
      deferred_command_list_.D3DCopyBufferRegion(destination, offset, shared_memory_->GetBuffer(),
                                                 uint64_t(range.base_address_dwords) * 4, range.size_bytes);
    }
    // Sizes 64, 32 and 16 are placed at 0, 64 and 96, even when the middle range is out of bounds
    // and not copied.
    offset += range.size_bytes;
  }
}

void D3D12CommandProcessor::WriteBackMemExportRanges(std::span<const draw_util::MemExportRange> ranges,
                                                     const uint8_t* source) const {
  for (const draw_util::MemExportRange& range : ranges) {
    uint8_t* destination = MemExportRangeInBounds(range)
                               ? PhysicalSpan((range.base_address_dwords * 4) & 0x1FFFFFFC, range.size_bytes)
                               : nullptr;
    if (destination) {
      std::memcpy(destination, source, range.size_bytes);
    }
    // Must step exactly as the copy did, even past a range that was not written, or later ranges
    // would get their neighbour's bytes.
    source += range.size_bytes;
  }
}

// Copies, submits, waits for the GPU and writes the bytes to guest memory before returning, at the
// price of a stall. The early exits return true as well, so the result does not tell whether
// anything was written.
bool D3D12CommandProcessor::ReadBackMemExportSync(std::span<const draw_util::MemExportRange> ranges,
                                                  uint32_t total_bytes) {
  if (!total_bytes || ranges.empty() || !shared_memory_) {
    return true;
  }
  ID3D12Resource* buffer = RequestReadbackBuffer(total_bytes);
  if (!buffer) {
    return true;
  }
  CopyMemExportRanges(ranges, buffer);
  // Kept because the fence check submits the open work and moves the counter on. If submitting 7
  // fails, the check can wait only for 6, and the comparison below then skips reading a copy that
  // never ran.
  const uint64_t copy_submission = submission_current_;
  CheckSubmissionFence(submission_current_);
  if (submission_completed_ < copy_submission) {
    return true;
  }
  D3D12_RANGE read_range = {0, total_bytes};
  void* mapping = nullptr;
  if (FAILED(buffer->Map(0, &read_range, &mapping))) {
    return true;
  }
  WriteBackMemExportRanges(ranges, static_cast<const uint8_t*>(mapping));
  D3D12_RANGE written_range = {0, 0};
  buffer->Unmap(0, &written_range);
  return true;
}

// Avoids the stall by alternating two buffers per key: this call's copy goes to one, and the guest
// gets what an earlier call left in the other. A call that fills slot 0 while slot 1 is empty
// reads synchronously; the next fills slot 1 and, if the first copy has landed, writes back slot
// 0.
bool D3D12CommandProcessor::ReadBackMemExportDoubleBuffered(std::span<const draw_util::MemExportRange> ranges,
                                                            uint32_t total_bytes) {
  if (!total_bytes || ranges.empty() || !shared_memory_) {
    return true;
  }
  const uint64_t key = uint64_t(ranges[0].base_address_dwords) << 32 | total_bytes;
  ReadbackEntry& entry = memexport_readback_buffers_[key];
  entry.last_used_frame = frame_current_;
  const uint32_t i = entry.next;
  const uint64_t needed = MemExportReadbackBufferSize(total_bytes);
  if (needed > UINT32_MAX) {
    return ReadBackMemExportSync(ranges, total_bytes);
  }

  // A slot is rebuilt when it is empty, unmapped or too small. The new buffer is created and
  // mapped before the old one is touched, so a failure leaves the slot as it was.
  if (!entry.buffers[i] || !entry.mappings[i] || entry.sizes[i] < needed) {
    ComPtr<ID3D12Resource> buffer;
    buffer.Attach(CreateReadbackBuffer(needed));
    void* mapping = nullptr;
    D3D12_RANGE read_range = {0, SIZE_T(needed)};
    if (!buffer || FAILED(buffer->Map(0, &read_range, &mapping))) {
      return ReadBackMemExportSync(ranges, total_bytes);
    }
    if (entry.buffers[i]) {
      // The old buffer may still be the destination of a copy in flight.
      CheckSubmissionFence(submission_current_);
      if (submission_completed_ < entry.submissions[i]) {
        buffer->Unmap(0, nullptr);
        return ReadBackMemExportSync(ranges, total_bytes);
      }
      if (entry.mappings[i]) {
        entry.buffers[i]->Unmap(0, nullptr);
      }
    }
    entry.buffers[i] = std::move(buffer);
    entry.mappings[i] = mapping;
    entry.sizes[i] = uint32_t(needed);
    // Zeros mark the slot as holding no copy yet, so the test on the other slot will not accept
    // it.
    entry.submissions[i] = 0;
    entry.bytes[i] = 0;
  }

  CopyMemExportRanges(ranges, entry.buffers[i].Get());
  entry.submissions[i] = submission_current_;
  entry.bytes[i] = total_bytes;
  CheckSubmissionFence(0);

  const uint32_t o = 1 - i;
  if (entry.buffers[o] && entry.mappings[o] && entry.sizes[o] >= total_bytes && entry.bytes[o] >= total_bytes &&
      entry.submissions[o] && entry.submissions[o] <= submission_completed_) {
    WriteBackMemExportRanges(ranges, static_cast<const uint8_t*>(entry.mappings[o]));
  } else {
    ReadBackMemExportSync(ranges, total_bytes);
  }
  // Advanced after either path, so the next call overwrites the older copy and can read this one.
  entry.next = o;
  return true;
}

void D3D12CommandProcessor::ReleaseReadbackEntry(ReadbackEntry& entry) {
  for (uint32_t i = 0; i < 2; ++i) {
    if (entry.buffers[i] && entry.mappings[i]) {
      entry.buffers[i]->Unmap(0, nullptr);
    }
    entry.buffers[i].Reset();
    entry.mappings[i] = nullptr;
    entry.sizes[i] = 0;
    entry.submissions[i] = 0;
    entry.bytes[i] = 0;
  }
}

void D3D12CommandProcessor::TrimReadbackBufferMaps() {
  // An entry used in a frame still in flight may be the destination of a copy: its buffers go once that is done.
  auto release = [this](ReadbackEntry& entry) {
    for (uint32_t i = 0; i < 2; ++i) {
      if (entry.buffers[i] && entry.mappings[i]) {
        entry.buffers[i]->Unmap(0, nullptr);
      }
      if (entry.buffers[i]) {
        QueueResourceForRelease(entry.buffers[i].Detach());
      }
    }
  };
  TrimReadbackBufferMap(resolve_readback_buffers_, frame_current_, release);
  TrimReadbackBufferMap(memexport_readback_buffers_, frame_current_, release);
}

// Drops the buffers at once, with neither a wait nor the release queue, so the GPU must already be
// done with them.
void D3D12CommandProcessor::ReleaseReadbackBuffers() {
  for (auto* map : {&resolve_readback_buffers_, &memexport_readback_buffers_}) {
    for (auto& [key, entry] : *map) {
      ReleaseReadbackEntry(entry);
    }
    map->clear();
  }
  readback_buffer_.Reset();
  readback_buffer_size_ = 0;
}

std::pair<uint32_t, uint32_t> D3D12CommandProcessor::memexport_readback_buffer_sizes(uint64_t key) const {
  auto it = memexport_readback_buffers_.find(key);
  if (it == memexport_readback_buffers_.end()) {
    return {0, 0};
  }
  return {it->second.sizes[0], it->second.sizes[1]};
}

}  // namespace ziv::graphics::d3d12
