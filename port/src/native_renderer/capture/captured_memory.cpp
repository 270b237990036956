/*
 * Serves guest memory reads from the bytes captured with a command instead of from live memory. A
 * CapturedMemory is built either as a private copy or as a shared batch, after one common bounds
 * check, and then answers Find and Read. Separately, ScopedCaptureView publishes a batch to the
 * current thread for FindInCaptureView and ResolveCapturedAddress. Within a list later ranges are
 * newer, and a command's own ranges take precedence over the batch's. LoadCapturedIndices turns
 * captured index bytes into plain 32-bit indices.
 */
#include "native_renderer/capture/captured_memory.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace aerolith::graphics::guest {

namespace {

constexpr uint64_t kAddressSpace = 0x100000000ull;

// Both ends are exclusive and computed in 64 bits, so a range reaching the top of the address
// space does not wrap to 0. Ranges that only touch do not overlap: 0x1000 with length 0x10 and a
// request at 0x1010 give false.
bool Overlaps(const CapturedRange& r, uint64_t address, uint64_t end) {
  return uint64_t(r.guest_address) + r.length > address && end > r.guest_address;
}

// The newest range of `ranges` that wholly holds [address, + length), without comparing overlaps or checking the
// byte vector (the builders validated every range against it).
const CapturedRange* NewestHolding(std::span<const CapturedRange> ranges, uint32_t address, uint32_t length) {
  for (size_t i = ranges.size(); i-- > 0;) {
    const CapturedRange& r = ranges[i];
    if (address < r.guest_address) continue;
    const uint32_t into = address - r.guest_address;
    // Written as a subtraction so that no 32-bit sum can overflow. For a range at 0x1000 of length
    // 0x100, a request at 0x10F0 for 0x20 bytes has 0xF0 before it and 0x10 left, so it is
    // refused.
    if (r.length >= into && r.length - into >= length) return &r;
  }
  return nullptr;
}

// The command's slice of the batch list is not bounds-checked here; CheckCommandMemory tests the
// slice before it calls this.
std::span<const CapturedRange> OwnRanges(const WorkBatch& batch, const WorkCmd& cmd) {
  return {batch.command_ranges.data() + cmd.first_range, cmd.range_count};
}

thread_local CaptureView t_view;

// Above this many ranges in one list, the view's lookups go through a sorted index instead of the newest-first scan
// (the scan costs about 0.7 ns per range).
constexpr uint32_t kIndexedRanges = 32;

// The ranges of one list that lie wholly in the batch bytes, sorted by guest address, with the largest end of each
// prefix: a lookup walks back from the last range starting at or below the address only while some earlier range
// still reaches its end, and takes the newest (highest list position) that holds the request.
class RangeIndex {
 public:
  void Reset() { built_ = false; }
  bool built() const { return built_; }
  void Build(const CapturedRange* ranges, uint32_t count, uint64_t byte_count) {
    entries_.clear();
    for (uint32_t i = 0; i < count; ++i) {
      const CapturedRange& r = ranges[i];
      // Skipped ranges still use up their number, so a stored position remains an index into the
      // caller's list.
      if (r.length != 0 && uint64_t(r.offset) + r.length <= byte_count) {
        entries_.push_back({r.guest_address, i, uint64_t(r.guest_address) + r.length});
      }
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    reach_.resize(entries_.size());
    uint64_t reach = 0;
    // Each element holds the largest end among the entries up to and including its own, which lets
    // Find stop early: once it falls short of the request, no earlier entry can hold it.
    for (size_t i = 0; i < entries_.size(); ++i) reach_[i] = reach = std::max(reach, entries_[i].end);
    built_ = true;
  }
  // The list position of the newest range holding [address, + length), or -1.
  int64_t Find(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t(address) + length;
    size_t i = size_t(std::upper_bound(entries_.begin(), entries_.end(), address,
                                       [](uint32_t a, const Entry& e) { return a < e.start; }) -
                      entries_.begin());
    int64_t best = -1;
    // With 0x1000..0x5000 at position 0 and 0x2000..0x2100 at position 1, a request for 0x10 bytes
    // at 0x3000 starts at the second entry. That one ends too early, but the reach of 0x5000 keeps
    // the walk going to the first, and 0 is returned. The walk can't stop at its first match,
    // because order by address says nothing about which range is newer.
    while (i-- > 0 && reach_[i] > address && reach_[i] >= end) {
      const Entry& e = entries_[i];
      if (e.end > address && e.end >= end && int64_t(e.position) > best) best = e.position;
    }
    return best;
  }

 private:
  struct Entry {
    uint32_t start;
    uint32_t position;
    uint64_t end;
  };
  std::vector<Entry> entries_;
  std::vector<uint64_t> reach_;
  bool built_ = false;
};
// One index per list, built on the first lookup that needs it and discarded when a new view is set
// on the thread.
thread_local RangeIndex t_command_index;
thread_local RangeIndex t_batch_index;

// Whether every range the command may read lies in the batch, checked once by both builders.
bool CheckCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, std::string& error) {
  error.clear();
  if (uint64_t(cmd.first_range) + cmd.range_count > batch.command_ranges.size()) {
    error = "Command capture range exceeds batch";
    return false;
  }
  uint64_t total = 0;
  for (const std::span<const CapturedRange> list :
       {std::span<const CapturedRange>(batch.batch_ranges), OwnRanges(batch, cmd)}) {
    for (const CapturedRange& r : list) {
      total += r.length;
      // The running total covers both lists and must stay below 4 GiB, because a snapshot packs
      // all these ranges into one vector and stores their offsets in 32 bits.
      if (uint64_t(r.guest_address) + r.length > kAddressSpace || uint64_t(r.offset) + r.length > batch.bytes.size() ||
          total >= kAddressSpace) {
        error = "Captured memory range exceeds address or byte bounds";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Returns the newest range that holds the whole request, unless a newer range covering part of it
// has different bytes there; then the result is empty rather than stale. Nothing is stitched
// together from several ranges, so a request spread over two neighbours also comes back empty.
std::span<const uint8_t> FindCapturedRange(std::span<const CapturedRange> ranges, std::span<const uint8_t> bytes,
                                           uint32_t address, uint32_t length) {
  const uint64_t end = uint64_t(address) + length;
  if (length == 0 || end > kAddressSpace || ranges.empty()) return {};
  bool partial = false;
  for (size_t i = ranges.size(); i-- > 0;) {
    const CapturedRange& r = ranges[i];
    if (!Overlaps(r, address, end)) continue;
    if (address < r.guest_address || end > uint64_t(r.guest_address) + r.length) {
      partial = true;
      continue;
    }
    const uint64_t start = uint64_t(address - r.guest_address) + r.offset;
    if (start + length > bytes.size()) return {};
    const std::span<const uint8_t> candidate = bytes.subspan(size_t(start), length);
    if (!partial) return candidate;
    // A newer range overlaps part of the request: its bytes for the shared addresses must agree.
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      const CapturedRange& n = ranges[j];
      if (!Overlaps(n, address, end)) continue;
      // Only the shared addresses are compared. For a request of 0x20 bytes at 0x1070 and a newer
      // range 0x1080..0x1090, that is 0x10 bytes, starting 0x10 into the candidate.
      const uint64_t from = std::max<uint64_t>(address, n.guest_address);
      const uint64_t to = std::min<uint64_t>(end, uint64_t(n.guest_address) + n.length);
      const uint64_t at = uint64_t(n.offset) + (from - n.guest_address);
      if (at + (to - from) > bytes.size()) return {};
      if (std::memcmp(bytes.data() + at, candidate.data() + (from - address), size_t(to - from)) != 0) return {};
    }
    return candidate;
  }
  return {};
}

// A snapshot has both lists merged with the batch ranges first, so one search settles it. A shared
// batch needs two.
std::span<const uint8_t> CapturedMemory::Find(uint32_t address, uint32_t length) const {
  if (snapshot_) return FindCapturedRange(snapshot_->ranges, snapshot_->bytes, address, length);
  if (!batch_) return {};
  const std::span<const CapturedRange> own = ranges();
  const std::span<const uint8_t> hit = FindCapturedRange(own, batch_->bytes, address, length);
  if (!hit.empty() || batch_->batch_ranges.empty()) return hit;
  const uint64_t end = uint64_t(address) + length;
  for (const CapturedRange& r : own) {
    // The command captured part of this request itself, so the batch's older bytes can't stand in
    // for the whole.
    if (Overlaps(r, address, end)) return {};
  }
  return FindCapturedRange(batch_->batch_ranges, batch_->bytes, address, length);
}

// Quicker than Find: it takes the newest range holding the request without comparing partial
// overlaps, and it relies on the bounds the builders checked. Absent bytes throw
// std::out_of_range, while a length of 0 gives an empty span even with nothing captured.
std::span<const uint8_t> CapturedMemory::Read(uint32_t address, uint32_t length) const {
  if (length == 0) return {};
  if ((snapshot_ || batch_) && uint64_t(address) + length <= kAddressSpace) {
    const uint8_t* base = bytes().data();
    const CapturedRange* r = NewestHolding(ranges(), address, length);
    if (r == nullptr && batch_) r = NewestHolding(batch_->batch_ranges, address, length);
    if (r != nullptr) return {base + r->offset + (address - r->guest_address), length};
  }
  throw std::out_of_range("Guest bytes absent from captured command");
}

std::span<const uint8_t> CapturedMemory::bytes() const {
  if (snapshot_) return snapshot_->bytes;
  if (batch_) return batch_->bytes;
  return {};
}

std::span<const CapturedRange> CapturedMemory::ranges() const {
  if (snapshot_) return snapshot_->ranges;
  if (batch_) return {batch_->command_ranges.data() + first_range_, range_count_};
  return {};
}

std::span<const CapturedRange> CapturedMemory::batch_ranges() const {
  return batch_ ? std::span<const CapturedRange>(batch_->batch_ranges) : std::span<const CapturedRange>();
}

// Copies everything the command may read, so the result does not depend on the batch's lifetime.
// The batch ranges go in before the command's own, which keeps the command's ranges the newest in
// the merged list.
bool SnapshotCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, CapturedMemory& out, std::string& error) {
  if (!CheckCommandMemory(batch, cmd, error)) return false;
  const std::span<const CapturedRange> own = OwnRanges(batch, cmd);
  uint64_t total = 0;
  for (const CapturedRange& r : batch.batch_ranges) total += r.length;
  for (const CapturedRange& r : own) total += r.length;
  try {
    auto snapshot = std::make_shared<CapturedMemory::Snapshot>();
    snapshot->bytes.reserve(size_t(total));
    snapshot->ranges.reserve(batch.batch_ranges.size() + own.size());
    for (const std::span<const CapturedRange> list : {std::span<const CapturedRange>(batch.batch_ranges), own}) {
      for (const CapturedRange& r : list) {
        // The offset is taken before the bytes are appended: ranges of 0x10 and 0x20 bytes get
        // offsets 0 and 0x10, wherever they lay in the batch.
        snapshot->ranges.push_back({r.guest_address, r.length, uint32_t(snapshot->bytes.size())});
        snapshot->bytes.insert(snapshot->bytes.end(), batch.bytes.begin() + r.offset,
                               batch.bytes.begin() + r.offset + r.length);
      }
    }
    // Reached only after all copying succeeded, so a failed allocation leaves the previous
    // contents of out in place.
    out.snapshot_ = std::move(snapshot);
    out.batch_.reset();
    out.first_range_ = out.range_count_ = 0;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Copies no bytes: out holds a reference to the batch and the position of the command's slice. The
// batch's vectors must not change while it is shared, because the bounds are checked only here.
bool ShareCommandMemory(std::shared_ptr<const WorkBatch> owned, const WorkCmd& cmd, CapturedMemory& out,
                        std::string& error) {
  error.clear();
  if (!owned) {
    error = "Missing owned capture batch";
    return false;
  }
  if (!CheckCommandMemory(*owned, cmd, error)) return false;
  out.snapshot_.reset();
  out.batch_ = std::move(owned);
  out.first_range_ = cmd.first_range;
  out.range_count_ = cmd.range_count;
  return true;
}

// ---- The capture view ----

const CaptureView& ThreadCaptureView() { return t_view; }

// The view keeps raw pointers into the batch, which must outlive this object with its vectors
// unchanged. An out-of-bounds slice is cut to the list instead of being refused. A thread has one
// view, so a nested scope replaces the outer one and leaves it empty on exit.
ScopedCaptureView::ScopedCaptureView(const WorkBatch& batch, const WorkCmd& cmd) {
  const size_t first = std::min<size_t>(cmd.first_range, batch.command_ranges.size());
  const size_t count = std::min<size_t>(cmd.range_count, batch.command_ranges.size() - first);
  t_view.command_ranges = batch.command_ranges.data() + first;
  t_view.batch_ranges = batch.batch_ranges.data();
  t_view.batch_range_count = uint32_t(batch.batch_ranges.size());
  t_view.command_range_count = uint32_t(count);
  t_view.bytes = batch.bytes.data();
  t_view.byte_count = batch.bytes.size();
  t_command_index.Reset();
  t_batch_index.Reset();
}

ScopedCaptureView::~ScopedCaptureView() {
  t_view.command_ranges = nullptr;
  t_view.batch_ranges = nullptr;
  t_view.batch_range_count = 0;
  t_view.command_range_count = 0;
}

const uint8_t* FindInCaptureView(uint32_t address, uint32_t length) {
  const CaptureView& view = t_view;
  // A range that does not lie wholly in the batch bytes serves nothing (the recorder never makes one).
  auto search = [&](const CapturedRange* ranges, uint32_t count, RangeIndex& index) -> const uint8_t* {
    // Both paths must choose the same range, the newest that holds the request and lies within the
    // batch bytes. A list of 32 ranges is still scanned; one of 33 uses the index.
    if (count > kIndexedRanges) {
      if (!index.built()) index.Build(ranges, count, view.byte_count);
      const int64_t i = index.Find(address, length);
      return i < 0 ? nullptr : view.bytes + ranges[i].offset + (address - ranges[i].guest_address);
    }
    for (uint32_t i = count; i-- > 0;) {
      const CapturedRange& r = ranges[i];
      const uint32_t diff = address - r.guest_address;  // an address below the range wraps to a large value
      if (diff < r.length && r.length - diff >= length && uint64_t(r.offset) + r.length <= view.byte_count) {
        return view.bytes + r.offset + diff;
      }
    }
    return nullptr;
  };
  if (const uint8_t* hit = search(view.command_ranges, view.command_range_count, t_command_index)) return hit;
  return search(view.batch_ranges, view.batch_range_count, t_batch_index);
}

// Captured bytes win over live memory; on a miss the address becomes an offset from guest_base.
const uint8_t* ResolveCapturedAddress(const uint8_t* guest_base, uint32_t address, uint32_t length) {
  if (const uint8_t* hit = FindInCaptureView(address, length)) return hit;
  return guest_base + address;
}

// ---- Indices ----

bool LoadCapturedIndices(std::span<const uint8_t> bytes, uint32_t first, uint32_t count, IndexFormat format,
                         uint32_t primitive, std::vector<uint32_t>& out, std::string& error) {
  error.clear();
  const uint32_t shift = format.size_code ? 2 : 1;
  if ((uint64_t(first) + count) << shift > bytes.size()) {
    error = "Index range exceeds captured bytes";
    return false;
  }
  if (primitive == 5 && count % 4 != 0) {
    error = "Incomplete quad";
    return false;
  }
  // The reset index counts only for primitives 4 and 2; for the others 0xFFFFFFFF switches the
  // test off.
  const uint32_t restart = primitive == 4 || primitive == 2 ? format.reset_index : 0xFFFFFFFFu;
  // The endian code selects an XOR on the byte position. With code 1 and 16-bit indices, index 3
  // reads byte 7 as its low half and byte 6 as its high half, so stored bytes 01 02 give 0x0102.
  static constexpr uint32_t kSwap[4] = {0, 1, 3, 2};
  const uint64_t k = kSwap[format.endian & 3];
  const uint32_t width = 1u << shift;
  const uint32_t mask = format.size_code ? 0xFFFFFFu : 0xFFFFu;
  try {
    std::vector<uint32_t> indices;
    indices.reserve(primitive == 5 ? size_t(count) / 4 * 6 : count);
    for (uint64_t i = first; i < uint64_t(first) + count; ++i) {
      const uint64_t p = i << shift;
      uint32_t value = 0;
      for (uint32_t b = 0; b < width; ++b) {
        const uint64_t q = (p + b) ^ k;
        // The XOR can reach past the end although the plain range fits: in 6 bytes with code 2,
        // the 16-bit index at byte 4 would start at 4 ^ 3 = 7.
        if (q >= bytes.size()) {
          error = "Endian index load exceeds captured bytes";
          return false;
        }
        value |= uint32_t(bytes[size_t(q)]) << (8 * b);
      }
      // 32-bit indices keep their low 24 bits, and the reset test sees the masked value. No real
      // index can then equal the 0xFFFFFFFF written for a restart.
      value &= mask;
      if (restart != 0xFFFFFFFFu && value == restart) value = 0xFFFFFFFFu;
      indices.push_back(value);
    }
    if (primitive == 5) {
      std::vector<uint32_t> triangles;
      triangles.reserve(indices.size() / 4 * 6);
      for (size_t q = 0; q + 4 <= indices.size(); q += 4) {
        const uint32_t a = indices[q], b = indices[q + 1], c = indices[q + 2], d = indices[q + 3];
        // Quad 0 1 2 3 becomes triangles 0 1 2 and 0 2 3, which keep its winding and share the
        // diagonal from its first corner.
        triangles.insert(triangles.end(), {a, b, c, a, c, d});
      }
      indices = std::move(triangles);
    }
    out = std::move(indices);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace aerolith::graphics::guest
