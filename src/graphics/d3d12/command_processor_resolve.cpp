// Guest resolves on the Direct3D 12 command processor: the render-target cache copies the EDRAM rectangle into
// shared memory and clears, and, when resolve readback is on, the written bytes are copied back into guest memory
// through double-buffered readback buffers kept per written range.
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/gpu_log.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

using Microsoft::WRL::ComPtr;

namespace {
// Readback modes of GetReadbackResolveMode.
constexpr uint32_t kReadbackNone = 0, kReadbackFast = 1, kReadbackSome = 2;
}  // namespace

bool D3D12CommandProcessor::IssueCopy() {
  if (!BeginSubmission(true)) {
    return false;
  }
  if (!render_target_cache_ || !texture_cache_ || !shared_memory_) {
    return false;
  }
  uint32_t written_address = 0, written_length = 0;
  const bool resolved =
      render_target_cache_->Resolve(*shared_memory_, *texture_cache_, written_address, written_length);
  const uint32_t mode = GetReadbackResolveMode(FLAGS_d3d12_readback_resolve);
  if (mode == kReadbackNone || !resolved || !written_length) {
    return resolved;
  }
  uint8_t* guest = PhysicalSpan(written_address & 0x1FFFFFFF, written_length);
  if (!guest) {
    return resolved;
  }
  // Scaled resolves write the scaled resolve memory, which only a downscale pass could bring to guest size; that
  // pass is not made here, so they are not read back.
  if (texture_cache_->draw_resolution_scale_x() >= 2 || texture_cache_->draw_resolution_scale_y() >= 2) {
    return resolved;
  }

  ReadbackEntry& entry = resolve_readback_buffers_[uint64_t(written_address) << 32 | written_length];
  entry.last_used_frame = frame_current_;
  const uint32_t current = entry.next, other = 1 - current;
  if (!entry.buffers[current] || entry.sizes[current] < written_length) {
    const uint64_t size = (uint64_t(written_length) + D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT - 1) &
                          ~uint64_t(D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT - 1);
    ComPtr<ID3D12Resource> buffer;
    buffer.Attach(CreateReadbackBuffer(size));
    if (!buffer) {
      ZIV_ERROR(GpuLog(), "Failed to create a {} MB readback buffer", (size + 0xFFFFF) >> 20);
      return resolved;
    }
    void* mapping = nullptr;
    const D3D12_RANGE read_range = {0, SIZE_T(size)};
    if (FAILED(buffer->Map(0, &read_range, &mapping))) {
      ZIV_ERROR(GpuLog(), "Failed to persistently map resolve readback buffer");
      return resolved;
    }
    if (entry.buffers[current]) {
      // A copy into the old buffer may still be in flight.
      if (entry.mappings[current]) {
        entry.buffers[current]->Unmap(0, nullptr);
      }
      QueueResourceForRelease(entry.buffers[current].Detach());
    }
    entry.buffers[current] = std::move(buffer);
    entry.mappings[current] = mapping;
    entry.sizes[current] = uint32_t(size);
  }

  shared_memory_->TransitionBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
  SubmitBarriers();
  deferred_command_list_.D3DCopyBufferRegion(entry.buffers[current].Get(), 0, shared_memory_->GetBuffer(),
                                             written_address, written_length);
  entry.submissions[current] = submission_current_;
  entry.bytes[current] = written_length;

  const bool other_filled = entry.buffers[other] && entry.mappings[other] && entry.sizes[other] >= written_length &&
                            entry.bytes[other] >= written_length;
  if (mode == kReadbackSome && other_filled) {
    entry.next = other;
    return resolved;
  }
  if (mode == kReadbackFast && other_filled) {
    // The previous copy is read only once it has landed: a copy still in flight would hand the guest whatever the
    // buffer held before.
    CheckSubmissionFence(0);
    if (entry.submissions[other] <= submission_completed_) {
      std::memcpy(guest, entry.mappings[other], written_length);
      entry.next = other;
      return resolved;
    }
  }
  const uint64_t copy_submission = submission_current_;
  CheckSubmissionFence(submission_current_);
  if (submission_completed_ < copy_submission) {
    return resolved;
  }
  std::memcpy(guest, entry.mappings[current], written_length);
  entry.next = other;
  return resolved;
}

}  // namespace ziv::graphics::d3d12
