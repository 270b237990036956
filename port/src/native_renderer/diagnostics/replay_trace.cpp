/*
 * Writes the replay trace as CSV through a raw file descriptor. Open creates the file and builds
 * the writer, which emits the header at once. For each batch StartBatch hands out the one reused
 * record, the caller fills it in, and WriteBatch formats and writes it before the next StartBatch
 * clears it. A failure at any step goes through Invalidate, which drops the writer, and from then
 * on WriteBatch returns without doing anything.
 */
#include "native_renderer/diagnostics/replay_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "base/logging.h"
#include "native_renderer/diagnostics/frame_timeline.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kSwapOp = 6;

}  // namespace

bool VulkanProfileOn() {
  static const bool on = [] {
    const char* value = std::getenv("KX_VULKAN_PROFILE");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
  }();
  return on;
}

ReplayStatsWriter::ReplayStatsWriter(int fd, uint64_t steady_anchor_ns, uint64_t utc_anchor_ns)
    : fd_(fd), steady_anchor_ns_(steady_anchor_ns), utc_anchor_ns_(utc_anchor_ns) {
  good_ = WriteAll(std::string(kReplayTraceHeader) + "\n");
}

// Loops because write may accept only part of the text: with 300 bytes given and 200 taken, the
// next round starts at offset 200. An interrupted call is repeated, while a result of 0 counts as
// failure, so the loop cannot spin without progress.
bool ReplayStatsWriter::WriteAll(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Each row must fill the columns of kReplayTraceHeader, so a field that does not apply is left
// empty between its commas. The first ten columns are shared, the next seven depend on the path,
// and the last seven hold the shard fields and the clock anchors.
bool ReplayStatsWriter::WriteBatch(const ReplayTraceRecord& r) {
  if (!good_) return false;
  const char* path = r.options.prepared ? "prepared" : "direct";
  const char* scheduling = r.options.interleaved ? "interleaved" : "contiguous";
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "1,batch,{},{},vulkan,{},{},{},{},{},", r.sequence, r.closing_swap, path, r.options.threads,
                 scheduling, r.commands, r.draws);
  if (r.options.prepared) {
    fmt::format_to(out, "{},{},{},{},,,{},", r.stats.wall_ns, r.stats.prepare_ns, r.stats.parallel_ns,
                   r.stats.join_wait_ns, r.stats.dispatch_ns);
  } else {
    // The four empty fields are the prepared timings, and the one after the two direct timings is
    // dispatch_ns.
    fmt::format_to(out, ",,,,{},{},,", r.direct_decode_ns, r.direct_arena_ns);
  }
  // Shard -1 marks the row of the whole batch; shard rows count from 0.
  fmt::format_to(out, "-1,,,,,{},{}\n", steady_anchor_ns_, utc_anchor_ns_);
  if (r.options.prepared) {
    // Clamped because the count is a plain number, while the array it indexes has kMaxReplayShards
    // entries.
    const uint32_t shards = std::min(r.stats.shard_count, kMaxReplayShards);
    for (uint32_t i = 0; i < shards; ++i) {
      const ReplayShardStats& s = r.stats.shards[i];
      fmt::format_to(out, "1,shard,{},{},vulkan,{},{},{},{},{},,,,,,,,{},{},{},{},{},{},{}\n", r.sequence,
                     r.closing_swap, path, r.options.threads, scheduling, s.commands, s.draws, i, s.begin_ns,
                     s.end_ns, s.arena_ns, s.decode_ns, steady_anchor_ns_, utc_anchor_ns_);
    }
  }
  // The result is kept in good_, so after one failed write later batches are refused before any
  // formatting.
  good_ = WriteAll(text);
  return good_;
}

ReplayTrace::~ReplayTrace() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReplayTrace::Wanted(bool packet_sink_set) {
  return packet_sink_set && FrameTimeline::Get().enabled() && IsFrameTimelineDetailEnabled() && VulkanProfileOn();
}

void ReplayTrace::Open(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  const bool not_found = status.type() == std::filesystem::file_type::not_found;
  if (!not_found) {
    Invalidate("trace path exists or cannot be inspected");
    return;
  }
  // Created exclusively: a file that appeared since the check is not overwritten either.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // The two clocks are read back to back so that steady times can be placed in UTC: utc =
  // utc_anchor + (t - steady_anchor).
  const uint64_t steady_anchor = static_cast<uint64_t>(GetSteadyNs());
  const uint64_t utc_anchor = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (fd_ < 0) {
    Invalidate(errno == EEXIST ? "trace path exists or cannot be inspected" : "trace open/header write failed");
    return;
  }
  writer_ = std::make_unique<ReplayStatsWriter>(fd_, steady_anchor, utc_anchor);
  if (!writer_->good()) Invalidate("trace open/header write failed");
}

ReplayTraceRecord* ReplayTrace::StartBatch(uint64_t commands, uint32_t last_op, uint64_t last_wide,
                                           const ReplayTraceOptions& options) {
  record_ = {};
  record_.sequence = ++sequence_;
  record_.options = options;
  record_.commands = commands;
  // A batch has a closing swap only if its last command is the swap op; an empty batch gets 0
  // whatever last_op holds.
  record_.closing_swap = commands != 0 && last_op == kSwapOp ? last_wide : 0;
  return &record_;
}

void ReplayTrace::WriteBatch() {
  if (writer_ == nullptr) return;
  if (!writer_->WriteBatch(record_)) Invalidate("trace batch write failed");
}

void ReplayTrace::Close() {
  if (fd_ < 0) return;
  const bool closed = ::close(fd_) == 0;
  // Cleared even when close fails, so neither the destructor nor a second Close closes the
  // descriptor again.
  fd_ = -1;
  if (!closed) Invalidate("trace close failed");
  writer_.reset();
}

// Only the first reason is logged. The descriptor stays open here and is left to Close or the
// destructor.
void ReplayTrace::Invalidate(std::string_view reason) {
  if (!invalid_) {
    invalid_ = true;
    ZIV_ERROR(ziv::log::core(), "replay_trace_invalid=1 reason={}", reason);
  }
  writer_.reset();
}

}  // namespace aerolith::native
