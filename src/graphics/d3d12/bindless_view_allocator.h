// Indices into the bindless view heap: the fixed system views first, then indices handed out for as long as their
// owner keeps them (the last released is reused first) or until the submission they were taken for completes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace ziv::graphics::d3d12 {

class BindlessViewAllocator {
 public:
  static constexpr uint32_t kInvalidIndex = UINT32_MAX;

  BindlessViewAllocator(uint32_t first_index, uint32_t heap_size)
      : first_index_(first_index), heap_size_(heap_size), next_unused_(first_index) {}

  uint32_t Allocate() {
    if (!free_.empty()) {
      const uint32_t index = free_.back();
      free_.pop_back();
      return index;
    }
    if (next_unused_ >= heap_size_) return kInvalidIndex;
    return next_unused_++;
  }
  void Release(uint32_t index) { free_.push_back(index); }

  // `count` indices valid until `submission` completes, or false taking none when that many are not left.
  bool AllocateTransient(uint32_t count, uint64_t submission, uint32_t* indices_out) {
    if (uint64_t(free_.size()) + (heap_size_ - next_unused_) < count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = Allocate();
      transient_.emplace_back(index, submission);
      indices_out[i] = index;
    }
    return true;
  }
  // `count` consecutive indices valid until `submission` completes (a run of free ones, else fresh ones); the
  // first, or kInvalidIndex taking none when no such run is left.
  uint32_t AllocateTransientRange(uint32_t count, uint64_t submission) {
    if (!count) return kInvalidIndex;
    uint32_t first = kInvalidIndex;
    if (count == 1 && !free_.empty()) {
      first = free_.back();
      free_.pop_back();
    } else if (count > 1 && free_.size() >= count) {
      std::vector<uint32_t> sorted(free_);
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 0, run = 1; i + 1 < sorted.size() && first == kInvalidIndex; ++i) {
        run = sorted[i + 1] == sorted[i] + 1 ? run + 1 : 1;
        if (run == count) first = sorted[i + 1] - (count - 1);
      }
      if (first != kInvalidIndex) {
        std::erase_if(free_, [&](uint32_t index) { return index >= first && index - first < count; });
      }
    }
    if (first == kInvalidIndex) {
      if (heap_size_ - next_unused_ < count) return kInvalidIndex;
      first = next_unused_;
      next_unused_ += count;
    }
    for (uint32_t i = 0; i < count; ++i) transient_.emplace_back(first + i, submission);
    return first;
  }
  // The transient indices of submissions up to `completed` become free.
  void ReclaimTransient(uint64_t completed) {
    while (!transient_.empty() && transient_.front().second <= completed) {
      free_.push_back(transient_.front().first);
      transient_.pop_front();
    }
  }
  void Reset() {
    free_.clear();
    transient_.clear();
    next_unused_ = first_index_;
  }

  uint32_t next_unused() const { return next_unused_; }

 private:
  uint32_t first_index_;
  uint32_t heap_size_;
  uint32_t next_unused_;
  std::vector<uint32_t> free_;
  std::deque<std::pair<uint32_t, uint64_t>> transient_;
};

}  // namespace ziv::graphics::d3d12
