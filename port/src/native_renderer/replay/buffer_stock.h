// Ready-made GPU buffers by kind and power-of-two size class, for code that needs many short-lived buffers per
// frame. A refill thread ("Native buffer stock") creates buffers ahead of demand up to a per-class target that grows
// with misses, and destroys the buffers the stock does not keep; returned buffers are reused only after the GPU has
// passed the fence value given with them. The policy is independent of the device: `Buffer` is the device's buffer
// handle (empty when default-constructed, released when destroyed) and the two functions create one and read its
// size.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace aerolith::native {

inline constexpr uint32_t kStockKinds = 3;
inline constexpr uint32_t kStockClasses = 17;  // 256 bytes .. 16 MiB
inline constexpr uint32_t kStockNotKept = 17;
inline constexpr uint64_t kStockBudgetBytes = 0x40000000;  // per kind, in the free lists
inline constexpr uint32_t kStockFirstTarget = 32;
inline constexpr uint32_t kStockMaxTarget = 512;

constexpr uint64_t StockClassBytes(uint32_t size_class) { return uint64_t{1} << (size_class + 8); }
// The smallest class that holds n bytes; kStockNotKept above 16 MiB.
constexpr uint32_t StockSizeClass(uint64_t n) {
  for (uint32_t c = 0; c < kStockClasses; ++c) {
    if (StockClassBytes(c) >= n) return c;
  }
  return kStockNotKept;
}

template <typename Buffer>
class NativeBufferStock {
 public:
  using Create = std::function<Buffer(uint32_t kind, uint64_t bytes)>;
  using Width = std::function<uint64_t(const Buffer&)>;

  NativeBufferStock(Create create, Width width) : create_(std::move(create)), width_(std::move(width)) {}
  // Stops the refill thread; the members then release every buffer still held.
  ~NativeBufferStock() { Stop(); }
  NativeBufferStock(const NativeBufferStock&) = delete;
  NativeBufferStock& operator=(const NativeBufferStock&) = delete;

  void Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
      ZIV_CRITICAL(ziv::log::core(), "native buffer stock started twice");
      std::abort();
    }
    stopping_ = false;
    started_ = true;
    thread_ = std::thread([this] { Refill(); });
  }

  // A buffer of at least `size` bytes; empty when its creation failed.
  Buffer Take(uint32_t kind, uint64_t size) {
    const uint32_t c = StockSizeClass(size);
    std::unique_lock lock(mutex_);
    if (c == kStockNotKept || !started_ || kind >= kStockKinds) {
      lock.unlock();
      return create_(kind, (size + 255) & ~uint64_t{255});
    }
    uint32_t& target = target_[kind][c];
    if (target == 0) target = kStockFirstTarget;
    for (uint32_t from = c; from <= std::min(c + 2, kStockClasses - 1); ++from) {
      auto& list = free_[kind][from];
      if (list.empty()) continue;
      Buffer buffer = std::move(list.back());
      list.pop_back();
      held_bytes_[kind] -= StockClassBytes(from);
      if (from != c) target = std::min(target * 2, kStockMaxTarget);
      wake_requested_ = true;
      lock.unlock();
      wake_.notify_one();
      return buffer;
    }
    target = std::min(target * 2, kStockMaxTarget);
    wake_requested_ = true;
    lock.unlock();
    wake_.notify_one();
    return create_(kind, StockClassBytes(c));
  }

  // Hands a buffer back for reuse once the fence has completed `fence`. An empty buffer is ignored.
  void GiveBack(uint32_t kind, Buffer buffer, uint64_t fence) {
    if (!buffer) return;
    const uint64_t width = width_(buffer);
    uint32_t c = StockSizeClass(width);
    if (c == kStockNotKept || StockClassBytes(c) != width || kind >= kStockKinds) c = kStockNotKept;
    std::lock_guard lock(mutex_);
    pending_.push_back({kind, c, std::move(buffer), fence});
  }

  // Moves every returned buffer whose fence value has completed into the stock or to the release list.
  void Retire(uint64_t completed) {
    bool released = false;
    {
      std::lock_guard lock(mutex_);
      while (!pending_.empty() && pending_.front().fence <= completed) {
        Pending& entry = pending_.front();
        if (entry.size_class == kStockNotKept ||
            held_bytes_[entry.kind] + StockClassBytes(entry.size_class) > kStockBudgetBytes) {
          release_.push_back(std::move(entry.buffer));
          released = true;
        } else {
          free_[entry.kind][entry.size_class].push_back(std::move(entry.buffer));
          held_bytes_[entry.kind] += StockClassBytes(entry.size_class);
        }
        pending_.pop_front();
      }
    }
    if (released) wake_.notify_one();
  }

  // Stops and joins the refill thread. From the refill thread itself it would deadlock: refused.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      if (thread_.get_id() == std::this_thread::get_id()) {
        ZIV_ERROR(ziv::log::core(), "native buffer stock: Stop called from its own refill thread");
        return;
      }
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    started_ = false;
  }

  // Observers for reports and tests.
  uint32_t target(uint32_t kind, uint32_t c) const {
    std::lock_guard lock(mutex_);
    return target_[kind][c];
  }
  size_t ready(uint32_t kind, uint32_t c) const {
    std::lock_guard lock(mutex_);
    return free_[kind][c].size();
  }
  uint64_t held_bytes(uint32_t kind) const {
    std::lock_guard lock(mutex_);
    return held_bytes_[kind];
  }
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    uint32_t kind;
    uint32_t size_class;
    Buffer buffer;
    uint64_t fence;
  };

  void Refill() {
    pthread_setname_np(pthread_self(), "Native buffer s");  // "Native buffer stock", cut to the 15-byte limit
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!release_.empty()) {
        std::vector<Buffer> doomed = std::move(release_);
        release_.clear();
        lock.unlock();
        doomed.clear();
        lock.lock();
        continue;
      }
      uint32_t best_kind = 0, best_class = 0;
      double best_ratio = 1.0;
      bool found = false;
      for (uint32_t kind = 0; kind < kStockKinds; ++kind) {
        for (uint32_t c = 0; c < kStockClasses; ++c) {
          const uint32_t target = target_[kind][c];
          if (target == 0 || held_bytes_[kind] + StockClassBytes(c) > kStockBudgetBytes) continue;
          const double ratio = double(free_[kind][c].size()) / double(target);
          if (ratio < best_ratio) {
            best_ratio = ratio;
            best_kind = kind;
            best_class = c;
            found = true;
          }
        }
      }
      if (found && !creation_failed_) {
        lock.unlock();
        Buffer buffer = create_(best_kind, StockClassBytes(best_class));
        lock.lock();
        if (buffer) {
          free_[best_kind][best_class].push_back(std::move(buffer));
          held_bytes_[best_kind] += StockClassBytes(best_class);
        } else {
          // A device that cannot create now is not asked again in a loop: the next Take or Retire retries.
          creation_failed_ = true;
        }
        continue;
      }
      wake_.wait(lock, [&] { return stopping_ || wake_requested_ || !release_.empty(); });
      wake_requested_ = false;
      creation_failed_ = false;
    }
  }

  Create create_;
  Width width_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  bool wake_requested_ = false;
  bool creation_failed_ = false;
  std::array<std::array<std::vector<Buffer>, kStockClasses>, kStockKinds> free_;
  std::array<std::array<uint32_t, kStockClasses>, kStockKinds> target_{};
  std::array<uint64_t, kStockKinds> held_bytes_{};
  std::deque<Pending> pending_;
  std::vector<Buffer> release_;
  std::thread thread_;
};

}  // namespace aerolith::native
