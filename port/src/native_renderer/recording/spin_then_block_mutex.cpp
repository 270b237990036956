#include "native_renderer/recording/spin_then_block_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace aerolith::native {

namespace {

constexpr uint32_t kMaxBackoff = 8;  // pauses between two reads of the state
// Reads of the state between two looks at the clock: some 64 pauses, well under a microsecond, so the spin still
// ends close to its time.
constexpr uint32_t kReadsPerClockCheck = 8;

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void SpinThenBlockMutex::LockContended() {
  // A woken sleeper spins again before it sleeps again: going straight back to sleep would mark the mutex anew each
  // time a spinner took it first, so that every release woke a sleeper, one system call per critical section. It
  // takes the mutex with the mark (another sleeper may still wait; a spare wake-up at worst), and until it has taken
  // it or slept again the sleepers behind it are its to wake.
  uint32_t take_as = kLocked;
  for (;;) {
    if (SpinToTake(take_as)) return;
    if (state_.exchange(kLockedWithSleepers, std::memory_order_acquire) == kUnlocked) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kLockedWithSleepers, nullptr, nullptr,
            0);
    take_as = kLockedWithSleepers;
  }
}

bool SpinThenBlockMutex::SpinToTake(uint32_t take_as) {
  // Spin on loads (a failed exchange would pull the line away from the holder), trying only once it looks free, and
  // reading less often the longer it stays held.
  // The clock is read only every kReadsPerClockCheck reads of the state, and not at all by a wait that ends within
  // the first of them (most do): a clock read costs about as much as a critical section's hand-off.
  int64_t give_up = 0;
  uint32_t backoff = 1;
  for (uint32_t reads = 1;; ++reads) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kUnlocked &&
        state_.compare_exchange_weak(seen, take_as, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
    for (uint32_t i = 0; i < backoff; ++i) CpuRelax();
    if (backoff < kMaxBackoff) backoff *= 2;
    if (reads % kReadsPerClockCheck == 0) {
      const int64_t now = MonotonicNs();
      if (give_up == 0) {
        give_up = now + kSpinNs;
      } else if (now >= give_up) {
        return false;
      }
    }
  }
}

void SpinThenBlockMutex::Wake() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace aerolith::native
