// The parallel decode of a batch (results equal to the direct decode in batch order whatever the threads and the
// scheduling; the sequential pass goes on past a command that fails), the draw packet pool it decodes into, and the
// captured memory of one command.
#include "native_renderer/replay/replay_worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/replay/draw_packet_pool.h"
#include "replay/packet_text.h"
#include "replay/replay_batch.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
using graphics::guest::CaptureBatchPool;
using graphics::guest::CapturedMemory;
using graphics::guest::DrawPacketBuffer;
using graphics::guest::DrawPacketPool;
using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;
using test_support::BatchBuilder;
using test_support::PacketText;
using test_support::Pm4Stream;

WorkCmd Command(WorkOp op, uint32_t a0, uint64_t serial) {
  WorkCmd cmd;
  cmd.op = op;
  cmd.serial = serial;
  cmd.args[0] = a0;
  cmd.wide_arg = serial;
  return cmd;
}

// A batch of every kind of command, each writing registers the draws read (a boolean constant, the scissor, a float
// constant) so that each draw depends on where it stands in the stream. Some commands make no packet: the co-op
// marker, the unknown op, and a command recorded without its PM4 dependencies (whose PM4 still counts).
std::unique_ptr<WorkBatch> MixedBatch(size_t count) {
  static const WorkOp kOps[] = {WorkOp::kDrawVertices,        WorkOp::kClear,
                                WorkOp::kDrawIndexedVertices, WorkOp::kResolve,
                                WorkOp::kBeginTiling,         WorkOp::kDrawInlineVertices,
                                WorkOp::kEndTiling,           WorkOp::kDrawVertices,
                                WorkOp::kCoopSplitMarker,     WorkOp(11),
                                WorkOp::kOnPassEnd,           WorkOp::kDrawVertices,
                                WorkOp::kSwap};
  static const uint32_t kPrimitives[] = {1, 2, 3, 4, 6, 8, 13};
  BatchBuilder builder;
  for (size_t i = 0; i < count; ++i) {
    const WorkOp op = kOps[i % std::size(kOps)];
    Pm4Stream pm4;
    pm4.Type0(0x4900, {uint32_t(i)}).Type0(0x2081, {uint32_t(i)}).Type0(0x2082, {0x01000100u + uint32_t(i)});
    pm4.Type0(0x4000 + 4 * uint32_t(i % 7), {0x3F800000u + uint32_t(i)});
    WorkCmd& cmd = builder.Command(op, pm4);
    cmd.args[0] = op < WorkOp::kResolve ? kPrimitives[i % std::size(kPrimitives)] : uint32_t(100 + i);
    cmd.args[2] = uint32_t(3 * i);
    if (i % std::size(kOps) == 11) cmd.capture_pm4 = 0;
  }
  return builder.Take();
}

std::vector<std::string> DirectDecode(const std::shared_ptr<const WorkBatch>& batch) {
  Pm4Mirror mirror;
  std::vector<std::string> out;
  for (const WorkCmd& cmd : batch->commands) {
    graphics::RenderPacket packet;
    std::string error;
    const bool ok = graphics::DecodeReplayCommand(*batch, cmd, mirror, packet, error, batch, nullptr,
                                                  nullptr);
    out.push_back(ok ? PacketText(packet) : "error: " + error);
  }
  return out;
}

TEST(ReplayWorkerPool, ResultsEqualTheDirectDecodeInBatchOrderForEveryThreadCountAndScheduling) {
  auto pool = CaptureBatchPool::Create();
  auto packets = DrawPacketPool::Create();
  for (size_t count : {1u, 5u, 37u}) {
    std::shared_ptr<const WorkBatch> batch = pool->Freeze(MixedBatch(count));
    const std::vector<std::string> direct = DirectDecode(batch);
    size_t expected_commands = 0, expected_draws = 0;
    for (const WorkCmd& cmd : batch->commands) {
      if (!graphics::Pm4DependenciesCaptured(cmd)) continue;
      ++expected_commands;
      expected_draws += cmd.op < WorkOp::kResolve;
    }
    for (uint32_t threads : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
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
          Pm4Mirror mirror;
          workers.Replay(results, batch, mirror, &stats, true, packets);
          ASSERT_EQ(results.size(), count);
          for (size_t j = 0; j < count; ++j) {
            EXPECT_EQ(results[j].ok ? PacketText(results[j].packet) : "error: " + results[j].error, direct[j]) << j;
          }
          EXPECT_EQ(stats.shard_count, shards);
          uint64_t commands = 0, draws = 0;
          for (uint32_t s = 0; s < stats.shard_count; ++s) {
            commands += stats.shards[s].commands;
            draws += stats.shards[s].draws;
            EXPECT_LE(stats.shards[s].begin_ns, stats.shards[s].end_ns);
          }
          EXPECT_EQ(commands, expected_commands);
          EXPECT_EQ(draws, expected_draws);
          EXPECT_LE(stats.prepare_ns + stats.parallel_ns, stats.wall_ns);
          EXPECT_LE(stats.capture_ns + stats.pm4_ns, stats.prepare_ns);
        }
        workers.Stop();
      }
    }
  }
}

