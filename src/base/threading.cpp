/*
 * Events keep a flag under a mutex and pair it with a condition variable, so a Set made before the
 * wait is not lost. Sleep works from an absolute monotonic deadline.
 */
#include "base/threading.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace ziv::thread {

namespace detail {
constinit CriticalRegionLine critical_region_line;
}  // namespace detail

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return std::unique_ptr<Event>(new Event(false, initial_state));
}

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return std::unique_ptr<Event>(new Event(true, initial_state));
}

void Event::Set() {
  // Notified under the lock: a waiter that sees the signal may destroy the event as soon as the lock is free.
  std::lock_guard lock(mutex_);
  // A flag, not a count: two Sets before a wait release one auto-reset waiter.
  signalled_ = true;
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool Event::WaitFor(uint64_t timeout_us) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return signalled_; })) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

void Event::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
  if (!manual_reset_) signalled_ = false;
}

void Sleep(uint64_t microseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond sum may pass one second and is carried below: 1,200,000 us from tv_nsec
  // 900,000,000 gives 1,100,000,000, so tv_sec grows by 2 and tv_nsec is 100,000,000.
  uint64_t ns = uint64_t(now.tv_nsec) + (microseconds % 1'000'000) * 1000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + time_t(microseconds / 1'000'000 + ns / 1'000'000'000);
  deadline.tv_nsec = long(ns % 1'000'000'000);
  // The deadline is absolute, so a restart after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void MaybeYield() { sched_yield(); }

void SyncMemory() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace ziv::thread
