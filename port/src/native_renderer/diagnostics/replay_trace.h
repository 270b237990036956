// The replay trace of the recording worker: one CSV row per replayed batch, and one per decode shard of a prepared
// batch, for studying the Vulkan replay path. Trace failures never stop the replay: the first one is logged and
// nothing more is written for the rest of the run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace aerolith::native {

// KX_VULKAN_PROFILE is set and its first character is neither empty nor "0"; read once per process.
bool VulkanProfileOn();

// What the trace shows of the worker's replay options.
struct ReplayTraceOptions {
  bool prepared = false;     // "prepared" or "direct"
  uint32_t threads = 1;      // the shards column
  bool interleaved = false;  // "interleaved" or "contiguous"
};

struct ReplayShardStats {
  uint64_t begin_ns = 0, end_ns = 0, arena_ns = 0, decode_ns = 0, commands = 0, draws = 0;
};
inline constexpr uint32_t kMaxReplayShards = 8;

// The statistics of a prepared batch's replay.
struct ReplayBatchStats {
  uint64_t capture_ns = 0, pm4_ns = 0, decode_ns = 0, arena_ns = 0, prepare_ns = 0, wall_ns = 0, dispatch_ns = 0,
           parallel_ns = 0, join_wait_ns = 0;
  uint32_t shard_count = 0;
  std::array<ReplayShardStats, kMaxReplayShards> shards{};
};

struct ReplayTraceRecord {
  uint64_t sequence = 0;
  uint64_t closing_swap = 0;
  uint64_t commands = 0;
  uint64_t draws = 0;
  ReplayTraceOptions options;
  uint64_t direct_decode_ns = 0;
  uint64_t direct_arena_ns = 0;
  ReplayBatchStats stats;
};

inline constexpr char kReplayTraceHeader[] =
    "schema,kind,sequence,closing_swap,api,path,shards,scheduling,commands,draws,wall_ns,prepare_ns,parallel_ns,"
    "join_wait_ns,direct_decode_ns,direct_arena_ns,dispatch_ns,shard,begin_ns,end_ns,arena_ns,decode_ns,"
    "clock_anchor_ns,clock_anchor_utc_ns";
inline constexpr int kReplayTraceColumns = 24;

// Writes the trace rows to an open file descriptor (which it does not own): the header when made, then each batch
// with its shard rows in one write.
class ReplayStatsWriter {
 public:
  ReplayStatsWriter(int fd, uint64_t steady_anchor_ns, uint64_t utc_anchor_ns);
  bool good() const { return good_; }
  bool WriteBatch(const ReplayTraceRecord& record);

 private:
  bool WriteAll(std::string_view text);

  int fd_;
  uint64_t steady_anchor_ns_;
  uint64_t utc_anchor_ns_;
  bool good_ = true;
};

class ReplayTrace {
 public:
  ReplayTrace() = default;
  ~ReplayTrace();
  ReplayTrace(const ReplayTrace&) = delete;
  ReplayTrace& operator=(const ReplayTrace&) = delete;

  // Whether the worker opens the trace: the packet sink is set, the timeline detail is on and KX_VULKAN_PROFILE is
  // on (read once per process).
  static bool Wanted(bool packet_sink_set);
  // Opens a new trace file at `path` (the timeline path followed by ".replay.csv"). An existing file is never
  // overwritten: the trace is then invalid from the start.
  void Open(const std::string& path);
  // Starts the record of a batch. `last_op` and `last_wide` are the op and 64-bit argument of its last command.
  ReplayTraceRecord* StartBatch(uint64_t commands, uint32_t last_op, uint64_t last_wide,
                                const ReplayTraceOptions& options);
  // Writes the started batch.
  void WriteBatch();
  // Closes the file at the end of the worker's run.
  void Close();
  void Invalidate(std::string_view reason);

  bool writing() const { return writer_ != nullptr; }
  bool invalid() const { return invalid_; }
  ReplayTraceRecord& record() { return record_; }

 private:
  int fd_ = -1;
  std::unique_ptr<ReplayStatsWriter> writer_;
  bool invalid_ = false;
  uint64_t sequence_ = 0;
  ReplayTraceRecord record_;
};

}  // namespace aerolith::native
