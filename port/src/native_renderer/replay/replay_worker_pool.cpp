/*
 * Decodes the commands of a frozen batch on several threads and leaves one result per command.
 * Replay first walks the batch alone and fills prepared_ with what the shards will read, then sets
 * the shared inputs under mutex_ and raises generation_. The woken threads and the caller each run
 * RunShard over disjoint indices, so they write results without a lock. Replay goes on once
 * running_ is back to 0, then releases the batch and the prepared copies.
 */
#include "native_renderer/replay/replay_worker_pool.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::native {

using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

void ReplayWorkerPool::Start(uint32_t threads, bool interleaved) {
  // Joins the threads of an earlier Start before the fields they read are reset.
  Stop();
  std::lock_guard lock(mutex_);
  stop_ = false;
  generation_ = 0;
  running_ = 0;
  interleaved_ = interleaved;
  shards_ = std::clamp<uint32_t>(threads, 1, kMaxReplayShards);
  try {
    // Shard 0 belongs to the caller of Replay, so 4 shards need 3 threads. A new thread blocks on
    // mutex_ until Start releases it; its own seen of 0 then equals generation_, so it sleeps
    // until the first Replay.
    for (uint32_t shard = 1; shard < shards_; ++shard) threads_.emplace_back([this, shard] { WorkerLoop(shard); });
  } catch (...) {
    stop_ = true;
    work_cv_.notify_all();
    // The threads already created need mutex_ to see stop_ and leave, so joining them with it held
    // would deadlock. It is locked again afterwards because the lock_guard unlocks it when the
    // exception leaves.
    mutex_.unlock();
    for (std::thread& t : threads_) t.join();
    mutex_.lock();
    threads_.clear();
    shards_ = 1;
    throw;
  }
}

void ReplayWorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    work_cv_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  batch_.reset();
  packet_pool_.reset();
  results_ = nullptr;
  prepared_.clear();
}

void ReplayWorkerPool::WorkerLoop(uint32_t shard) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing generations makes the thread ignore spurious wake-ups and still notice a batch
      // announced before it began to wait.
      work_cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    // Runs without mutex_: Replay leaves the shared inputs unchanged until running_ falls to 0.
    RunShard(shard);
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_cv_.notify_all();
  }
}

void ReplayWorkerPool::RunShard(uint32_t shard) {
  const WorkBatch& batch = *batch_;
  std::vector<ReplayResult>& results = *results_;
  const size_t count = batch.commands.size();
  const size_t n = shards_;
  // Contiguous shares round down at both ends, so they meet without gap or overlap: 10 commands on
  // 4 shards give 0-1, 2-4, 5-6 and 7-9. Interleaved, shard 1 of 4 takes 1, 5 and 9.
  const size_t first = interleaved_ ? shard : count * shard / n;
  const size_t end = interleaved_ ? count : count * (shard + 1) / n;
  const size_t step = interleaved_ ? n : 1;
  ReplayShardStats& stats = shard_stats_[shard];
  if (timed_) stats.begin_ns = uint64_t(GetSteadyNs());
  size_t draws = 0;
  // Counts the selected draws first so that the arena can be requested once, at its full size. The
  // comparison adds 1 for an op below kResolve.
  for (size_t j = first; j < end; j += step) {
    if (!prepared_[j].selected) continue;
    ++stats.commands;
    draws += batch.commands[j].op < WorkOp::kResolve;
  }
  stats.draws = draws;
  // Declared outside the try so that the handlers know how far decoding got: they mark the command
  // that threw and the selected ones after it, while earlier results stand. If the arena request
  // throws, j is still first and the whole share is marked.
  size_t j = first;
  try {
    std::shared_ptr<graphics::guest::DrawPacketBuffer> arena;
    if (draws != 0) {
      const int64_t arena_begin = timed_ ? GetSteadyNs() : 0;
      arena = graphics::guest::AcquireDrawPacketBuffer(draws, storage_reuse_ ? packet_pool_ : nullptr);
      if (timed_) stats.arena_ns = uint64_t(GetSteadyNs() - arena_begin);
    }
    const int64_t decode_begin = timed_ ? GetSteadyNs() : 0;
    size_t slot = 0;
    for (; j < end; j += step) {
      const PreparedCommand& prepared = prepared_[j];
      if (!prepared.selected) continue;
      const WorkCmd& cmd = batch.commands[j];
      ReplayResult& result = results[j];
      graphics::DrawPacketOwner owner;
      if (cmd.op < WorkOp::kResolve) {
        if (!arena || slot >= arena->size()) {
          result.error = "Draw packet arena exhausted";
          continue;
        }
        // Only draws take a slot; for other commands the owner stays default-constructed.
        owner = graphics::DrawPacketOwner(arena, &(*arena)[slot++]);
      }
      result.ok = graphics::DecodeCapturedCommand(batch, cmd, prepared.mirror, prepared.memory, result.packet,
                                                  result.error, std::move(owner));
    }
    if (timed_) stats.decode_ns = uint64_t(GetSteadyNs() - decode_begin);
  } catch (const std::exception& e) {
    for (; j < end; j += step) {
      if (prepared_[j].selected && !results[j].ok) results[j].error = e.what();
    }
  } catch (...) {
    for (; j < end; j += step) {
      if (prepared_[j].selected && !results[j].ok) results[j].error = "Replay worker failed";
    }
  }
  if (timed_) stats.end_ns = uint64_t(GetSteadyNs());
}

