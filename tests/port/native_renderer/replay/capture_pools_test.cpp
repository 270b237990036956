// The pools that recycle recorded batches and decoded packet buffers: what comes back, what is kept and what is
// freed at the limits, pools kept alive by what they handed out, and returns racing from several threads.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "native_renderer/recording/work_command.h"
#include "native_renderer/replay/draw_packet_pool.h"

namespace {

using aerolith::graphics::DrawPacket;
using aerolith::graphics::guest::AcquireDrawPacketBuffer;
using aerolith::graphics::guest::CaptureBatchPool;
using aerolith::graphics::guest::DrawPacketBuffer;
using aerolith::graphics::guest::DrawPacketPool;
using aerolith::graphics::guest::WorkBatch;

TEST(CaptureBatchPool, ReturnedBatchesComeBackEmptyWithTheirCapacityUpToTheFreeListsRoom) {
  auto pool = CaptureBatchPool::Create();
  EXPECT_EQ(pool->Freeze(nullptr), nullptr);
  std::vector<std::unique_ptr<WorkBatch>> out;
  for (size_t i = 0; i < CaptureBatchPool::kFreeListRoom + 1; ++i) out.push_back(pool->Acquire());
  out[0]->commands.emplace_back();
  out[0]->bytes.resize(4096, 1);
  out[0]->command_ranges.resize(10);
  out[0]->batch_ranges.resize(3);
  const WorkBatch* filled = out[0].get();
  const size_t byte_capacity = out[0]->bytes.capacity();
  // Freeze turns the sole owner into a shared one, and dropping that at once sends the batch back.
  // Index 0 goes first and so lands at the bottom of the list.
  for (auto& batch : out) pool->Freeze(std::move(batch)).reset();
  EXPECT_EQ(pool->free_count(), CaptureBatchPool::kFreeListRoom) << "the 129th return is destroyed";

  // Last in, first out: the filled batch went back first, so it comes out last.
  std::vector<std::unique_ptr<WorkBatch>> again;
  for (size_t i = 0; i < CaptureBatchPool::kFreeListRoom; ++i) again.push_back(pool->Acquire());
  EXPECT_EQ(again.back().get(), filled);
  const WorkBatch& recycled = *again.back();
  EXPECT_TRUE(recycled.commands.empty() && recycled.bytes.empty() && recycled.command_ranges.empty() &&
              recycled.batch_ranges.empty());
  EXPECT_EQ(recycled.bytes.capacity(), byte_capacity);
  const std::unique_ptr<WorkBatch> fresh = pool->Acquire();
  EXPECT_EQ(fresh->bytes.capacity(), 0u) << "a new batch starts empty";
}

// The creator drops the pool while two frozen batches are out. Each holds a share of it, so the
// pool must survive until the last share is gone.
TEST(CaptureBatchPool, AFrozenBatchOutlivingThePoolsOwnerStillReturnsToIt) {
  auto pool = CaptureBatchPool::Create();
  const std::weak_ptr<CaptureBatchPool> weak = pool;
  std::unique_ptr<WorkBatch> first = pool->Acquire();
  first->bytes.resize(100);
  const WorkBatch* address = first.get();
  std::shared_ptr<const WorkBatch> a = pool->Freeze(std::move(first));
  std::shared_ptr<const WorkBatch> b = pool->Freeze(pool->Acquire());
  pool.reset();
  ASSERT_FALSE(weak.expired()) << "the frozen batches hold their pool";
  a.reset();
  const std::shared_ptr<CaptureBatchPool> back = weak.lock();
  ASSERT_TRUE(back) << "b still holds it";
  EXPECT_EQ(back->free_count(), 1u) << "a went back to it";
  // This batch is never frozen, so its temporary owner deletes it at the end of the statement
  // instead of returning it. The list is then empty, and the count of 1 after b.reset() is b
  // alone.
  EXPECT_EQ(back->Acquire().get(), address);
  b.reset();
  EXPECT_EQ(back->free_count(), 1u);
}

TEST(DrawPacketPool, ABufferAboveTheByteLimitIsFreedAndTheOldestIdleOneMakesRoom) {
  auto pool = DrawPacketPool::Create();
  // Capacity alone counts: reserving does not construct (or touch) the packets.
  const size_t huge = DrawPacketPool::kIdleByteLimit / sizeof(DrawPacket) + 1;
  // huge is the limit divided by the packet size, rounded down, plus 1, so its bytes just pass the
  // limit. The temporary owner dies at the end of this statement, which is what returns the
  // buffer.
  pool->Acquire(0)->reserve(huge);
  EXPECT_EQ(pool->idle_buffers(), 0u);
  EXPECT_EQ(pool->idle_bytes(), 0u);

  // 128 buffers of capacities 1..128, then one more: the oldest (capacity 1) is evicted first.
  std::vector<std::shared_ptr<DrawPacketBuffer>> buffers;
  // The buffers stay held until the loop ends. One released early could be reused by the next
  // Acquire, and the capacities would no longer run from 1 to 129.
  for (size_t i = 1; i <= DrawPacketPool::kIdleBufferLimit + 1; ++i) {
    buffers.push_back(pool->Acquire(0));
    buffers.back()->reserve(i);
  }
  for (auto& buffer : buffers) buffer.reset();
  EXPECT_EQ(pool->idle_buffers(), DrawPacketPool::kIdleBufferLimit);
  const uint64_t sum = (2 + 129) * 128 / 2;  // capacities 2..129
  EXPECT_EQ(pool->idle_bytes(), sum * sizeof(DrawPacket));
  EXPECT_EQ(pool->Acquire(1)->capacity(), 2u) << "capacity 1 was evicted";
}

TEST(DrawPacketPool, ReturnsFromManyThreadsKeepTheCountsWithinTheLimits) {
  auto batches = CaptureBatchPool::Create();
  auto packets = DrawPacketPool::Create();
  std::vector<std::shared_ptr<const WorkBatch>> frozen;
  std::vector<std::shared_ptr<DrawPacketBuffer>> buffers;
  // 256 of each is twice what either pool keeps, so the returns run into the limits while the
  // threads race.
  for (size_t i = 0; i < 256; ++i) {
    std::unique_ptr<WorkBatch> batch = batches->Acquire();
    batch->bytes.resize(64 + i);
    frozen.push_back(batches->Freeze(std::move(batch)));
    buffers.push_back(AcquireDrawPacketBuffer(1 + i % 7, packets));
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes indices t, t + 8, t + 16 and so on, so no two threads touch the same
      // element and the vectors need no lock.
      for (size_t i = t; i < frozen.size(); i += 8) {
        // Each thread also takes from the pools while the others return to them.
        auto extra = AcquireDrawPacketBuffer(3, packets);
        frozen[i].reset();
        buffers[i].reset();
        extra.reset();
        batches->Freeze(batches->Acquire()).reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Exact despite the race: a return is dropped only when the list is full, and a batch taken
  // after that comes back, so the list must end up full.
  EXPECT_EQ(batches->free_count(), CaptureBatchPool::kFreeListRoom);
  EXPECT_LE(packets->idle_buffers(), DrawPacketPool::kIdleBufferLimit);
  uint64_t idle = 0;
  // Holding on to the buffers is what ends the loop below: released ones would go back to the pool
  // and the idle count would not reach 0.
  std::vector<std::shared_ptr<DrawPacketBuffer>> drained;
  while (packets->idle_buffers() != 0) {
    drained.push_back(packets->Acquire(0));
    idle += drained.back()->capacity() * sizeof(DrawPacket);
  }
  EXPECT_GT(idle, 0u);
  EXPECT_EQ(packets->idle_bytes(), 0u) << "what the pool counted is what it held";
}

}  // namespace
