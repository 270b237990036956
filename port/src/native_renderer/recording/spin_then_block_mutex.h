// A mutex for short critical sections taken by several threads at a high rate (the recorders' front-end lock): a
// thread that finds it held spins for a few microseconds, since the holder is usually about to release it, and only
// then sleeps on a futex. A std::mutex sleeps at once, and every hand-off to a sleeper then costs a wake-up of
// several microseconds. Meets the standard Lockable requirements (std::lock_guard, std::unique_lock); not
// recursive.
#pragma once

#include <atomic>
#include <cstdint>

namespace aerolith::native {

// On a cache line of its own: the spinning threads read it, and would otherwise keep taking the holder's data (the
// members next to it) away.
class alignas(64) SpinThenBlockMutex {
 public:
  // How long a thread that finds the mutex held spins before it sleeps: some twenty of the recorders' critical
  // sections while four threads contend, far less than the waits that should sleep (a swap waiting for the worker).
  static constexpr int64_t kSpinNs = 20000;

  SpinThenBlockMutex() { static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t)); }
  SpinThenBlockMutex(const SpinThenBlockMutex&) = delete;
  SpinThenBlockMutex& operator=(const SpinThenBlockMutex&) = delete;

  void lock() {
    if (!try_lock()) LockContended();
  }
  bool try_lock() {
    uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    // Only a holder that saw sleepers (or threads about to sleep) pays for the wake-up call.
    if (state_.exchange(kUnlocked, std::memory_order_release) == kLockedWithSleepers) Wake();
  }

 private:
  static constexpr uint32_t kUnlocked = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kLockedWithSleepers = 2;

  void LockContended();
  // Spins for about kSpinNs, taking the mutex with the state `take_as` if it comes free meanwhile.
  bool SpinToTake(uint32_t take_as);
  void Wake();

  std::atomic<uint32_t> state_{kUnlocked};  // the futex word
};

}  // namespace aerolith::native
