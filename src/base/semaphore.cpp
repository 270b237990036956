/*
 * One mutex guards the count. Release raises it within the maximum and wakes the waiters; each
 * wait blocks until it is above 0, then takes one.
 */
#include "base/semaphore.h"

namespace ziv::thread {

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {}

bool Semaphore::Release(int32_t count, int32_t* previous_count) {
  if (count <= 0) return false;
  {
    std::lock_guard lock(mutex_);
    // Subtracting avoids the overflow count_ + count could have: at 3 of 5, releasing 3 fails
    // since 3 > 2.
    if (count > maximum_ - count_) return false;
    if (previous_count) *previous_count = count_;
    count_ += count;
  }
  cv_.notify_all();
  return true;
}

void Semaphore::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

int32_t Semaphore::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace ziv::thread
