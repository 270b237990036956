// The parallel decode of a frozen batch for the packet sink: a sequential pass walks every command's PM4 in batch
// order on the replay mirror (it is stateful) and snapshots what each draw reads of it, then up to eight threads
// (the caller being the first) decode their shares of the commands into render packets, draws straight into one
// pooled draw-packet arena per shard. Results come back in batch order; the worker executes them in that order.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native_renderer/diagnostics/replay_trace.h"
#include "native_renderer/recording/work_command.h"
#include "native_renderer/replay/draw_packet_pool.h"
#include "native_renderer/replay/render_packet.h"

namespace aerolith::native {

class Pm4Mirror;

struct ReplayResult {
  graphics::RenderPacket packet;
  std::string error;
  bool ok = false;
};

class ReplayWorkerPool {
 public:
  ReplayWorkerPool() = default;
  ~ReplayWorkerPool() { Stop(); }
  ReplayWorkerPool(const ReplayWorkerPool&) = delete;
  ReplayWorkerPool& operator=(const ReplayWorkerPool&) = delete;

  // Starts max(1, min(threads, 8)) shards: threads - 1 decode threads, the caller of Replay being shard 0.
  // Interleaved scheduling gives shard w the commands w, w + n, ...; contiguous the w-th n-th of the batch.
  void Start(uint32_t threads, bool interleaved);
  // Wakes and joins the decode threads; safe to call twice.
  void Stop();
  uint32_t threads() const { return shards_; }

  // One result per command of `batch`, in batch order, as the direct decode on `mirror` would give them. A
  // command that fails to prepare (its captured memory or PM4 dependencies) keeps its error and is not decoded; the
  // pass goes on with the next one, so the mirror sees every command's primary PM4. Statistics are filled when
  // `stats` is given. Throws std::invalid_argument "Replay requires a frozen batch" for an empty batch pointer.
  void Replay(std::vector<ReplayResult>& results, std::shared_ptr<const graphics::guest::WorkBatch> batch,
              Pm4Mirror& mirror, ReplayBatchStats* stats, bool storage_reuse,
              std::shared_ptr<graphics::guest::DrawPacketPool> pool);

 private:
  // One command of the batch being replayed, as the sequential pass prepared it.
  struct PreparedCommand {
    graphics::guest::CapturedMemory memory;
    graphics::DrawMirrorState mirror;  // draws only
    bool selected = false;
  };

  void WorkerLoop(uint32_t shard);
  void RunShard(uint32_t shard);

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;
  uint32_t running_ = 0;
  bool stop_ = false;
  uint32_t shards_ = 1;
  bool interleaved_ = false;

  // The batch being replayed: written by Replay before a generation starts, read by the shards during it.
  std::shared_ptr<const graphics::guest::WorkBatch> batch_;
  std::shared_ptr<graphics::guest::DrawPacketPool> packet_pool_;
  bool storage_reuse_ = true;
  bool timed_ = false;
  std::vector<ReplayResult>* results_ = nullptr;
  std::vector<PreparedCommand> prepared_;
  std::array<ReplayShardStats, kMaxReplayShards> shard_stats_{};
};

}  // namespace aerolith::native
