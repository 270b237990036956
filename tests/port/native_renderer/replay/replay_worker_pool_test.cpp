// The parallel decode of a batch (results in batch order whatever the threads and the scheduling, the sequential
// pass that ends at the first command whose memory does not fit), the draw packet pool it decodes into, and the
// captured memory of one command.
#include "native_renderer/replay/replay_worker_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/replay/draw_packet_pool.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
using graphics::guest::CaptureBatchPool;
using graphics::guest::CapturedMemory;
using graphics::guest::DrawPacketBuffer;
using graphics::guest::DrawPacketPool;
using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

WorkCmd Command(WorkOp op, uint32_t a0, uint64_t serial) {
  WorkCmd cmd;
  cmd.op = op;
  cmd.serial = serial;
  cmd.args[0] = a0;
  cmd.wide_arg = serial;
  return cmd;
}

// A batch of every kind of command; the co-op marker and the unknown op make no packet.
std::unique_ptr<WorkBatch> MixedBatch(size_t count) {
  static const WorkOp kOps[] = {WorkOp::kDrawVertices,        WorkOp::kClear,
                                WorkOp::kDrawIndexedVertices, WorkOp::kResolve,
                                WorkOp::kBeginTiling,         WorkOp::kDrawInlineVertices,
                                WorkOp::kEndTiling,           WorkOp::kDrawVertices,
                                WorkOp::kCoopSplitMarker,     WorkOp(11),
                                WorkOp::kOnPassEnd,           WorkOp::kSwap};
  auto batch = std::make_unique<WorkBatch>();
  for (size_t i = 0; i < count; ++i) {
    batch->commands.push_back(Command(kOps[i % std::size(kOps)], uint32_t(100 + i), i + 1));
  }
  return batch;
}

// What a packet says, enough to tell two decodes apart.
std::string Describe(const graphics::RenderPacket& packet) {
  std::string text = std::to_string(packet.index());
  if (auto* draw = std::get_if<graphics::DrawPacketOwner>(&packet)) {
    text += *draw ? ":" + std::to_string((*draw)->primitiveType) + "/" + std::to_string((*draw)->indexed) : ":none";
  } else if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) {
    text += ":" + std::to_string(swap->frame);
  } else if (auto* pass = std::get_if<graphics::PassPacket>(&packet)) {
    text += ":" + std::to_string(pass->kind) + "/" + std::to_string(pass->value);
  } else if (auto* resolve = std::get_if<graphics::ResolvePacket>(&packet)) {
    text += ":" + std::to_string(resolve->flags);
  }
  return text;
}

TEST(ReplayWorkerPool, ResultsEqualTheDirectDecodeInBatchOrderForEveryThreadCountAndScheduling) {
  auto pool = CaptureBatchPool::Create();
  auto packets = DrawPacketPool::Create();
  for (size_t count : {1u, 5u, 37u}) {
    std::shared_ptr<const WorkBatch> batch = pool->Freeze(MixedBatch(count));
    std::vector<std::string> direct;
    std::vector<bool> direct_ok;
    for (const WorkCmd& cmd : batch->commands) {
      graphics::RenderPacket packet;
      std::string error;
      direct_ok.push_back(graphics::DecodeReplayCommand(*batch, cmd, packet, error, nullptr));
      direct.push_back(direct_ok.back() ? Describe(packet) : error);
    }
    for (uint32_t threads : {0u, 1u, 2u, 3u, 8u, 9u}) {
      for (bool interleaved : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + " commands, " + std::to_string(threads) + " threads, " +
                     (interleaved ? "interleaved" : "contiguous"));
        ReplayWorkerPool workers;
        workers.Start(threads, interleaved);
        const uint32_t shards = std::clamp(threads, 1u, 8u);
        EXPECT_EQ(workers.threads(), shards);
        std::vector<ReplayResult> results;
        ReplayBatchStats stats;
        for (int round = 0; round < 2; ++round) {  // a second batch on the same threads
          workers.Replay(results, batch, &stats, true, packets);
          ASSERT_EQ(results.size(), count);
          for (size_t j = 0; j < count; ++j) {
            EXPECT_EQ(results[j].ok, direct_ok[j]) << j;
            EXPECT_EQ(results[j].ok ? Describe(results[j].packet) : results[j].error, direct[j]) << j;
          }
          EXPECT_EQ(stats.shard_count, shards);
          uint64_t commands = 0, draws = 0;
          for (uint32_t s = 0; s < stats.shard_count; ++s) {
            commands += stats.shards[s].commands;
            draws += stats.shards[s].draws;
            EXPECT_LE(stats.shards[s].begin_ns, stats.shards[s].end_ns);
          }
          EXPECT_EQ(commands, count);
          size_t expected_draws = 0;
          for (const WorkCmd& cmd : batch->commands) expected_draws += cmd.op < WorkOp::kResolve;
          EXPECT_EQ(draws, expected_draws);
          EXPECT_LE(stats.prepare_ns + stats.parallel_ns, stats.wall_ns);
        }
        workers.Stop();
      }
    }
  }
}

