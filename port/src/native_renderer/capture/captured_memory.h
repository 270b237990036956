// Reading back what a recorded command captured of guest memory: the newest-first range search, the per-command
// `CapturedMemory` (a private snapshot, or a window of a frozen batch it shares), the thread's capture view that the
// Direct3D 12 replay resolves guest addresses through, and the index loader over captured bytes.
//
// Ranges are never sorted: a later capture of the same guest bytes hides an earlier one, so every lookup searches
// from the newest range to the oldest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "native_renderer/recording/work_command.h"

namespace aerolith::graphics::guest {

// The captured bytes of [address, address + length): those of the newest range that holds them all, provided no
// newer range that overlaps them holds other bytes for the same addresses. Empty when nothing (or nothing
// consistent) holds them, the length is 0, the request passes 2^32 or the range points past `bytes`.
std::span<const uint8_t> FindCapturedRange(std::span<const CapturedRange> ranges, std::span<const uint8_t> bytes,
                                           uint32_t address, uint32_t length);

class CapturedMemory {
 public:
  struct Snapshot {
    std::vector<uint8_t> bytes;
    std::vector<CapturedRange> ranges;
  };

  // The bytes when they are captured consistently (FindCapturedRange over the command's ranges, then over the
  // batch's when no range of the command overlaps the request); empty otherwise. Never throws.
  std::span<const uint8_t> Find(uint32_t address, uint32_t length) const;
  // The bytes of the newest range (the command's, then the batch's) that holds them all. Throws std::out_of_range
  // "Guest bytes absent from captured command" when none does (a length of 0 is empty, no error).
  std::span<const uint8_t> Read(uint32_t address, uint32_t length) const;

  std::span<const uint8_t> bytes() const;
  std::span<const CapturedRange> ranges() const;
  std::span<const CapturedRange> batch_ranges() const;  // batch mode only

 private:
  friend bool SnapshotCommandMemory(const WorkBatch&, const WorkCmd&, CapturedMemory&, std::string&);
  friend bool ShareCommandMemory(std::shared_ptr<const WorkBatch>, const WorkCmd&, CapturedMemory&, std::string&);

  std::shared_ptr<const Snapshot> snapshot_;
  std::shared_ptr<const WorkBatch> batch_;
  uint32_t first_range_ = 0;
  uint32_t range_count_ = 0;
};

// Copies what `cmd` may read of `batch` into `out`: the batch's ranges first, then the command's, so a newest-first
// search prefers the command's own bytes. False with "Command capture range exceeds batch" when the command's ranges
// are not all in the batch's list, or "Captured memory range exceeds address or byte bounds" when a range leaves the
// 32-bit address space or the batch bytes; `out` is unchanged then.
bool SnapshotCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, CapturedMemory& out, std::string& error);
// The same checks, then `out` shares `owned` and reads the command's window of it; no bytes are copied. False with
// "Missing owned capture batch" without a batch.
bool ShareCommandMemory(std::shared_ptr<const WorkBatch> owned, const WorkCmd& cmd, CapturedMemory& out,
                        std::string& error);

// The capture view of the calling thread: the command being replayed on it, as plain arrays. Both counts are 0 when
// no command is being replayed.
struct CaptureView {
  const CapturedRange* command_ranges = nullptr;
  const CapturedRange* batch_ranges = nullptr;
  uint32_t batch_range_count = 0;
  uint32_t command_range_count = 0;
  const uint8_t* bytes = nullptr;
  uint64_t byte_count = 0;
};
const CaptureView& ThreadCaptureView();

// Points the thread's view at `cmd` of the frozen `batch` for the life of the scope (the command's window clamped to
// the batch's list), then clears its counts and range pointers.
class ScopedCaptureView {
 public:
  ScopedCaptureView(const WorkBatch& batch, const WorkCmd& cmd);
  ~ScopedCaptureView();
  ScopedCaptureView(const ScopedCaptureView&) = delete;
  ScopedCaptureView& operator=(const ScopedCaptureView&) = delete;
};

// The captured bytes of [address, + length) through the thread's view: the newest of the command's ranges, then of
// the batch's, that holds them all; null when none does or no command is being replayed on the thread.
const uint8_t* FindInCaptureView(uint32_t address, uint32_t length);
// FindInCaptureView, or the live guest bytes at guest_base + address when it finds nothing. Never fails.
const uint8_t* ResolveCapturedAddress(const uint8_t* guest_base, uint32_t address, uint32_t length);

struct IndexFormat {
  uint8_t size_code = 0;  // 0: 16-bit indices, 1: 32-bit indices
  uint32_t endian = 0;    // guest endian mode 0..3
  uint32_t reset_index = 0;
};
// Host-order indices [first, first + count) of the guest index bytes `bytes`: 32-bit values keep 24 bits, strips
// (primitives 2 and 4) turn the reset index into 0xFFFFFFFF, and quad lists (5) become two triangles per quad. On
// failure `out` is unchanged and `error` says why.
bool LoadCapturedIndices(std::span<const uint8_t> bytes, uint32_t first, uint32_t count, IndexFormat format,
                         uint32_t primitive, std::vector<uint32_t>& out, std::string& error);

}  // namespace aerolith::graphics::guest
