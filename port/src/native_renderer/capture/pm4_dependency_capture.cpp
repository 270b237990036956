/*
 * Copies the guest memory that a command's packets refer to into the command's batch.
 * CaptureCommandPm4 supplies a reader that snapshots live guest bytes, and
 * CapturePm4DependenciesWithin walks the packets on a mirror through that reader. What the walk
 * reads is staged per thread first and appended with its address ranges only when everything was
 * readable. The mirror carries register state from one command to the next, so commands must pass
 * through here in order, including those that are not captured.
 */
#include "native_renderer/capture/pm4_dependency_capture.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/byte_snapshot_pool.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"
#include "native_renderer/native_renderer.h"

namespace aerolith::graphics::guest {

namespace {

// Limits on the staging storage kept from one capture to the next: 32 entries of at most 64 KiB,
// or 2 MiB a thread. They are applied when the next capture begins, so one large capture holds its
// memory until then.
constexpr size_t kKeptDependencies = 32;
constexpr size_t kKeptCapacity = 0x10000;

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Bytes the walk read, staged per thread and appended to the batch only when the whole walk succeeded.
struct Dependency {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};
// A reusable list in which the first `used` entries belong to the current walk. Later entries are
// leftovers kept for their storage, so loops must stop at `used` and not at entries.size().
struct PendingDependencies {
  std::vector<Dependency> entries;
  size_t used = 0;
  void Prepare() {
    if (entries.size() > kKeptDependencies) entries.resize(kKeptDependencies);
    for (Dependency& entry : entries) {
      if (entry.bytes.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(entry.bytes);
    }
    used = 0;
  }
  Dependency& Next() {
    // Growing the list moves the entries, but a moved vector keeps its heap block. Spans handed
    // out earlier therefore stay valid, which the walk needs while it is still inside an outer
    // indirect buffer.
    if (used == entries.size()) entries.emplace_back();
    return entries[used++];
  }
};
thread_local PendingDependencies t_pending;

}  // namespace

bool CapturePm4Dependencies(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                            native::Pm4Mirror* mirror, Pm4CaptureProbe* probe) {
  return CapturePm4DependenciesWithin(batch, cmd, reader, error, mirror, probe, kPm4ArenaLimit);
}

bool CapturePm4DependenciesWithin(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                                  native::Pm4Mirror* mirror, Pm4CaptureProbe* probe, uint64_t arena_limit) {
  error.clear();
  if (cmd.pm4_size == 0) return true;
  // The sum is formed in 64 bits so that a large offset cannot wrap around and pass the test.
  if (uint64_t(cmd.pm4_offset) + cmd.pm4_size > batch.bytes.size()) {
    error = "Primary PM4 capture exceeds batch";
    return false;
  }
  uint64_t t = probe ? NowNs() : 0;
  // The batch is not changed during the walk (dependencies are staged), so the primary bytes stay in place.
  const uint8_t* primary = batch.bytes.data() + cmd.pm4_offset;
  if (probe) probe->locate_ns += NowNs() - t;

  PendingDependencies& pending = t_pending;
  pending.Prepare();
  const size_t bytes_before = batch.bytes.size();
  const size_t ranges_before = batch.command_ranges.size();
  // Without a mirror of its own the walk must not disturb any other.
  std::unique_ptr<native::Pm4Mirror> temporary;
  if (mirror == nullptr) temporary = std::make_unique<native::Pm4Mirror>();
  native::Pm4Mirror& walker = mirror ? *mirror : *temporary;
  // The mirror's failure counters run on across commands, so only the increase during this walk
  // tells whether this command failed.
  const uint64_t alu_before = walker.alu_read_failures;
  const uint64_t indirect_before = walker.indirect_read_failures;
  uint64_t captured = 0;
  uint32_t unreadable_address = 0, unreadable_length = 0;
  const Pm4Reader capture_reader = [&](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
    if (uint64_t(address) + length > 0x100000000ull) return {};
    const uint64_t read_begin = probe ? NowNs() : 0;
    const std::span<const uint8_t> source = reader(address, length);
    if (probe) probe->read_ns += NowNs() - read_begin;
    // An empty result makes the mirror count a failure and continue, so the walk may meet several
    // bad ranges. The error text names the last one recorded here.
    if (source.size() < length) {
      unreadable_address = address;
      unreadable_length = length;
      return {};
    }
    // Throwing ends the whole walk at once, whereas an empty span would be reported as unreadable
    // memory. With 100 bytes in the batch, 40 staged and a limit of 150, a read of 20 stops here.
    if (bytes_before + captured + length > arena_limit) {
      throw std::length_error("PM4 dependency capture exceeds arena limit");
    }
    const uint64_t copy_begin = probe ? NowNs() : 0;
    if (probe) {
      ++probe->ranges;
      probe->bytes += length;
    }
    Dependency& entry = pending.Next();
    entry.address = address;
    entry.bytes.assign(source.begin(), source.begin() + length);
    captured += length;
    if (probe) probe->copy_ns += NowNs() - copy_begin;
    // The walk is given the staged copy, so it decodes exactly the bytes that will be stored in
    // the batch.
    return {entry.bytes.data(), length};
  };
  bool ok = true;
  try {
    // No guest base is passed because every read goes through capture_reader. The returned count
    // of unconsumed bytes is ignored, so an incomplete packet at the end is not an error.
    walker.ExecutePackets(nullptr, primary, 0, cmd.pm4_size, 0, capture_reader);
  } catch (const std::exception& e) {
    error = e.what();
    ok = false;
  }
  const uint64_t alu = walker.alu_read_failures - alu_before;
  const uint64_t indirect = walker.indirect_read_failures - indirect_before;
  if (ok && (alu != 0 || indirect != 0)) {
    error =
        fmt::format("Referenced PM4 memory was not readable during capture: address={} length={} alu={} indirect={}",
                    unreadable_address, unreadable_length, alu, indirect);
    ok = false;
  }
  if (!ok) {
    batch.bytes.resize(bytes_before);
    batch.command_ranges.resize(ranges_before);
    return false;
  }
  t = probe ? NowNs() : 0;
  // This may move the batch bytes, after which `primary` is stale; it must not be used from here
  // on.
  batch.bytes.reserve(bytes_before + captured);
  for (size_t i = 0; i < pending.used; ++i) {
    const Dependency& entry = pending.entries[i];
    // The range is recorded before its bytes are added because the current size is their offset.
    // With 100 bytes present, entries of 16 and 8 bytes get offsets 100 and 116. A range read
    // twice is stored twice.
    batch.command_ranges.push_back({entry.address, uint32_t(entry.bytes.size()), uint32_t(batch.bytes.size())});
    batch.bytes.insert(batch.bytes.end(), entry.bytes.begin(), entry.bytes.end());
  }
  if (probe) probe->copy_ns += NowNs() - t;
  return true;
}

}  // namespace aerolith::graphics::guest

namespace aerolith::native {

namespace {
// Keeps the copies of one walk alive side by side, since an outer buffer is still being decoded
// when a nested one is read. They are released together by Reset after the walk.
thread_local ByteSnapshotPool t_pm4_reads;
}  // namespace

void Renderer::CaptureCommandPm4() {
  if (memory_ == nullptr) return;
  const ziv::memory::Memory& memory = *memory_;
  FrontendThreadStats& stats = ThreadFrontendStats();
  // Copies under a fault guard: a later guest write cannot change what the walk saw, and an unreadable span is
  // refused rather than faulting.
  Pm4LiveReadCounters* profile = frontend_mirror_->profile_reads ? &Pm4LiveReads() : nullptr;
  const graphics::guest::Pm4Reader reader = [&memory, &stats, profile](uint32_t address,
                                                                       uint32_t length) -> std::span<const uint8_t> {
    // Counted before the read is tried, so refused reads and their requested lengths are included.
    ++stats.capture.reads;
    stats.capture.bytes += length;
    const int64_t begin = profile ? GetSteadyNs() : 0;
    const std::span<const uint8_t> live = memory.GuestSpan(address, length);
    std::span<const uint8_t> copy;
    if (live.size() == length) copy = t_pm4_reads.Copy(live.data(), length);
    if (profile) {
      // Every read is a bounded copy: no protection query is made.
      profile->calls.fetch_add(1, std::memory_order_relaxed);
      profile->bytes.fetch_add(length, std::memory_order_relaxed);
      profile->bounded_calls.fetch_add(1, std::memory_order_relaxed);
      if (copy.size() != length) profile->failures.fetch_add(1, std::memory_order_relaxed);
      profile->validation_ns.fetch_add(uint64_t(GetSteadyNs() - begin), std::memory_order_relaxed);
    }
    return copy.size() == length ? copy : std::span<const uint8_t>();
  };
  if (!current_cmd_->capture_pm4) {
    // Not captured: walked all the same, so that the mirror's registers stay current from command to command.
    if (uint64_t(current_cmd_->pm4_offset) + current_cmd_->pm4_size > current_batch_->bytes.size()) return;
    frontend_mirror_->ExecutePackets(nullptr, current_batch_->bytes.data() + current_cmd_->pm4_offset, 0,
                                     current_cmd_->pm4_size, 0, reader);
    // Reset has to wait until ExecutePackets has returned, because the spans being walked point
    // into the pool.
    t_pm4_reads.Reset();
    return;
  }
  const int64_t start = GetSteadyNs();
  std::optional<graphics::guest::Pm4CaptureProbe> probe;
  // Without detailed statistics the probe pointer stays null, and the capture makes none of its
  // own clock reads.
  if (FrontendDetailOn()) probe.emplace();
  std::string error;
  // A failure is kept in pm4_ok and logged below; the command itself remains in the batch.
  current_cmd_->pm4_ok = graphics::guest::CapturePm4Dependencies(*current_batch_, *current_cmd_, reader, error,
                                                                 frontend_mirror_.get(), probe ? &*probe : nullptr);
  t_pm4_reads.Reset();
  // Whole microseconds are added for each command, so 2500 ns counts as 2.
  stats.capture.pm4_us += uint64_t(GetSteadyNs() - start) / 1000;
  if (probe) {
    stats.stream_plan.pm4_dependency_reads += probe->ranges;
    stats.stream_plan.pm4_dependency_bytes += probe->bytes;
  }
  if (!current_cmd_->pm4_ok) ZIV_WARN(ziv::log::core(), "native PM4 capture: {}", error);
}

}  // namespace aerolith::native
