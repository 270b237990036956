// One recorded device call (WorkCmd) with copies of the guest bytes its replay reads, the batch that collects them
// (WorkBatch) and the pool that recycles batches without giving their storage back.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/recording/batch_handover.h"

namespace aerolith::graphics::guest {

using native::CapturedRange;
using native::WorkOp;

struct ShaderCapture;

struct WorkCmd {
  WorkOp op = WorkOp::kRingMirror;
  uint32_t device = 0;
  uint32_t texture_mask = 0xFFFFFFFFu;  // bit s: fetch slot s is captured and bound
  // The bound shaders as the registry knew them when the command was captured for a packet decode (else null).
  std::shared_ptr<const ShaderCapture> vertex_shader;
  std::shared_ptr<const ShaderCapture> pixel_shader;
  // The used fetch slots' captured textures in the batch's list (kept there: a command carries no per-slot
  // pointers of its own, which would cost every command); a used slot without one has its reason in texture_records.
  uint32_t texture_first = 0;
  uint32_t texture_count = 0;
  std::vector<native::TextureSlotFailure> texture_records;
  uint64_t serial = 0;
  uint32_t pass = 0;
  std::array<uint32_t, 8> args{};
  float farg = 0.0f;
  uint64_t wide_arg = 0;
  // Swap only: the guest gamma ramp (256 entries of 10:10:10) for the packet sink, and whether to apply it.
  std::shared_ptr<const std::array<uint32_t, 256>> swap_registers;
  uint8_t swap_registers_valid = 0;
  uint32_t pm4_offset = 0;
  uint32_t pm4_size = 0;
  // The ring mirror's position (guest address after the last mirrored word) when the command was opened and after
  // its own PM4 was mirrored: a resolve's trace shows the span.
  uint32_t ring_from = 0;
  uint32_t ring_to = 0;
  uint32_t first_range = 0;
  uint32_t range_count = 0;
  uint32_t plan_first = 0;  // the command's stream plans in the batch's list
  uint32_t plan_count = 0;
  uint8_t streams_ok = 1;
  uint8_t instanced = 0;  // the draw's shaders read per-instance data: its streams are planned over whole buffers
  uint8_t pm4_ok = 1;
  // Resolve only: the walk of its PM4 met an EDRAM copy event, and the copy destination info the mirror then held.
  uint8_t resolve_copy_seen = 0;
  uint32_t resolve_dest_info = 0;
  uint8_t in_tiling = 0;
  uint8_t capture_pm4 = 0;
  uint8_t index_ok = 0;
  uint8_t index_32bit = 0;
  uint32_t index_size = 0;
  native::BufferCapture index_capture;  // DrawIndexedVertices: what was captured of the index buffer

  WorkCmd() = default;
  WorkCmd(WorkCmd&&) noexcept = default;
  WorkCmd& operator=(WorkCmd&&) noexcept = default;
  WorkCmd(const WorkCmd&) = delete;
  WorkCmd& operator=(const WorkCmd&) = delete;
};

struct WorkBatch {
  std::vector<WorkCmd> commands;
  std::vector<uint8_t> bytes;
  std::vector<CapturedRange> command_ranges;
  std::vector<CapturedRange> batch_ranges;
  std::vector<native::StreamPlan> stream_plans;
  std::vector<native::TextureSlotCapture> textures;

  // The lengths of the lists, and room for as much in another batch: a batch the pool had to make new would
  // otherwise grow each list step by step as it fills, a dozen allocations or more under the front-end lock.
  struct Sizes {
    size_t commands = 0, bytes = 0, command_ranges = 0, batch_ranges = 0, stream_plans = 0, textures = 0;
    // Each list's length the larger of the two.
    void GrowTo(const Sizes& other) {
      commands = std::max(commands, other.commands);
      bytes = std::max(bytes, other.bytes);
      command_ranges = std::max(command_ranges, other.command_ranges);
      batch_ranges = std::max(batch_ranges, other.batch_ranges);
      stream_plans = std::max(stream_plans, other.stream_plans);
      textures = std::max(textures, other.textures);
    }
  };
  Sizes sizes() const {
    return {commands.size(),     bytes.size(),        command_ranges.size(),
            batch_ranges.size(), stream_plans.size(), textures.size()};
  }
  void Reserve(const Sizes& sizes) {
    commands.reserve(sizes.commands);
    bytes.reserve(sizes.bytes);
    command_ranges.reserve(sizes.command_ranges);
    batch_ranges.reserve(sizes.batch_ranges);
    stream_plans.reserve(sizes.stream_plans);
    textures.reserve(sizes.textures);
  }