void ReplayWorkerPool::Replay(std::vector<ReplayResult>& results, std::shared_ptr<const WorkBatch> batch,
                              Pm4Mirror& mirror, ReplayBatchStats* stats, bool storage_reuse,
                              std::shared_ptr<graphics::guest::DrawPacketPool> pool) {
  if (!batch) throw std::invalid_argument("Replay requires a frozen batch");
  const int64_t wall_begin = stats ? GetSteadyNs() : 0;
  const size_t count = batch->commands.size();
  results.clear();
  results.resize(count);
  // Replay only grows this vector, so its entries are reused between batches; those past count are
  // not read.
  if (prepared_.size() < count) prepared_.resize(count);
  shard_stats_.fill({});
  // Sequential pass, in batch order, over every command: a failed one keeps its error and the pass goes on, since
  // the mirror must see each command's PM4 for the ones after it.
  graphics::ReplayProbe probe;
  for (size_t j = 0; j < count; ++j) {
    const WorkCmd& cmd = batch->commands[j];
    PreparedCommand& prepared = prepared_[j];
    prepared.selected = graphics::CaptureReplayMemory(*batch, cmd, mirror, prepared.memory, results[j].error, batch,
                                                      stats ? &probe : nullptr);
    if (prepared.selected && cmd.op < WorkOp::kResolve) graphics::SnapshotDrawMirror(mirror, prepared.mirror);
  }
  const int64_t prepared = stats ? GetSteadyNs() : 0;
  int64_t dispatched = prepared, own_done = prepared;
  {
    std::lock_guard lock(mutex_);
    batch_ = std::move(batch);
    packet_pool_ = std::move(pool);
    storage_reuse_ = storage_reuse;
    timed_ = stats != nullptr;
    results_ = &results;
    // Counts the created threads but not the caller. With no threads, the wait below passes at
    // once.
    running_ = uint32_t(threads_.size());
    ++generation_;
  }
  work_cv_.notify_all();
  if (stats) dispatched = GetSteadyNs();
  RunShard(0);
  if (stats) own_done = GetSteadyNs();
  {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
    // The frozen batch goes back to its pool once the packets that share it let go, not with the next batch.
    batch_.reset();
    packet_pool_.reset();
    results_ = nullptr;
  }
  // The prepared memory shares nothing with the batch, yet holds its copies: let them go with the batch.
  for (size_t j = 0; j < count; ++j) {
    prepared_[j].memory = {};
    prepared_[j].mirror.vertex_constants.reset();
    prepared_[j].mirror.pixel_constants.reset();
  }
  if (!stats) return;
  const int64_t joined = GetSteadyNs();
  *stats = {};
  stats->capture_ns = probe.capture_ns;
  stats->pm4_ns = probe.pm4_ns;
  stats->prepare_ns = uint64_t(prepared - wall_begin);
  stats->dispatch_ns = uint64_t(dispatched - prepared);
  // The spans overlap: parallel_ns runs from the end of preparation to the join and so contains
  // both dispatch_ns and join_wait_ns.
  stats->parallel_ns = uint64_t(joined - prepared);
  stats->join_wait_ns = uint64_t(joined - own_done);
  stats->wall_ns = uint64_t(joined - wall_begin);
  stats->shard_count = shards_;
  for (uint32_t s = 0; s < shards_; ++s) {
    stats->shards[s] = shard_stats_[s];
    // Sums over shards that ran at the same time: two shards decoding for 3 ms each give 6 ms,
    // which may exceed wall_ns.
    stats->decode_ns += shard_stats_[s].decode_ns;
    stats->arena_ns += shard_stats_[s].arena_ns;
  }
}

}  // namespace aerolith::native
