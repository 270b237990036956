// The hand-over of recorded batches from the guest threads to the recording worker: a FIFO of owned batches, the
// count of completed batches that guest threads wait for, and the stop request. The stop flag is set and both
// condition variables are notified while the queue mutex is held, so a worker or a waiter that has just tested its
// condition cannot miss the stop and sleep for ever (the join at shutdown would hang).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace aerolith::native {

// The values of the first byte of a recorded command.
enum class WorkOp : uint8_t {
  kDrawVertices = 0,
  kDrawIndexedVertices = 1,
  kDrawInlineVertices = 2,
  kResolve = 3,
  kBeginTiling = 4,
  kEndTiling = 5,
  kSwap = 6,
  kOnPassEnd = 7,
  kRingMirror = 8,
  kClear = 9,
  kCoopSplitMarker = 10,
};

// The short names of the ops in traces and reports, taken at op mod 10 (so the split marker, 10, is a "draw").
inline constexpr const char* kWorkOpShortNames[10] = {"draw",      "drawidx", "drawinline", "resolve", "begintiling",
                                                      "endtiling", "swap",    "passend",    "ring",    "clear"};
inline const char* WorkOpShortName(uint32_t op) { return kWorkOpShortNames[op % 10]; }

inline constexpr uint64_t kMaxBatchBytes = 4u * 1024 * 1024;

// Commands per handed-over batch: KX_NATIVE_BATCH_COMMANDS exactly "32", "128" or "256"; otherwise 32 with the
// packet sink and 128 on Direct3D 12. `text` is the variable's value (null when unset).
uint32_t BatchCommandLimit(const char* text, bool packet_sink_set);
// The process's limit: the variable is read once, the sink tested at every call.
uint32_t BatchCommandLimit(bool packet_sink_set);
// A batch is handed over once it holds the limit's commands or 4 MiB of captured bytes.
constexpr bool BatchIsFull(size_t commands, size_t bytes, uint32_t limit) {
  return commands >= limit || bytes >= kMaxBatchBytes;
}

template <typename Batch>
class BatchHandOver {
 public:
  // Guest side (the caller holds the front-end mutex): appends a batch for the worker. Once stopping, the batch is
  // dropped (false), as recording drops commands then: a batch taken after the worker's last look would never be
  // replayed.
  bool Queue(std::unique_ptr<Batch> batch) {
    if (!QueueWithoutWake(std::move(batch))) return false;
    WakeWorker();
    return true;
  }
  // Queue without waking the worker: the caller calls WakeWorker once it has left its own critical section (the
  // wake-up of a sleeping worker is a system call, which would hold up every thread waiting for that section).
  bool QueueWithoutWake(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return false;
    batch_queue_.Push(std::move(batch));
    ++queued_batches_;
    return true;
  }
  void WakeWorker() { queue_cv_.notify_one(); }
  // Blocks until n batches are completed or the hand-over stops.
  void WaitForBatch(uint64_t n) {
    std::unique_lock lock(queue_mutex_);
    done_cv_.wait(lock, [&] { return stopping_ || completed_batches_ >= n; });
  }
  // Worker side: the next batch in queue order; null once stopping with nothing left (queued batches are all taken
  // before the stop is honoured).
  std::unique_ptr<Batch> Next() {
    std::unique_lock lock(queue_mutex_);
    queue_cv_.wait(lock, [&] { return stopping_ || !batch_queue_.empty(); });
    if (batch_queue_.empty()) return nullptr;
    return batch_queue_.Pop();
  }
  void Complete() {
    {
      std::lock_guard lock(queue_mutex_);
      ++completed_batches_;
    }
    done_cv_.notify_all();
  }
  // The stop request; notified under the mutex (see the top of this file).
  void Stop() {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    queue_cv_.notify_all();
    done_cv_.notify_all();
  }
  bool stopping() const {
    std::lock_guard lock(queue_mutex_);
    return stopping_;
  }
  uint64_t queued_batches() const {
    std::lock_guard lock(queue_mutex_);
    return queued_batches_;
  }
  uint64_t completed_batches() const {
    std::lock_guard lock(queue_mutex_);
    return completed_batches_;
  }

 private:
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable done_cv_;
  // A FIFO on a ring that only grows: a steady flow of batches allocates nothing (a deque allocates and frees a
  // block every few dozen batches). It starts with room for as many batches as the batch pool keeps, so that a
  // backlog growing while the worker is held up does not grow it step by step on the recording threads either.
  class Fifo {
   public:
    static constexpr size_t kInitialSlots = 128;
    Fifo() : slots_(kInitialSlots) {}
    bool empty() const { return count_ == 0; }
    void Push(std::unique_ptr<Batch> batch) {
      if (count_ == slots_.size()) {
        std::vector<std::unique_ptr<Batch>> grown(std::max<size_t>(8, 2 * slots_.size()));
        for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(grown);
        head_ = 0;
      }
      slots_[(head_ + count_) % slots_.size()] = std::move(batch);
      ++count_;
    }
    std::unique_ptr<Batch> Pop() {
      std::unique_ptr<Batch> batch = std::move(slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      --count_;
      return batch;
    }

   private:
    std::vector<std::unique_ptr<Batch>> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
  };
  Fifo batch_queue_;
  uint64_t queued_batches_ = 0;
  uint64_t completed_batches_ = 0;
  bool stopping_ = false;
};

// The worker thread around a hand-over: replays each batch in order, counts it completed, ends once stopped and
// drained.
template <typename Batch>
class BatchWorker {
 public:
  using Replay = std::function<void(Batch&)>;
  BatchWorker() = default;
  ~BatchWorker() { Shutdown(); }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  BatchHandOver<Batch>& hand_over() { return hand_over_; }
  void Start(Replay replay) {
    replay_ = std::move(replay);
    thread_ = std::thread([this] { Run(); });
  }
  // Stops the hand-over and joins the worker; safe to call twice.
  void Shutdown() {
    hand_over_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    while (std::unique_ptr<Batch> batch = hand_over_.Next()) {
      replay_(*batch);
      batch.reset();
      hand_over_.Complete();
    }
  }

  BatchHandOver<Batch> hand_over_;
  Replay replay_;
  std::thread thread_;
};

}  // namespace aerolith::native
