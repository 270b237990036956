/*
 * Tracks, page by page, which parts of a GPU-side buffer hold current guest physical memory, and
 * uploads the stale parts when a range is requested. One bitmap marks valid pages and a second
 * marks those whose data came from the GPU. A request commits sparse storage, collects runs of
 * invalid pages and hands them to UploadRanges; a guest write comes back through the invalidation
 * callback, which clears the bits and fires the watches. Bitmaps and watch lists are changed under
 * one global recursive lock. SetUpTracking must run before requests can succeed, because an empty
 * valid bitmap means that tracking is off.
 */
#include "graphics/shared_memory.h"

#include <algorithm>
#include <bit>

#include "base/threading.h"

namespace ziv::graphics {

namespace {
// Being recursive, the mutex lets a watch callback that runs with the lock held call methods here
// that lock it again on the same thread.
std::recursive_mutex& GlobalMutex() { return thread::global_critical_region::mutex(); }
}  // namespace

SharedMemory::SharedMemory(memory::Memory& memory) : memory_(memory) {
  // 32 minus the leading zeros of (page size - 1).
  page_size_log2_ = 32 - uint32_t(std::countl_zero(memory::page_size() - 1));
  // Rounds up to whole 64-bit words, so 100 pages take 2 words. The bitmaps themselves stay
  // unallocated until SetUpTracking.
  page_bitmap_words_ = ((kBufferSize >> page_size_log2_) + 63) / 64;
}

// Watches still armed fire from here if tracking is on, so their contexts must outlive this
// object.
SharedMemory::~SharedMemory() { TearDownTracking(); }

// Starts with all pages invalid, so the first request for a page uploads it. The bitmaps are
// filled before the callback is registered, because the callback indexes them. A repeated call
// resets the bitmaps but keeps the existing registration.
void SharedMemory::SetUpTracking() {
  {
    GlobalLock lock(GlobalMutex());
    valid_pages_.assign(page_bitmap_words_, 0);
    gpu_written_pages_.assign(page_bitmap_words_, 0);
  }
  if (!invalidation_callback_handle_) {
    invalidation_callback_handle_ =
        memory_.RegisterPhysicalMemoryInvalidationCallback(MemoryInvalidationCallbackThunk, this);
  }
}

// Watches fire first, while their nodes still exist, so that owners hear that their data is going
// away. The bitmaps go last, after the callback is unregistered. A second call finds an empty
// bitmap and a null handle and fires nothing.
void SharedMemory::TearDownTracking() {
  {
    GlobalLock lock(GlobalMutex());
    if (!valid_pages_.empty()) FireWatches(lock, 0, (kBufferSize - 1) >> page_size_log2_, false);
    ReleaseWatchStorage();
    global_watches_.clear();
  }
  if (invalidation_callback_handle_) {
    memory_.UnregisterPhysicalMemoryInvalidationCallback(invalidation_callback_handle_);
    invalidation_callback_handle_ = nullptr;
  }
  GlobalLock lock(GlobalMutex());
  sparse_allocations_ = 0;
  sparse_allocated_bytes_ = 0;
  valid_pages_.clear();
  valid_pages_.shrink_to_fit();
  gpu_written_pages_.clear();
  gpu_written_pages_.shrink_to_fit();
  sparse_granules_.clear();
  // A negative value makes CommitSparseRange accept any range without allocating.
  sparse_granularity_log2_ = -1;
}

void SharedMemory::SetSparseGranularity(uint32_t granularity_log2) {
  GlobalLock lock(GlobalMutex());
  sparse_granularity_log2_ = int32_t(granularity_log2);
  // One bit per granule, 64 to a word. A granularity of 64 KiB (log2 16) gives 1 << 7 = 128 words,
  // or 8192 granules, which span 512 MiB. From log2 23 up, one word is enough.
  size_t words = granularity_log2 >= 23 ? 1 : size_t(1) << (23 - granularity_log2);
  sparse_granules_.assign(words, 0);
}

// Fires all watches before dropping their storage, since ReleaseWatchStorage notifies nobody.
// Global watches stay registered.
void SharedMemory::ClearCache() {
  GlobalLock lock(GlobalMutex());
  FireWatches(lock, 0, (kBufferSize - 1) >> page_size_log2_, true);
  ReleaseWatchStorage();
  // Pages only the GPU has stay valid; everything else is fetched again.
  valid_pages_ = gpu_written_pages_;
}

// Unlike ClearCache, this also forgets pages written by the GPU, so the next request uploads them
// from guest memory. No watches fire.
void SharedMemory::InvalidateAllPages() {
  GlobalLock lock(GlobalMutex());
  std::fill(valid_pages_.begin(), valid_pages_.end(), 0);
  std::fill(gpu_written_pages_.begin(), gpu_written_pages_.end(), 0);
}

// An index past the buffer, or tracking that is off, gives false instead of reading outside the
// bitmap. Page 70 is bit 6 of word 1.
bool SharedMemory::IsPageValid(uint32_t page) const {
  return page < (kBufferSize >> page_size_log2_) && !valid_pages_.empty() &&
         ((valid_pages_[page >> 6] >> (page & 63)) & 1);
}

bool SharedMemory::IsPageGpuWritten(uint32_t page) const {
  return page < (kBufferSize >> page_size_log2_) && !gpu_written_pages_.empty() &&
         ((gpu_written_pages_[page >> 6] >> (page & 63)) & 1);
}

SharedMemory::GlobalWatchHandle SharedMemory::RegisterGlobalWatch(GlobalWatchCallback callback, void* context) {
  GlobalLock lock(GlobalMutex());
  // Each entry has its own allocation, so the pointer handed out as the handle stays valid when
  // the vector grows. These watches stay registered after firing, unlike range watches.
  global_watches_.push_back(std::make_unique<GlobalWatch>(GlobalWatch{callback, context}));
  return global_watches_.back().get();
}

void SharedMemory::UnregisterGlobalWatch(GlobalWatchHandle handle) {
  GlobalLock lock(GlobalMutex());
  std::erase_if(global_watches_, [handle](const std::unique_ptr<GlobalWatch>& w) { return w.get() == handle; });
}

// Takes a range from the free list, else the next slot of the newest block. Reused entries keep
// their old contents, so the caller must set all fields. Call with the lock held.
SharedMemory::WatchRange* SharedMemory::AllocateRange() {
  if (free_ranges_) {
    WatchRange* range = free_ranges_;
    free_ranges_ = range->next_free;
    return range;
  }
  if (range_block_used_ >= kWatchBlockEntries) {
    range_blocks_.push_back(std::make_unique<WatchRange[]>(kWatchBlockEntries));
    range_block_used_ = 0;
  }
  return &range_blocks_.back()[range_block_used_++];
}

SharedMemory::WatchNode* SharedMemory::AllocateNode() {
  if (free_nodes_) {
    WatchNode* node = free_nodes_;
    // Free nodes are chained through bucket_node_next, which has no other use while a node is in
    // no bucket.
    free_nodes_ = node->bucket_node_next;
    return node;
  }
  if (node_block_used_ >= kWatchBlockEntries) {
    node_blocks_.push_back(std::make_unique<WatchNode[]>(kWatchBlockEntries));
    node_block_used_ = 0;
  }
  return &node_blocks_.back()[node_block_used_++];
}

// Invalidates all range watch handles at once. Setting the used counts to a full block makes the
// next allocation open a new block instead of calling back() on an empty vector.
void SharedMemory::ReleaseWatchStorage() {
  range_blocks_.clear();
  node_blocks_.clear();
  range_block_used_ = kWatchBlockEntries;
  node_block_used_ = kWatchBlockEntries;
  free_ranges_ = nullptr;
  free_nodes_ = nullptr;
  std::fill(std::begin(bucket_heads_), std::end(bucket_heads_), nullptr);
}

// Arms a one-shot watch with page precision: with 4 KiB pages, a watch on 4 bytes at 5000 fires
// for a change anywhere in page 1. An empty range or a start past the buffer returns null; a range
// running over the end is cut.
SharedMemory::WatchHandle SharedMemory::WatchMemoryRange(uint32_t start, uint32_t length, WatchCallback callback,
                                                         void* context, void* data, uint64_t argument) {
  if (start >= kBufferSize || !length) return nullptr;
  length = std::min(length, kBufferSize - start);
  uint32_t last = start + length - 1;
  GlobalLock lock(GlobalMutex());
  WatchRange* range = AllocateRange();
  *range = {callback, context, data, argument, nullptr, start >> page_size_log2_, last >> page_size_log2_,
            nullptr};
  WatchNode* previous = nullptr;
  // One node goes at the head of each bucket the range touches. The nodes are also chained in
  // rising bucket order, which UnlinkWatchRange relies on to know each node's bucket.
  for (uint32_t bucket = start >> kWatchBucketSizeLog2; bucket <= last >> kWatchBucketSizeLog2; ++bucket) {
    WatchNode* node = AllocateNode();
    node->range = range;
    node->range_node_next = nullptr;
    node->bucket_node_previous = nullptr;
    node->bucket_node_next = bucket_heads_[bucket];
    if (bucket_heads_[bucket]) bucket_heads_[bucket]->bucket_node_previous = node;
    bucket_heads_[bucket] = node;
    if (previous) {
      previous->range_node_next = node;
    } else {
      range->first_node = node;
    }
    previous = node;
  }
  return range;
}

// Removes the range from all its buckets and recycles it with its nodes. The bucket number matters
// when a node has no predecessor, since the bucket head must then move on. Needs the lock.
void SharedMemory::UnlinkWatchRange(WatchRange* range) {
  uint32_t bucket = (range->page_first << page_size_log2_) >> kWatchBucketSizeLog2;
  WatchNode* node = range->first_node;
  while (node) {
    WatchNode* next = node->range_node_next;
    if (node->bucket_node_previous) {
      node->bucket_node_previous->bucket_node_next = node->bucket_node_next;
    } else {
      bucket_heads_[bucket] = node->bucket_node_next;
    }
    if (node->bucket_node_next) node->bucket_node_next->bucket_node_previous = node->bucket_node_previous;
    // Must follow the relinking of both neighbours, because it overwrites the link they were
    // joined with.
    node->bucket_node_next = free_nodes_;
    free_nodes_ = node;
    node = next;
    ++bucket;
  }
  range->next_free = free_ranges_;
  free_ranges_ = range;
}

// Pass only handles of watches that are still armed. Firing already puts the range on the free
// list, and unlinking it twice would corrupt the lists.
void SharedMemory::UnwatchMemoryRange(WatchHandle handle) {
  if (!handle) return;
  GlobalLock lock(GlobalMutex());
  UnlinkWatchRange(static_cast<WatchRange*>(handle));
}

// Both page bounds are inclusive, and the caller holds the lock. With 4 KiB pages, pages 2 to 3
// are reported as 0x2000 to 0x3FFF. A watch spanning several buckets fires once, since unlinking
// takes it out of all of them.
void SharedMemory::FireWatches(GlobalLock& lock, uint32_t page_first, uint32_t page_last, bool invalidated_by_gpu) {
  uint32_t address_first = page_first << page_size_log2_;
  uint32_t address_last = (page_last << page_size_log2_) + ((1u << page_size_log2_) - 1);
  // A callback may release the lock, and another thread may change the list meanwhile: index, not iterators.
  for (size_t i = 0; i < global_watches_.size(); ++i) {
    // Works on a copy, so the callback may unregister this very watch.
    GlobalWatch watch = *global_watches_[i];
    watch.callback(lock, watch.context, address_first, address_last, invalidated_by_gpu);
  }
  for (uint32_t bucket = address_first >> kWatchBucketSizeLog2; bucket <= address_last >> kWatchBucketSizeLog2;
       ++bucket) {
    // Each matching watch is taken out before its callback runs and the bucket is scanned again from its head
    // afterwards: a callback may release the lock, so no node read before it can be trusted after it.
    for (;;) {
      WatchNode* node = bucket_heads_[bucket];
      // Sharing a bucket does not mean overlapping, as buckets are searched whole; the page bounds
      // decide.
      while (node && (node->range->page_first > page_last || node->range->page_last < page_first)) {
        node = node->bucket_node_next;
      }
      if (!node) break;
      // Copied before unlinking, because the callback may arm a new watch that reuses this entry.
      WatchRange fired = *node->range;
      UnlinkWatchRange(node->range);
      fired.callback(lock, fired.context, fired.data, fired.argument, invalidated_by_gpu);
    }
  }
}

void SharedMemory::RangeWrittenByGpu(uint32_t start, uint32_t length) {
  if (start >= kBufferSize || !length) return;
  length = std::min(length, kBufferSize - start);
  {
    GlobalLock lock(GlobalMutex());
    FireWatches(lock, start >> page_size_log2_, (start + length - 1) >> page_size_log2_, true);
  }
  // Marking as GPU-written lets ClearCache keep these pages and stops inexact invalidations from
  // widening over them.
  MarkRangeValid(start, length, true);
}

// Marks whole pages, even those the range covers partly. Does nothing while tracking is off.
void SharedMemory::MarkRangeValid(uint32_t start, uint32_t length, bool written_by_gpu) {
  if (start >= kBufferSize || !length) return;
  length = std::min(length, kBufferSize - start);
  uint32_t first = start >> page_size_log2_;
  uint32_t last = (start + length - 1) >> page_size_log2_;
  {
    GlobalLock lock(GlobalMutex());
    if (valid_pages_.empty()) return;
    for (uint32_t word = first >> 6; word <= last >> 6; ++word) {
      // The mask trims the first and last words. Pages 70 to 130 set bits 6 to 63 of word 1 and
      // bits 0 to 2 of word 2; if both ends share a word, both trims apply.
      uint64_t mask = ~uint64_t(0);
      if (word == first >> 6) mask &= ~uint64_t(0) << (first & 63);
      if (word == last >> 6) mask &= ~uint64_t(0) >> (63 - (last & 63));
      valid_pages_[word] |= mask;
      if (written_by_gpu) {
        gpu_written_pages_[word] |= mask;
      } else {
        gpu_written_pages_[word] &= ~mask;
      }
    }
  }
  // Asks for access callbacks on the marked pages, so that a later guest write can make them
  // invalid again.
  if (invalidation_callback_handle_) {
    memory_.EnablePhysicalMemoryAccessCallbacks(first << page_size_log2_, (last - first + 1) << page_size_log2_,
                                                true, false);
  }
}

bool SharedMemory::CommitSparseRange(uint32_t start, uint32_t length) {
  if (!length || sparse_granularity_log2_ < 0) return true;
  // Refuses a range past the end instead of cutting it; written as a subtraction so the sum cannot
  // wrap.
  if (start >= kBufferSize || length > kBufferSize - start) return false;
  uint32_t shift = uint32_t(sparse_granularity_log2_);
  uint32_t page_mask = (1u << page_size_log2_) - 1;
  uint32_t aligned_start = start & ~page_mask;
  uint64_t aligned_end = (uint64_t(start) + length + page_mask) & ~uint64_t(page_mask);
  // With 4 KiB pages and 64 KiB granules, 0x1000 bytes at 0x1F800 widen to 0x1F000 up to 0x21000,
  // which touches granules 1 and 2.
  uint32_t granule_first = aligned_start >> shift;
  uint32_t granule_last = uint32_t((aligned_end - 1) >> shift);
  auto is_set = [&](uint32_t g) { return (sparse_granules_[g >> 6] >> (g & 63)) & 1; };
  uint32_t granule = granule_first;
  while (granule <= granule_last) {
    if (is_set(granule)) {
      ++granule;
      continue;
    }
    uint32_t run_end = granule;
    while (run_end <= granule_last && !is_set(run_end)) ++run_end;
    // Each run of missing granules is one allocation. Bits are set after success, so a failed run
    // can be tried again, while earlier runs stay committed.
    if (!AllocateSparseHostGpuMemoryRange(granule, run_end - granule)) return false;
    for (uint32_t g = granule; g < run_end; ++g) sparse_granules_[g >> 6] |= uint64_t(1) << (g & 63);
    ++sparse_allocations_;
    sparse_allocated_bytes_ += (run_end - granule) << shift;
    granule = run_end;
  }
  return true;
}

// Returns true when nothing needs uploading, and false if any range leaves the buffer, a commit
// fails or tracking is off. The scratch vectors are members filled partly outside the lock, so
// calls must not overlap.
bool SharedMemory::RequestRanges(const Range* ranges, uint32_t count) {
  if (!ranges || !count) return true;
  request_scratch_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const Range& range = ranges[i];
    if (!range.length) continue;
    if (range.start > kBufferSize || range.length > kBufferSize - range.start) return false;
    request_scratch_.push_back(range);
  }
  if (request_scratch_.empty()) return true;
  if (request_scratch_.size() > 1) {
    std::sort(request_scratch_.begin(), request_scratch_.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    // Touching ranges merge.
    size_t kept = 0;
    for (size_t i = 1; i < request_scratch_.size(); ++i) {
      Range& last = request_scratch_[kept];
      const Range& next = request_scratch_[i];
      uint64_t last_end = uint64_t(last.start) + last.length;
      if (next.start <= last_end) {
        // The maximum keeps a range that contains the next one from shrinking. 0x1000 bytes at
        // 0x1000 and 0x800 at 0x2000 become 0x1800 at 0x1000.
        last.length = uint32_t(std::max<uint64_t>(last_end, uint64_t(next.start) + next.length) - last.start);
      } else {
        request_scratch_[++kept] = next;
      }
    }
    request_scratch_.resize(kept + 1);
  }
  for (const Range& range : request_scratch_) {
    if (!CommitSparseRange(range.start, range.length)) return false;
  }
  upload_ranges_.clear();
  {
    GlobalLock lock(GlobalMutex());
    if (valid_pages_.empty()) return false;
    for (const Range& range : request_scratch_) {
      uint32_t page = range.start >> page_size_log2_;
      uint32_t last = (range.start + range.length - 1) >> page_size_log2_;
      while (page <= last) {
        // Skip valid pages a word at a time, then take the run of invalid ones.
        uint64_t invalid = ~valid_pages_[page >> 6] >> (page & 63);
        // Zero means the rest of this word is valid, since the shift brings in zeros at the top;
        // page 70 then jumps to 128.
        if (!invalid) {
          page = (page | 63) + 1;
          continue;
        }
        page += uint32_t(std::countr_zero(invalid));
        if (page > last) break;
        uint32_t run_end = page;
        while (run_end <= last) {
          uint64_t valid = valid_pages_[run_end >> 6] >> (run_end & 63);
          if (valid) {
            run_end += uint32_t(std::countr_zero(valid));
            break;
          }
          run_end = (run_end | 63) + 1;
        }
        // The scan moves by words and by valid bits, so it can pass the end of the request.
        run_end = std::min(run_end, last + 1);
        // Entries are first page and page count. After {3, 2}, a run of 2 pages at page 5 extends
        // the entry to {3, 4}.
        if (!upload_ranges_.empty() && upload_ranges_.back().first + upload_ranges_.back().second == page) {
          upload_ranges_.back().second += run_end - page;
        } else {
          upload_ranges_.emplace_back(page, run_end - page);
        }
        page = run_end;
      }
    }
  }
  if (upload_ranges_.empty()) return true;
  return UploadRanges(upload_ranges_);
}

std::pair<uint32_t, uint32_t> SharedMemory::MemoryInvalidationCallbackThunk(void* context, uint32_t physical_start,
                                                                            uint32_t length, bool exact_range) {
  return static_cast<SharedMemory*>(context)->MemoryInvalidationCallback(physical_start, length, exact_range);
}

// Returns the start and length in bytes of the pages invalidated, which may be wider than what was
// reported.
std::pair<uint32_t, uint32_t> SharedMemory::MemoryInvalidationCallback(uint32_t physical_start, uint32_t length,
                                                                       bool exact_range) {
  if (!length || physical_start >= kBufferSize) return {0, 0xFFFFFFFFu};
  length = std::min(length, kBufferSize - physical_start);
  uint32_t first = physical_start >> page_size_log2_;
  uint32_t last = (physical_start + length - 1) >> page_size_log2_;
  GlobalLock lock(GlobalMutex());
  if (valid_pages_.empty()) return {0, 0xFFFFFFFFu};
  if (!exact_range) {
    // Widen within the 64-page words, but never over pages the GPU wrote: those hold data guest memory lacks.
    uint64_t below = gpu_written_pages_[first >> 6] & ((uint64_t(1) << (first & 63)) - 1);
    // With first at 70 and page 66 written by the GPU, the range starts at 67; with no such page
    // it starts at 64.
    first = below ? (first & ~63u) + (63 - uint32_t(std::countl_zero(below))) + 1 : first & ~63u;
    // Bit 63 is handled apart because a shift by 64 is undefined. With last at 70 and page 75
    // written by the GPU, the range ends at 74.
    uint64_t above = (last & 63) == 63 ? 0 : gpu_written_pages_[last >> 6] & (~uint64_t(0) << ((last & 63) + 1));
    last = above ? (last & ~63u) + uint32_t(std::countr_zero(above)) - 1 : last | 63;
  }
  for (uint32_t word = first >> 6; word <= last >> 6; ++word) {
    uint64_t mask = ~uint64_t(0);
    if (word == first >> 6) mask &= ~uint64_t(0) << (first & 63);
    if (word == last >> 6) mask &= ~uint64_t(0) >> (63 - (last & 63));
    valid_pages_[word] &= ~mask;
    gpu_written_pages_[word] &= ~mask;
  }
  // The bits are cleared first, so a callback that checks these pages already sees them as
  // invalid.
  FireWatches(lock, first, last, false);
  return {first << page_size_log2_, (last - first + 1) << page_size_log2_};
}

}  // namespace ziv::graphics