TEST(ReplayWorkerPool, DrawsShareTheirShardsArenaAndTheBatchWhichReturnToTheirPoolsWhenReleased) {
  auto pool = CaptureBatchPool::Create();
  auto packets = DrawPacketPool::Create();
  BatchBuilder builder;
  for (uint32_t i = 0; i < 4; ++i) {
    WorkCmd& cmd = builder.Command(WorkOp::kDrawVertices);
    cmd.args = {4, 0, i};
  }
  ReplayWorkerPool workers;
  workers.Start(2, false);
  std::vector<ReplayResult> results;
  Pm4Mirror mirror;
  workers.Replay(results, pool->Freeze(builder.Take()), mirror, nullptr, true, packets);
  std::vector<graphics::DrawPacketOwner> draws;
  for (auto& r : results) draws.push_back(std::get<graphics::DrawPacketOwner>(r.packet));
  results.clear();
  // Shard 0 decoded commands 0 and 1 into one arena, shard 1 commands 2 and 3 into another.
  EXPECT_EQ(draws[1].get(), draws[0].get() + 1);
  EXPECT_EQ(draws[3].get(), draws[2].get() + 1);
  EXPECT_EQ(draws[2]->count, 2u);
  EXPECT_EQ(pool->free_count(), 0u);  // the draws' memory shares the batch instead of copying its bytes
  EXPECT_EQ(packets->idle_buffers(), 0u);
  draws[0].reset();
  EXPECT_EQ(packets->idle_buffers(), 0u);  // its neighbour still holds the arena
  draws.clear();
  EXPECT_EQ(packets->idle_buffers(), 2u);
  EXPECT_EQ(pool->free_count(), 1u);  // the last draw let go of the batch
}

// A command that cannot be prepared keeps its error, and the pass goes on: the mirror takes the refused command's
// primary PM4 (the recording side applied it), and every later command, the closing swap included, is decoded.
TEST(ReplayWorkerPool, AFailedCommandKeepsItsErrorAndTheCommandsAfterItStillSeeItsRegisterWrites) {
  auto pool = CaptureBatchPool::Create();
  BatchBuilder builder;
  builder.Command(WorkOp::kDrawVertices, Pm4Stream().Type0(0x4900, {1})).args = {4, 0, 3};
  builder.Command(WorkOp::kDrawVertices, Pm4Stream().Type0(0x4900, {7})).capture_pm4 = 0;
  WorkCmd& outside = builder.Command(WorkOp::kClear, Pm4Stream().Type0(0x4908, {9}));
  outside.first_range = 5;  // past the range list
  outside.range_count = 1;
  builder.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
  builder.Command(WorkOp::kSwap);
  std::shared_ptr<const WorkBatch> batch = pool->Freeze(builder.Take());
  const std::vector<std::string> direct = DirectDecode(batch);
  for (uint32_t threads : {1u, 4u}) {
    ReplayWorkerPool workers;
    workers.Start(threads, true);
    std::vector<ReplayResult> results;
    Pm4Mirror mirror;
    workers.Replay(results, batch, mirror, nullptr, true, nullptr);
    ASSERT_EQ(results.size(), 5u);
    const bool ok[] = {true, false, false, true, true};
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(results[j].ok, ok[j]) << j;
      EXPECT_EQ(results[j].ok ? PacketText(results[j].packet) : "error: " + results[j].error, direct[j]) << j;
    }
    EXPECT_EQ(results[1].error, "PM4 dependency capture failed");
    EXPECT_EQ(results[2].error, "Command capture range exceeds batch");
    const graphics::DrawPacket& draw = *std::get<graphics::DrawPacketOwner>(results[3].packet);
    uint32_t boolean, loop;
    std::memcpy(&boolean, &draw.drawState[0], 4);
    std::memcpy(&loop, &draw.drawState[4 * 12], 4);
    EXPECT_EQ(boolean, 7u);
    EXPECT_EQ(loop, 9u);
    EXPECT_EQ(mirror.reg(0x4900), 7u);
  }
  Pm4Mirror mirror;
  ReplayWorkerPool workers;
  std::vector<ReplayResult> results;
  EXPECT_THROW(
      {
        try {
          workers.Replay(results, nullptr, mirror, nullptr, true, nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Replay requires a frozen batch");
          throw;
        }
      },
      std::invalid_argument);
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
  cmd.first_range = 1;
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
    cmd.first_range = c.first;
    cmd.range_count = c.count;
    CapturedMemory memory;
    std::string error;
    EXPECT_EQ(SnapshotCommandMemory(batch, cmd, memory, error), c.error == nullptr);
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

}  // namespace
