#include "native_renderer/recording/spin_then_block_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using aerolith::native::SpinThenBlockMutex;

// Four threads take the mutex back to back, as the recorders do; the guarded state is plain memory, so an overlap
// shows as a lost update here and as a data race under the thread sanitizer.
TEST(SpinThenBlockMutex, KeepsContendingThreadsOutOfEachOthersCriticalSections) {
  SpinThenBlockMutex mutex;
  uint64_t total = 0;
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        overlapped |= ++inside != 1;
        total += 1;
        // Now and then a holder stays past the others' spin, so that they sleep and must be woken.
        if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(total, uint64_t(kThreads) * kRounds);
}

// A waiter that has gone to sleep gets the mutex only after the holder let it go, and is woken by that release.
TEST(SpinThenBlockMutex, ASleepingWaiterTakesItOnlyAfterTheRelease) {
  SpinThenBlockMutex mutex;
  mutex.lock();
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<bool> released{false}, acquired{false};
  bool saw_release = false;
  std::thread waiter([&] {
    std::lock_guard lock(mutex);
    saw_release = released.load();
    acquired = true;
  });
  // Well past the spin: the waiter sleeps on the futex by now.
  std::this_thread::sleep_for(std::chrono::nanoseconds(SpinThenBlockMutex::kSpinNs) * 50);
  EXPECT_FALSE(acquired.load());
  released = true;
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(saw_release);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
