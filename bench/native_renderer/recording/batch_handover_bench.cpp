// Commands per second handed from a recording thread to the worker through the batch hand-over, for the three batch
// limits, against a baseline that replays the same commands on the recording thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "native_renderer/recording/batch_handover.h"

namespace {

namespace native = aerolith::native;

// Adds one small command to a batch per iteration and passes each full batch to a BatchWorker,
// whose callback folds the commands into a sum; the baseline does the same folding at once on its
// own thread. The sum gives the replay a visible result, so it cannot be optimized away. It has no
// lock, so it is read only after the wait and Shutdown.
struct FakeCommand {
  uint8_t op = 0;
  uint32_t args[8] = {};
};
struct FakeBatch {
  std::vector<FakeCommand> commands;
};

uint64_t Replay(const FakeCommand& c) { return c.op + c.args[0]; }

void BM_HandOverToWorker(benchmark::State& state) {
  const auto limit = static_cast<size_t>(state.range(0));
  native::BatchWorker<FakeBatch> worker;
  uint64_t sink = 0;
  worker.Start([&](FakeBatch& batch) {
    for (const auto& c : batch.commands) sink += Replay(c);
  });
  auto batch = std::make_unique<FakeBatch>();
  uint64_t commands = 0;
  for (auto _ : state) {
    batch->commands.push_back({0, {uint32_t(commands)}});
    ++commands;
    if (native::BatchIsFull(batch->commands.size(), 0, uint32_t(limit))) {
      worker.hand_over().Queue(std::move(batch));
      // The old batch was moved away, so a new one must exist before the next push_back.
      batch = std::make_unique<FakeBatch>();
      batch->commands.reserve(limit);
    }
  }
  worker.hand_over().WaitForBatch(worker.hand_over().queued_batches());
  worker.Shutdown();
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(commands));
}
BENCHMARK(BM_HandOverToWorker)->Arg(32)->Arg(128)->Arg(256)->UseRealTime();

void BM_BaselineImmediateReplay(benchmark::State& state) {
  FakeBatch batch;
  uint64_t sink = 0, commands = 0;
  for (auto _ : state) {
    batch.commands.push_back({0, {uint32_t(commands)}});
    ++commands;
    for (const auto& c : batch.commands) sink += Replay(c);
    // clear keeps the vector's capacity, so later iterations push without allocating.
    batch.commands.clear();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(commands));
}
BENCHMARK(BM_BaselineImmediateReplay);

}  // namespace
