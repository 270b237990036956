#include "native_renderer/capture/captured_memory.h"

#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace aerolith::graphics::guest {

std::span<const uint8_t> CapturedMemory::Read(uint32_t address, uint32_t length) const {
  if (length == 0) return {};
  if (snapshot_ && uint64_t(address) + length <= 0x100000000ull) {
    const std::vector<CapturedRange>& ranges = snapshot_->ranges;
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      if (address < r->address) continue;
      const uint32_t into = address - r->address;
      if (r->size >= into && r->size - into >= length) return {snapshot_->bytes.data() + r->offset + into, length};
    }
  }
  throw std::out_of_range("Guest bytes absent from captured command");
}

std::span<const uint8_t> CapturedMemory::bytes() const {
  return snapshot_ ? std::span<const uint8_t>(snapshot_->bytes) : std::span<const uint8_t>();
}

std::span<const CapturedRange> CapturedMemory::ranges() const {
  return snapshot_ ? std::span<const CapturedRange>(snapshot_->ranges) : std::span<const CapturedRange>();
}

namespace {
std::span<const CapturedRange> OwnRanges(const WorkBatch& batch, const WorkCmd& cmd) {
  return {batch.command_ranges.data() + cmd.range_first, cmd.range_count};
}
}  // namespace

bool CheckCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, std::string& error) {
  if (uint64_t(cmd.range_first) + cmd.range_count > batch.command_ranges.size()) {
    error = "Command capture range exceeds batch";
    return false;
  }
  uint64_t total = 0;
  for (const std::span<const CapturedRange> list :
       {std::span<const CapturedRange>(batch.batch_ranges), OwnRanges(batch, cmd)}) {
    for (const CapturedRange& r : list) {
      total += r.size;
      if (uint64_t(r.address) + r.size > 0x100000000ull || uint64_t(r.offset) + r.size > batch.bytes.size() ||
          total >= 0x100000000ull) {
        error = "Captured memory range exceeds address or byte bounds";
        return false;
      }
    }
  }
  return true;
}

bool SnapshotCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, CapturedMemory& out, std::string& error) {
  if (!CheckCommandMemory(batch, cmd, error)) return false;
  const std::span<const CapturedRange> own = OwnRanges(batch, cmd);
  uint64_t total = 0;
  for (const CapturedRange& r : batch.batch_ranges) total += r.size;
  for (const CapturedRange& r : own) total += r.size;
  try {
    auto snapshot = std::make_shared<CapturedMemory::Snapshot>();
    snapshot->bytes.reserve(size_t(total));
    snapshot->ranges.reserve(batch.batch_ranges.size() + own.size());
    for (const std::span<const CapturedRange> list : {std::span<const CapturedRange>(batch.batch_ranges), own}) {
      for (const CapturedRange& r : list) {
        snapshot->ranges.push_back({r.address, r.size, uint32_t(snapshot->bytes.size())});
        snapshot->bytes.insert(snapshot->bytes.end(), batch.bytes.begin() + r.offset,
                               batch.bytes.begin() + r.offset + r.size);
      }
    }
    out.snapshot_ = std::move(snapshot);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace aerolith::graphics::guest