TEST(ReplayWorkerPool, DrawsShareTheirShardsArenaWhichOutlivesTheBatchAndReturnsToThePool) {
  auto pool = CaptureBatchPool::Create();
  auto packets = DrawPacketPool::Create();
  auto owned = std::make_unique<WorkBatch>();
  for (uint32_t i = 0; i < 4; ++i) owned->commands.push_back(Command(WorkOp::kDrawVertices, i, i + 1));
  ReplayWorkerPool workers;
  workers.Start(2, false);
  std::vector<ReplayResult> results;
  workers.Replay(results, pool->Freeze(std::move(owned)), nullptr, true, packets);
  std::vector<graphics::DrawPacketOwner> draws;
  for (auto& r : results) draws.push_back(std::get<graphics::DrawPacketOwner>(r.packet));
  results.clear();
  // Shard 0 decoded commands 0 and 1 into one arena, shard 1 commands 2 and 3 into another.
  EXPECT_EQ(draws[1].get(), draws[0].get() + 1);
  EXPECT_EQ(draws[3].get(), draws[2].get() + 1);
  EXPECT_EQ(draws[2]->primitiveType, 2u);
  EXPECT_EQ(pool->free_count(), 1u);  // the batch went back; the packets do not hold it
  EXPECT_EQ(packets->idle_buffers(), 0u);
  draws[0].reset();
  EXPECT_EQ(packets->idle_buffers(), 0u);  // its neighbour still holds the arena
  draws.clear();
  EXPECT_EQ(packets->idle_buffers(), 2u);
}

