#include "native_renderer/recording/batch_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace native = aerolith::native;
using namespace std::chrono_literals;

struct TestBatch {
  uint64_t id = 0;
};

TEST(BatchCommandLimit, FixedSizesOrTheBackendsDefault) {
  const struct {
    const char* text;
    bool sink;
    uint32_t limit;
  } cases[] = {
      {nullptr, false, 128}, {nullptr, true, 32},  {"64", false, 128}, {"64", true, 32},  {"32", false, 32},
      {"128", true, 128},    {"256", false, 256}, {"256 ", false, 128}, {"", true, 32},   {"0128", false, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native::BatchCommandLimit(c.text, c.sink), c.limit) << (c.text ? c.text : "(unset)") << " " << c.sink;
  }
}

TEST(BatchIsFull, CommandsOrFourMebibytes) {
  EXPECT_FALSE(native::BatchIsFull(127, 0, 128));
  EXPECT_TRUE(native::BatchIsFull(128, 0, 128));
  EXPECT_FALSE(native::BatchIsFull(1, 4194303, 128));
  EXPECT_TRUE(native::BatchIsFull(1, 4194304, 128));
}

TEST(BatchWorker, ReplaysInOrderAndDrainsTheQueueOnStop) {
  native::BatchWorker<TestBatch> worker;
  std::vector<uint64_t> replayed;  // only the worker writes it until the join
  for (uint64_t id = 1; id <= 3; ++id) worker.hand_over().Queue(std::make_unique<TestBatch>(TestBatch{id}));
  worker.Start([&](TestBatch& b) { replayed.push_back(b.id); });
  worker.Shutdown();
  EXPECT_EQ(replayed, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(worker.hand_over().completed_batches(), 3u);
  worker.Shutdown();  // a second shutdown does nothing
}

TEST(BatchWorker, WaitForBatchReturnsOnCompletionOrStop) {
  native::BatchWorker<TestBatch> worker;
  worker.Start([](TestBatch&) {});
  worker.hand_over().Queue(std::make_unique<TestBatch>());
  worker.hand_over().WaitForBatch(1);
  EXPECT_EQ(worker.hand_over().completed_batches(), 1u);
  // A wait for a batch that is never queued ends with the stop.
  auto waiter = std::async(std::launch::async, [&] { worker.hand_over().WaitForBatch(5); });
  std::this_thread::sleep_for(5ms);
  worker.Shutdown();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(worker.hand_over().Queue(std::make_unique<TestBatch>())) << "nothing is taken after the stop";
  EXPECT_EQ(worker.hand_over().queued_batches(), 1u);
}

// A batch queued while the worker still looks for work is taken without a wake; once the worker sleeps, a batch
// wakes it. Either way every batch is replayed, in order.
TEST(BatchHandOver, WakesTheWorkerOnlyWhenItSleeps) {
  native::BatchHandOver<TestBatch> hand_over;
  std::vector<uint64_t> taken;  // only the worker writes it until the join
  std::atomic<int> looking{0};
  std::thread worker([&] {
    for (;;) {
      looking.fetch_add(1);
      // The first batch comes while the worker looks; the second only once it has long given up.
      std::unique_ptr<TestBatch> batch = hand_over.Next(taken.empty() ? std::chrono::nanoseconds(10s) : 1ms);
      if (!batch) return;
      taken.push_back(batch->id);
      hand_over.Complete();
    }
  });
  while (looking.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(hand_over.Queue(std::make_unique<TestBatch>(TestBatch{1})));
  hand_over.WaitForBatch(1);
  EXPECT_EQ(hand_over.wakes(), 0u) << "taken while the worker looked for it";
  while (looking.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);  // well past the worker's look
  ASSERT_TRUE(hand_over.Queue(std::make_unique<TestBatch>(TestBatch{2})));
  hand_over.WaitForBatch(2);
  EXPECT_EQ(hand_over.wakes(), 1u);
  hand_over.Stop();
  worker.join();
  EXPECT_EQ(taken, (std::vector<uint64_t>{1, 2}));
}

// Guest threads queueing and waiting while the worker is shut down, many times over: every run ends.
TEST(BatchWorker, ShutdownUnderLoadNeverHangs) {
  std::mt19937 random(1234);
  for (int run = 0; run < 200; ++run) {
    auto body = std::async(std::launch::async, [seed = random()] {
      native::BatchWorker<TestBatch> worker;
      std::atomic<uint64_t> replayed{0};
      worker.Start([&](TestBatch&) { replayed.fetch_add(1, std::memory_order_relaxed); });
      auto& hand_over = worker.hand_over();
      std::mutex frontend_mutex;  // as the recorders hold it
      std::vector<std::thread> guests;
      for (int t = 0; t < 4; ++t) {
        guests.emplace_back([&] {
          while (!hand_over.stopping()) {
            uint64_t target = 0;
            {
              std::lock_guard lock(frontend_mutex);
              hand_over.Queue(std::make_unique<TestBatch>());
              target = hand_over.queued_batches();
            }
            hand_over.WaitForBatch(target);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(seed % 500));
      worker.Shutdown();
      for (auto& g : guests) g.join();
      return replayed.load() == hand_over.queued_batches() && hand_over.completed_batches() == replayed.load();
    });
    if (body.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "run " << run << " hung at shutdown";
      std::_Exit(1);  // the hung threads cannot be joined
    }
    ASSERT_TRUE(body.get()) << "run " << run << ": a queued batch was not replayed before the worker ended";
  }
}

}  // namespace