  // Empties every list, keeping its capacity.
  void Clear() {
    commands.clear();
    bytes.clear();
    command_ranges.clear();
    batch_ranges.clear();
    stream_plans.clear();
    textures.clear();
  }
};

// The texture captured for a fetch slot of the command, or null.
inline const native::TextureCapture* CommandTexture(const WorkBatch& batch, const WorkCmd& cmd, uint32_t slot) {
  for (uint32_t i = cmd.texture_first; i < cmd.texture_first + cmd.texture_count && i < batch.textures.size(); ++i) {
    if (batch.textures[i].slot == slot) return batch.textures[i].capture.get();
  }
  return nullptr;
}

// Storage for the shared-ownership records of frozen batches: blocks are kept for reuse, so freezing a batch in
// steady state allocates nothing. Process-wide, since a record may outlive the pool that made it.
class FrozenBatchBlocks {
 public:
  static constexpr size_t kBlockBytes = 128;
  static void* Allocate(size_t bytes);
  static void Release(void* block, size_t bytes);
};
template <typename T>
struct FrozenBatchAllocator {
  using value_type = T;
  FrozenBatchAllocator() = default;
  template <typename U>
  FrozenBatchAllocator(const FrozenBatchAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(FrozenBatchBlocks::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FrozenBatchBlocks::Release(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const FrozenBatchAllocator<U>&) const {
    return true;
  }
};

// Recycled batches, so that their lists keep their capacity from frame to frame. A frozen batch is shared read-only
// with the replay; its last release clears it and puts it back. The release holds the pool, so a pool lives until
// its last frozen batch has returned.
class CaptureBatchPool : public std::enable_shared_from_this<CaptureBatchPool> {
 public:
  static constexpr size_t kFreeListRoom = 128;

  static std::shared_ptr<CaptureBatchPool> Create() { return std::shared_ptr<CaptureBatchPool>(new CaptureBatchPool); }

  // The most recently returned batch, or a new empty one.
  std::unique_ptr<WorkBatch> Acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<WorkBatch> batch = std::move(free_.back());
        free_.pop_back();
        return batch;
      }
    }
    return std::make_unique<WorkBatch>();
  }
  // Shared ownership of the batch whose last release returns it to this pool. Empty for a null batch; throws
  // std::bad_weak_ptr when the pool itself is not shared (or is being destroyed).
  std::shared_ptr<const WorkBatch> Freeze(std::unique_ptr<WorkBatch> batch) {
    if (!batch) return nullptr;
    std::shared_ptr<CaptureBatchPool> pool = shared_from_this();
    return std::shared_ptr<const WorkBatch>(
        batch.release(),
        [pool = std::move(pool)](const WorkBatch* frozen) {
          pool->Return(std::unique_ptr<WorkBatch>(const_cast<WorkBatch*>(frozen)));
        },
        FrozenBatchAllocator<WorkBatch>());
  }
  size_t free_count() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  // The free list's room is taken up front: growing it on a return would allocate on the replay thread.
  CaptureBatchPool() { free_.reserve(kFreeListRoom); }
  void Return(std::unique_ptr<WorkBatch> batch) {
    batch->Clear();  // outside the lock: the commands release what they share
    std::lock_guard lock(mutex_);
    if (free_.size() < kFreeListRoom) free_.push_back(std::move(batch));
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<WorkBatch>> free_;
};

}  // namespace aerolith::graphics::guest