TEST(ReplayWorkerPool, TheFirstCommandWhoseMemoryDoesNotFitEndsThePassAndIsTheLastExecuted) {
  auto pool = CaptureBatchPool::Create();
  auto owned = MixedBatch(8);
  owned->bytes.resize(16);
  owned->command_ranges = {{0x1000, 16, 0}};
  owned->commands[2].range_first = 0;
  owned->commands[2].range_count = 1;
  owned->commands[4].range_first = 1;  // past the range list
  owned->commands[4].range_count = 1;
  ReplayWorkerPool workers;
  workers.Start(4, true);
  std::vector<ReplayResult> results;
  workers.Replay(results, pool->Freeze(std::move(owned)), nullptr, true, nullptr);
  ASSERT_EQ(results.size(), 8u);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(results[j].ok, j < 4) << j;
  EXPECT_EQ(results[4].error, "Command capture range exceeds batch");
  EXPECT_EQ(results[5].error, "");
  EXPECT_EQ(CountPreparedCommands(results), 5u);
  EXPECT_THROW(
      {
        try {
          workers.Replay(results, nullptr, nullptr, true, nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Replay requires a frozen batch");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(CountPreparedCommands, AllWhenEveryResultIsOkElseUpToTheFirstFailure) {
  const struct {
    std::vector<bool> ok;
    size_t count;
  } cases[] = {{{}, 0}, {{true, true, true}, 3}, {{false, true}, 1}, {{true, true, false, false, true}, 3}};
  for (const auto& c : cases) {
    std::vector<ReplayResult> results(c.ok.size());
    for (size_t i = 0; i < c.ok.size(); ++i) results[i].ok = c.ok[i];
    EXPECT_EQ(CountPreparedCommands(results), c.count) << c.ok.size();
  }
}

// ---- Draw packet pool ----

TEST(DrawPacketPool, BestFitReuseEvictionOfTheOldestAndOversizedBuffersFreed) {
  auto pool = DrawPacketPool::Create(DrawPacketPool::kIdleByteLimit, 3);
  auto buffer_of = [&](size_t capacity) {
    auto buffer = pool->Acquire(capacity);
    buffer->reserve(capacity);
    return buffer;
  };
  auto a = buffer_of(8), b = buffer_of(16), c = buffer_of(12);
  a.reset(), b.reset(), c.reset();  // pooled in this order
  ASSERT_EQ(pool->idle_buffers(), 3u);
  EXPECT_EQ(pool->idle_bytes(), 36 * sizeof(graphics::DrawPacket));
  EXPECT_EQ(pool->Acquire(10)->capacity(), 12u);  // the smallest that fits; back to the pool at once
  EXPECT_EQ(pool->Acquire(17)->capacity(), 0u);   // none fits: a new buffer (which is pooled, evicting the oldest)
  ASSERT_EQ(pool->idle_buffers(), 3u);
  auto first = pool->Acquire(1);
  EXPECT_EQ(first->capacity(), 12u);  // 8 was evicted: 12 is now the smallest that fits
  first.reset();

  // A buffer above the byte limit is never pooled; nor is one when the buffer limit is 0.
  auto small = DrawPacketPool::Create(4 * sizeof(graphics::DrawPacket), 128);
  small->Acquire(5)->reserve(5);
  small->Acquire(4)->reserve(4);
  EXPECT_EQ(small->idle_buffers(), 1u);
  auto none = DrawPacketPool::Create(DrawPacketPool::kIdleByteLimit, 0);
  none->Acquire(1)->reserve(1);
  EXPECT_EQ(none->idle_buffers(), 0u);
}

TEST(DrawPacketPool, AnAcquiredBufferHoldsExactlyTheFreshPacketsAndKeepsItsPoolAlive) {
  std::weak_ptr<DrawPacketPool> weak;
  std::shared_ptr<DrawPacketBuffer> held;
  {
    auto pool = DrawPacketPool::Create();
    weak = pool;
    {
      auto used = graphics::guest::AcquireDrawPacketBuffer(6, pool);
      (*used)[0].primitiveType = 9;
    }
    held = graphics::guest::AcquireDrawPacketBuffer(3, pool);
    EXPECT_EQ(held->size(), 3u);
    EXPECT_GE(held->capacity(), 6u);  // the pooled buffer, with its packets made afresh
    EXPECT_EQ((*held)[0].primitiveType, graphics::DrawPacket().primitiveType);
  }
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(graphics::guest::AcquireDrawPacketBuffer(2, nullptr)->size(), 2u);
}

// ---- Captured memory ----

TEST(CapturedMemory, ReadsTheNewestRangeThatHoldsTheBytesPreferringTheCommandsOwn) {
  WorkBatch batch;
  batch.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  batch.batch_ranges = {{0x1000, 4, 0}};
  batch.command_ranges = {{0x2000, 2, 10}, {0x1000, 4, 4}, {0x1002, 4, 8}};
  WorkCmd cmd;
  cmd.range_first = 1;
  cmd.range_count = 2;
  CapturedMemory memory;
  std::string error;
  ASSERT_TRUE(SnapshotCommandMemory(batch, cmd, memory, error)) << error;
  batch.bytes.assign(12, 0);  // a private copy
  const struct {
    uint32_t address, length;
    std::vector<uint8_t> bytes;  // empty: absent
  } cases[] = {
      {0x1000, 4, {5, 6, 7, 8}},                   // the command's copy hides the batch's
      {0x1002, 2, {9, 10}},                        // the newest range that holds them
      {0x1003, 3, {10, 11, 12}}, {0x1001, 4, {}},  // no one range holds them all
      {0x2000, 1, {}},                             // another command's range
      {0xFFFFFFFF, 2, {}},
  };
  for (const auto& c : cases) {
    if (c.bytes.empty()) {
      EXPECT_THROW(memory.Read(c.address, c.length), std::out_of_range) << std::hex << c.address;
      continue;
    }
    const auto span = memory.Read(c.address, c.length);
    EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), c.bytes) << std::hex << c.address;
  }
  EXPECT_TRUE(memory.Read(0x5000, 0).empty());
  try {
    CapturedMemory().Read(0x1000, 1);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Guest bytes absent from captured command");
  }
}

TEST(CapturedMemory, RangesOutsideTheBatchAreRefusedWithTheirReason) {
  const struct {
    std::vector<aerolith::native::CapturedRange> batch_ranges, command_ranges;
    uint32_t first, count;
    const char* error;
  } cases[] = {
      {{}, {{0x1000, 4, 0}}, 0, 2, "Command capture range exceeds batch"},
      {{}, {{0x1000, 4, 0}}, 1, 0, nullptr},
      {{{0x1000, 9, 0}}, {}, 0, 0, "Captured memory range exceeds address or byte bounds"},
      {{}, {{0x1000, 4, 6}}, 0, 1, "Captured memory range exceeds address or byte bounds"},
      {{}, {{0xFFFFFFFE, 4, 0}}, 0, 1, "Captured memory range exceeds address or byte bounds"},
      {{}, {{0xFFFFFFF8, 8, 0}}, 0, 1, nullptr},  // ends at 2^32
  };
  for (const auto& c : cases) {
    WorkBatch batch;
    batch.bytes.resize(8);
    batch.batch_ranges = c.batch_ranges;
    batch.command_ranges = c.command_ranges;
    WorkCmd cmd;
    cmd.range_first = c.first;
    cmd.range_count = c.count;
    CapturedMemory memory;
    std::string error;
    EXPECT_EQ(SnapshotCommandMemory(batch, cmd, memory, error), c.error == nullptr);
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

}  // namespace
