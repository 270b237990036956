/*
 * Walks a command's PM4 packets and copies the guest memory they refer to into the work batch,
 * next to the command itself. CaptureCommandPm4 supplies a reader that snapshots guest memory,
 * CapturePm4Dependencies wraps it in one that stages each range, and Walk calls that reader for
 * constant loads and indirect buffers, descending into the latter. The staged ranges join the
 * batch only after the whole walk has succeeded, so a failure adds nothing. Staging and snapshot
 * storage are per thread and reused between captures.
 */
#include "native_renderer/pm4_dependency_capture.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/byte_snapshot_pool.h"
#include "native_renderer/native_renderer.h"

namespace aerolith::graphics::guest {

namespace {

// Walk keeps the low 29 bits of a packet's address and sets these bits: 0x01234560 is read at
// 0xA1234560.
constexpr uint32_t kPhysicalWindow = 0xA0000000u;
constexpr size_t kKeptDependencies = 32;
constexpr size_t kKeptCapacity = 0x10000;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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
// Entries are reused to save allocations. `used` marks the live ones; those beyond it hold stale
// bytes from an earlier capture.
struct PendingDependencies {
  std::vector<Dependency> entries;
  size_t used = 0;
  void Prepare() {
    if (entries.size() > kKeptDependencies) entries.resize(kKeptDependencies);
    for (Dependency& entry : entries) {
      // Swapping with an empty vector releases the memory, which clear() would not. One large
      // capture thus doesn't pin its buffers on the thread beyond the next Prepare.
      if (entry.bytes.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(entry.bytes);
    }
    used = 0;
  }
  Dependency& Next() {
    if (used == entries.size()) entries.emplace_back();
    return entries[used++];
  }
};
thread_local PendingDependencies t_pending;

}  // namespace

void Pm4DependencyWalk::Walk(const uint8_t* bytes, uint32_t size, uint32_t depth, const Pm4Reader& reader) {
  uint32_t pos = 0;
  // Each advance of `pos` is checked against the remaining bytes first, so `pos` never passes
  // `size` and the unsigned subtraction can't wrap.
  while (size - pos >= 4) {
    const uint32_t header = Be32(bytes + pos);
    // These filler words are skipped singly. Decoded as a packet, 0x0BADF00D would have a count of
    // 0xBAD and swallow 11964 bytes of the stream.
    if (header == 0 || header == 0x0BADF00D) {
      pos += 4;
      continue;
    }
    const uint32_t type = header >> 30;
    if (type == 2) {
      pos += 4;
      continue;
    }
    if (type == 1) {
      if (size - pos < 12) return;
      pos += 12;
      continue;
    }
    const uint32_t count = (header >> 16) & 0x3FFF;
    // The count field is one less than the number of body words, and the header adds another.
    // 0xC0013F00 has count 1 and opcode 0x3F, so it spans 12 bytes.
    const uint64_t packet_bytes = (uint64_t(count) + 2) * 4;
    if (packet_bytes > size - pos) return;  // a truncated packet ends the walk
    // Packets with the low header bit set are skipped while the mask and select have no bit in
    // common. Type 0 packets are stepped over without decoding.
    if (type == 3 && !((header & 1) && (bin_mask_ & bin_select_) == 0)) {
      const uint8_t* body = bytes + pos + 4;
      // Valid for i up to `count`, hence the count checks before the higher words are read.
      auto d = [&](uint32_t i) { return Be32(body + 4 * i); };
      switch ((header >> 8) & 0x7F) {
        case 0x2F:  // ALU constants loaded from memory
          if (count >= 2) {
            const uint32_t length = (d(2) & 0xFFF) * 4;
            if (reader((d(0) & 0x1FFFFFFF) | kPhysicalWindow, length).size() < length) ++alu_read_failures_;
          }
          break;
        case 0x37:
        case 0x3F: {  // indirect buffer
          ++indirect_packets_;
          // The depth limit also stops buffers that refer to themselves. Skipped packets count as
          // seen, but not as read failures.
          if (depth > 2 || count == 0) break;
          const uint32_t dwords = d(1) & 0xFFFFF;
          if (dwords < 1 || dwords > 0x40000) break;
          const std::span<const uint8_t> buffer = reader((d(0) & 0x1FFFFFFF) | kPhysicalWindow, dwords * 4);
          if (buffer.size() < dwords * 4) {
            ++indirect_read_failures_;
          } else {
            // The nested walk shares the mask and select, so a change made inside the buffer still
            // holds after it returns.
            Walk(buffer.data(), dwords * 4, depth + 1, reader);
          }
          break;
        }
        case 0x50:
          if (count >= 1) bin_mask_ = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x51:
          if (count >= 1) bin_select_ = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x60:
          // Opcodes 0x60 and 0x62 replace the low half and 0x61 and 0x63 the high half. Mask
          // 0x1111111122222222 with 0x60 and 0x33333333 becomes 0x1111111133333333.
          bin_mask_ = (bin_mask_ & ~0xFFFFFFFFull) | d(0);
          break;
        case 0x61:
          bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | uint64_t(d(0)) << 32;
          break;
        case 0x62:
          bin_select_ = (bin_select_ & ~0xFFFFFFFFull) | d(0);
          break;
        case 0x63:
          bin_select_ = (bin_select_ & 0xFFFFFFFFull) | uint64_t(d(0)) << 32;
          break;
        default:
          break;
      }
    }
    pos += uint32_t(packet_bytes);
  }
}

bool CapturePm4Dependencies(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                            Pm4Walk* walk, Pm4CaptureProbe* probe) {
  error.clear();
  if (cmd.pm4_size == 0) return true;
  // Added in 64 bits, so a large offset plus size can't wrap and pass the test.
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
  Pm4DependencyWalk temporary;
  Pm4Walk& walker = walk ? *walk : temporary;
  // A walk passed in by the caller may carry failures from earlier commands, so only the increase
  // during this call is judged.
  const uint64_t alu_before = walker.alu_read_failures();
  const uint64_t indirect_before = walker.indirect_read_failures();
  uint64_t captured = 0;
  uint32_t unreadable_address = 0, unreadable_length = 0;
  const Pm4Reader capture_reader = [&](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
    if (uint64_t(address) + length > 0x100000000ull) return {};
    const uint64_t read_begin = probe ? NowNs() : 0;
    const std::span<const uint8_t> source = reader(address, length);
    if (probe) probe->read_ns += NowNs() - read_begin;
    if (source.size() < length) {
      unreadable_address = address;
      unreadable_length = length;
      return {};
    }
    // Ranges store their batch offset in 32 bits. The exception leaves the nested walks at once
    // and becomes the error text below.
    if (bytes_before + captured + length > 0xFFFFFFFFull) {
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
    // Points at the staged copy. It stays valid while nested reads grow the entry list, because
    // moving a vector keeps its heap buffer.
    return {entry.bytes.data(), length};
  };
  bool ok = true;
  try {
    walker.ExecutePackets(primary, cmd.pm4_size, capture_reader);
  } catch (const std::exception& e) {
    error = e.what();
    ok = false;
  }
  const uint64_t alu = walker.alu_read_failures() - alu_before;
  const uint64_t indirect = walker.indirect_read_failures() - indirect_before;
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
  batch.bytes.reserve(bytes_before + captured);
  for (size_t i = 0; i < pending.used; ++i) {
    const Dependency& entry = pending.entries[i];
    // The offset is taken before the bytes are appended. From 1000 bytes, ranges of 64 and 256
    // bytes start at 1000 and 1064.
    batch.command_ranges.push_back({entry.address, uint32_t(entry.bytes.size()), uint32_t(batch.bytes.size())});
    batch.bytes.insert(batch.bytes.end(), entry.bytes.begin(), entry.bytes.end());
  }
  if (probe) probe->copy_ns += NowNs() - t;
  return true;
}

}  // namespace aerolith::graphics::guest

namespace aerolith::native {

namespace {
thread_local ByteSnapshotPool t_pm4_reads;
}  // namespace

void Renderer::CaptureCommandPm4() {
  if (memory_ == nullptr) return;
  const ziv::memory::Memory& memory = *memory_;
  // Copies under a fault guard: a later guest write cannot change what the walk saw, and an unreadable span is
  // refused rather than faulting.
  const graphics::guest::Pm4Reader reader = [&memory](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
    const std::span<const uint8_t> live = memory.GuestSpan(address, length);
    // A partly mapped range is refused whole; the empty result makes the capture fail.
    if (live.size() != length) return {};
    return t_pm4_reads.Copy(live.data(), length);
  };
  std::string error;
  current_cmd_.pm4_ok = graphics::guest::CapturePm4Dependencies(*current_batch_, current_cmd_, reader, error,
                                                                &frontend_pm4_walk_, nullptr);
  // The snapshots can go now, on success or failure, since the capture made its own copy of each
  // range.
  t_pm4_reads.Reset();
  if (!current_cmd_.pm4_ok) ZIV_WARN(ziv::log::core(), "native PM4 capture: {}", error);
}

}  // namespace aerolith::native
