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

// Three waiters asleep at once, one release: each that gets the mutex passes the wake-up on, so all three get it, in
// turn, while a fourth thread keeps taking it from them as a spinner.
TEST(SpinThenBlockMutex, OneReleaseReachesEverySleeperWhileASpinnerCompetes) {
  SpinThenBlockMutex mutex;
  mutex.lock();
  int inside = 0;
  bool overlapped = false;
  std::atomic<int> acquired{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> sleepers;
  for (int t = 0; t < 3; ++t) {
    sleepers.emplace_back([&] {
      std::lock_guard lock(mutex);
      overlapped |= ++inside != 1;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --inside;
      ++acquired;
    });
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(SpinThenBlockMutex::kSpinNs) * 50);
  std::thread spinner([&] {
    while (!done.load()) {
      std::lock_guard lock(mutex);
      overlapped |= ++inside != 1;
      --inside;
    }
  });
  mutex.unlock();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (acquired.load() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(acquired.load(), 3) << "a sleeper was left asleep";
  done = true;
  spinner.join();
  for (auto& thread : sleepers) thread.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
