// The GPU's mirror of the 512 MiB of guest physical memory: which pages hold what guest memory holds (valid),
// which the GPU itself produced (GPU-written), watches that fire when a range becomes invalid, and uploads of
// invalid pages before the GPU reads them. The host-API buffer is a subclass.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/memory.h"

namespace ziv::graphics {

class SharedMemory {
 public:
  static constexpr uint32_t kBufferSizeLog2 = 29;
  static constexpr uint32_t kBufferSize = 1u << kBufferSizeLog2;
  static constexpr uint32_t kWatchBucketSizeLog2 = 22;
  static constexpr uint32_t kWatchBucketCount = 1u << (kBufferSizeLog2 - kWatchBucketSizeLog2);
  static constexpr uint32_t kWatchBlockEntries = 8192;

  using GlobalLock = std::unique_lock<std::recursive_mutex>;
  // The lock is the held global critical region; a callback may release it and must hold it again on return.
  using GlobalWatchCallback = void (*)(GlobalLock& global_lock, void* context, uint32_t address_first,
                                       uint32_t address_last, bool invalidated_by_gpu);
  using GlobalWatchHandle = void*;
  using WatchCallback = void (*)(GlobalLock& global_lock, void* context, void* data, uint64_t argument,
                                 bool invalidated_by_gpu);
  using WatchHandle = void*;

  struct Range {
    uint32_t start;
    uint32_t length;
  };
  // {first page, page count} runs handed to UploadRanges.
  using UploadRange = std::pair<uint32_t, uint32_t>;

  explicit SharedMemory(memory::Memory& memory);
  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Fires every watch (as invalidated by the GPU), drops all watch storage and keeps only GPU-written pages valid.
  virtual void ClearCache();

  GlobalWatchHandle RegisterGlobalWatch(GlobalWatchCallback callback, void* context);
  void UnregisterGlobalWatch(GlobalWatchHandle handle);
  // One-shot: firing removes the watch. Null for a start past the buffer or an empty range; clamped to the end.
  WatchHandle WatchMemoryRange(uint32_t start, uint32_t length, WatchCallback callback, void* context, void* data,
                               uint64_t argument);
  void UnwatchMemoryRange(WatchHandle handle);

  // After memory export and resolves: fires the watches over the range, then marks it valid and GPU-written.
  void RangeWrittenByGpu(uint32_t start, uint32_t length);
  void MarkRangeValid(uint32_t start, uint32_t length, bool written_by_gpu);

  // True when every range is valid on the GPU afterwards.
  bool RequestRange(uint32_t start, uint32_t length) {
    Range range{start, length};
    return RequestRanges(&range, 1);
  }
  bool RequestRanges(const Range* ranges, uint32_t count);

  void InvalidateAllPages();

  uint32_t page_size_log2() const { return page_size_log2_; }
  // Under the global critical region.
  bool IsPageValid(uint32_t page) const;
  bool IsPageGpuWritten(uint32_t page) const;
  uint32_t sparse_allocation_count() const { return sparse_allocations_; }
  uint32_t sparse_allocated_bytes() const { return sparse_allocated_bytes_; }
  memory::Memory& memory() const { return memory_; }

 protected:
  void SetUpTracking();
  void TearDownTracking();
  void SetSparseGranularity(uint32_t granularity_log2);

  virtual bool AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count) { return false; }
  // Uploads the pages of every run; marks them valid (not GPU-written) itself, before copying.
  virtual bool UploadRanges(const std::vector<UploadRange>& ranges) = 0;

 private:
  struct WatchNode;
  struct WatchRange {
    WatchCallback callback;
    void* context;
    void* data;
    uint64_t argument;
    WatchNode* first_node;
    uint32_t page_first;
    uint32_t page_last;
    WatchRange* next_free;
  };
  struct WatchNode {
    WatchRange* range;
    WatchNode* range_node_next;
    WatchNode* bucket_node_previous;
    WatchNode* bucket_node_next;
  };
  struct GlobalWatch {
    GlobalWatchCallback callback;
    void* context;
  };

  static std::pair<uint32_t, uint32_t> MemoryInvalidationCallbackThunk(void* context, uint32_t physical_start,
                                                                       uint32_t length, bool exact_range);
  std::pair<uint32_t, uint32_t> MemoryInvalidationCallback(uint32_t physical_start, uint32_t length,
                                                           bool exact_range);
  bool CommitSparseRange(uint32_t start, uint32_t length);
  // With the global lock held.
  void FireWatches(GlobalLock& lock, uint32_t page_first, uint32_t page_last, bool invalidated_by_gpu);
  void UnlinkWatchRange(WatchRange* range);
  WatchRange* AllocateRange();
  WatchNode* AllocateNode();
  void ReleaseWatchStorage();

  memory::Memory& memory_;
  uint32_t page_size_log2_;
  uint32_t page_bitmap_words_;
  std::vector<uint64_t> valid_pages_;
  std::vector<uint64_t> gpu_written_pages_;

  int32_t sparse_granularity_log2_ = -1;
  std::vector<uint64_t> sparse_granules_;
  uint32_t sparse_allocations_ = 0;
  uint32_t sparse_allocated_bytes_ = 0;

  std::vector<UploadRange> upload_ranges_;
  std::vector<Range> request_scratch_;

  std::vector<std::unique_ptr<GlobalWatch>> global_watches_;
  std::vector<std::unique_ptr<WatchRange[]>> range_blocks_;
  std::vector<std::unique_ptr<WatchNode[]>> node_blocks_;
  uint32_t range_block_used_ = kWatchBlockEntries;
  uint32_t node_block_used_ = kWatchBlockEntries;
  WatchRange* free_ranges_ = nullptr;
  WatchNode* free_nodes_ = nullptr;
  WatchNode* bucket_heads_[kWatchBucketCount] = {};

  void* invalidation_callback_handle_ = nullptr;
};

}  // namespace ziv::graphics
