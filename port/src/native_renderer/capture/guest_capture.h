// Copying guest memory into a recorded batch: command ranges (merged when one command captures adjacent bytes),
// batch ranges (objects the device block names, copied once per batch) and the command-ring mirror. Guest
// addresses follow the runtime's rule (the 0xE0000000 window shows physical memory 4 KiB further on), reads are
// guarded, and a span that leaves guest memory or passes the capture cap is refused, never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

// A captured guest range: the address the guest used, its length and the offset of its first byte in the batch bytes.
struct CapturedRange {
  uint32_t guest_address = 0;
  uint32_t length = 0;
  uint32_t offset = 0;
  bool operator==(const CapturedRange&) const = default;
};

// The most one capture copies; a guest count or stride asking for more is bad data.
inline constexpr uint32_t kMaxCaptureBytes = 0x4000000;  // 64 MiB
inline constexpr uint32_t kMaxRingStep = 0x100000;       // 1 MiB
// The guest device block as far as the recording reads it (up to the end of its object pointers).
inline constexpr uint32_t kDeviceBlockBytes = 12152 + 288;

enum class CaptureResult { kCaptured, kEmpty, kOutsideGuestMemory, kTooLarge, kUnreadable };
const char* CaptureResultText(CaptureResult result);

// The byte vector and range list of the batch being recorded.
struct CaptureTarget {
  std::vector<uint8_t>& bytes;
  std::vector<CapturedRange>& ranges;
};

// Copies [address, + size) into the batch bytes as a range of the open command (whose ranges start at
// first_range), merged into the command's last range when both are contiguous. On refusal nothing is appended and
// a warning names the span.
CaptureResult AppendCapturedBytes(const ziv::memory::Memory& memory, CaptureTarget target, size_t first_range,
                                  uint32_t address, uint32_t size);

// The host bytes of [address, + size) when all of them can be read plainly: inside guest memory and clear of the
// device area (whose pages the register handlers may protect). Null otherwise; such bytes are read through the
// checked functions here. Any part of the span reads the same bytes through it as through those functions.
const uint8_t* PlainGuestBytes(const ziv::memory::Memory& memory, uint32_t address, uint32_t size);
// AppendCapturedBytes of bytes within a span PlainGuestBytes gave (`source` is the host address of `address`): the
// same range merging and size limits, without checking the read again.
CaptureResult AppendPlainBytes(CaptureTarget target, size_t first_range, uint32_t address, const uint8_t* source,
                               uint32_t size);

// Big-endian words and bytes of one guest object at fixed offsets: taken straight from its host bytes when the
// whole object reads plainly (PlainGuestBytes), else each through the checked reads below. Either way a word reads
// as ReadGuestBe32(address + offset) would; an offset past the object's size is read the checked way.
class GuestBlock {
 public:
  GuestBlock() = default;
  GuestBlock(const ziv::memory::Memory& memory, uint32_t address, uint32_t size);
  bool Be32(uint32_t offset, uint32_t& value) const {
    if (plain_ && uint64_t(offset) + 4 <= size_) {
      uint32_t word;
      std::memcpy(&word, plain_ + offset, 4);
      value = __builtin_bswap32(word);
      return true;
    }
    return CheckedBe32(offset, value);
  }
  bool Byte(uint32_t offset, uint8_t& value) const {
    if (plain_ && offset < size_) {
      value = plain_[offset];
      return true;
    }
    return CheckedByte(offset, value);
  }
  const ziv::memory::Memory* memory() const { return memory_; }
  uint32_t address() const { return address_; }
  const uint8_t* plain() const { return plain_; }  // null when the object does not read plainly
  friend bool operator==(const GuestBlock&, const GuestBlock&) = default;

 private:
  bool CheckedBe32(uint32_t offset, uint32_t& value) const;
  bool CheckedByte(uint32_t offset, uint8_t& value) const;

  const ziv::memory::Memory* memory_ = nullptr;  // null: nothing can be read
  uint32_t address_ = 0;
  uint32_t size_ = 0;
  const uint8_t* plain_ = nullptr;
};

// A span of a block: offset from the block's start and size.
struct BlockSpan {
  uint32_t offset = 0;
  uint32_t size = 0;
};
// Spans of one block made ready to be appended together, worked out once (at compile time for a fixed list): their
// total, whether each is one AppendPlainBytes would take, and the runs of spans back to back in the block (a run is
// one copy and one range). The spans themselves stay the caller's.
class BlockSpanList {
 public:
  static constexpr size_t kMaxRuns = 16;  // a list of more runs is appended span by span
  constexpr explicit BlockSpanList(std::span<const BlockSpan> spans) : spans_(spans) {
    for (const BlockSpan& span : spans) {
      ordinary_ &= span.size != 0 && span.size <= kMaxCaptureBytes;
      total_ += span.size;
      if (run_count_ != 0 && uint64_t(runs_[run_count_ - 1].offset) + runs_[run_count_ - 1].size == span.offset) {
        runs_[run_count_ - 1].size += span.size;
      } else if (run_count_ < kMaxRuns) {
        runs_[run_count_++] = span;
      } else {
        ordinary_ = false;
      }
    }
  }
  constexpr std::span<const BlockSpan> spans() const { return spans_; }
  constexpr std::span<const BlockSpan> runs() const { return {runs_.data(), run_count_}; }
  constexpr uint64_t total() const { return total_; }
  // Every span non-empty and within the cap, and the runs all kept.
  constexpr bool ordinary() const { return ordinary_; }

 private:
  std::span<const BlockSpan> spans_;
  std::array<BlockSpan, kMaxRuns> runs_{};
  size_t run_count_ = 0;
  uint64_t total_ = 0;
  bool ordinary_ = true;
};
// AppendPlainBytes of each span of a plain block in turn (`block` is the host address of `address`, and reads
// plainly as far as the last span), with the byte vector grown once for all of them and each run copied at once:
// the same bytes, ranges, merging and refusals as one call per span.
void AppendPlainSpans(CaptureTarget target, size_t first_range, uint32_t address, const uint8_t* block,
                      const BlockSpanList& spans);

// Adds an object to the batch ranges unless a batch range already covers it.
CaptureResult AppendBatchObject(const ziv::memory::Memory& memory, CaptureTarget target, uint32_t address,
                                uint32_t size);

// Bytes of a vertex declaration object: 52 + 12 per element, at most 64 elements.
constexpr uint32_t VertexDeclarationBytes(uint32_t element_count) {
  return 52 + 12 * (element_count < 64 ? element_count : 64);
}

// A big-endian guest word read by the guest address rule; false when it lies outside guest memory or cannot be
// read.
bool ReadGuestBe32(const ziv::memory::Memory& memory, uint32_t address, uint32_t& value);
bool ReadGuestByte(const ziv::memory::Memory& memory, uint32_t address, uint8_t& value);

// The mirror of the guest's command ring: what to copy for a new write pointer.
struct RingMirror {
  uint32_t position = 0;  // guest address after the last mirrored dword; 0 = none yet
  uint64_t skips = 0;
  struct Step {
    uint32_t from = 0;
    uint32_t bytes = 0;  // 0: nothing to copy
  };
  // `end` is the write pointer + 4. Steps above 1 MiB and pointers behind the position are skipped and counted; the
  // position always follows the guest.
  Step Advance(uint32_t end);
};

}  // namespace aerolith::native
