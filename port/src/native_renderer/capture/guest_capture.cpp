#include "native_renderer/capture/guest_capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/fault_free_read.h"
#include "base/logging.h"
#include "base/memory.h"
#include "base/mmio_handler.h"

namespace aerolith::native {

namespace {

// Guest memory is readable everywhere except the device area, whose pages the register handlers may protect: only
// a span touching it pays for the guarded read (a system call).
bool TouchesDevices(uint32_t address, uint32_t size) {
  return uint64_t(address) + size > ziv::MMIOHandler::kDeviceBase && address < ziv::MMIOHandler::kDeviceEnd;
}

// Copies a guest span to out: plain where guest memory is always readable, guarded where it may not be.
CaptureResult CopyGuest(const ziv::memory::Memory& memory, uint8_t* out, uint32_t address, uint32_t size) {
  if (size == 0) return CaptureResult::kEmpty;
  if (size > kMaxCaptureBytes) return CaptureResult::kTooLarge;
  const std::span<const uint8_t> span = memory.GuestSpan(address, size);
  if (span.size() != size) return CaptureResult::kOutsideGuestMemory;
  if (!TouchesDevices(address, size)) {
    std::memcpy(out, span.data(), size);
  } else if (!ziv::ReadWithoutFault(out, span.data(), size)) {
    return CaptureResult::kUnreadable;
  }
  return CaptureResult::kCaptured;
}

// The same, appended to the bytes; the bytes are unchanged on failure. A plain span is appended straight from guest
// memory (a resize first would zero the bytes only to overwrite them).
CaptureResult CopyGuestSpan(const ziv::memory::Memory& memory, std::vector<uint8_t>& bytes, uint32_t address,
                            uint32_t size) {
  if (size == 0) return CaptureResult::kEmpty;
  if (size > kMaxCaptureBytes || bytes.size() + size > UINT32_MAX) return CaptureResult::kTooLarge;
  const std::span<const uint8_t> span = memory.GuestSpan(address, size);
  if (span.size() != size) return CaptureResult::kOutsideGuestMemory;
  if (!TouchesDevices(address, size)) {
    bytes.insert(bytes.end(), span.begin(), span.end());
    return CaptureResult::kCaptured;
  }
  const size_t n = bytes.size();
  bytes.resize(n + size);
  if (!ziv::ReadWithoutFault(bytes.data() + n, span.data(), size)) {
    bytes.resize(n);
    return CaptureResult::kUnreadable;
  }
  return CaptureResult::kCaptured;
}

void LogRefusal(uint32_t address, uint32_t size, CaptureResult result) {
  // Bad guest data may repeat every draw: the first lines say enough.
  static std::atomic<uint32_t> logged{0};
  if (logged.fetch_add(1, std::memory_order_relaxed) < 32) {
    ZIV_WARN(ziv::log::core(), "native: capture of guest {:08X}+{} refused: {}", address, size,
             CaptureResultText(result));
  }
}

}  // namespace

const char* CaptureResultText(CaptureResult result) {
  switch (result) {
    case CaptureResult::kCaptured: return "captured";
    case CaptureResult::kEmpty: return "empty";
    case CaptureResult::kOutsideGuestMemory: return "outside guest memory";
    case CaptureResult::kTooLarge: return "too large";
    case CaptureResult::kUnreadable: return "unreadable";
  }
  return "?";
}

namespace {

// The range of bytes just appended at offset n, merged into the open command's last range when both are contiguous.
void AddCommandRange(CaptureTarget target, size_t first_range, uint32_t address, uint32_t size, size_t n) {
  if (target.ranges.size() > first_range) {
    CapturedRange& last = target.ranges.back();
    if (uint64_t(last.guest_address) + last.length == address && uint64_t(last.offset) + last.length == n) {
      last.length += size;
      return;
    }
  }
  target.ranges.push_back({address, size, static_cast<uint32_t>(n)});
}

}  // namespace

CaptureResult AppendCapturedBytes(const ziv::memory::Memory& memory, CaptureTarget target, size_t first_range,
                                  uint32_t address, uint32_t size) {
  const size_t n = target.bytes.size();
  const CaptureResult result = CopyGuestSpan(memory, target.bytes, address, size);
  if (result != CaptureResult::kCaptured) {
    if (result != CaptureResult::kEmpty) LogRefusal(address, size, result);
    return result;
  }
  AddCommandRange(target, first_range, address, size, n);
  return result;
}

const uint8_t* PlainGuestBytes(const ziv::memory::Memory& memory, uint32_t address, uint32_t size) {
  if (size == 0 || size > kMaxCaptureBytes || TouchesDevices(address, size)) return nullptr;
  const std::span<const uint8_t> span = memory.GuestSpan(address, size);
  return span.size() == size ? span.data() : nullptr;
}

CaptureResult AppendPlainBytes(CaptureTarget target, size_t first_range, uint32_t address, const uint8_t* source,
                               uint32_t size) {
  if (size == 0) return CaptureResult::kEmpty;
  if (size > kMaxCaptureBytes || target.bytes.size() + size > UINT32_MAX) {
    LogRefusal(address, size, CaptureResult::kTooLarge);
    return CaptureResult::kTooLarge;
  }
  const size_t n = target.bytes.size();
  target.bytes.insert(target.bytes.end(), source, source + size);
  AddCommandRange(target, first_range, address, size, n);
  return CaptureResult::kCaptured;
}

void AppendPlainSpans(CaptureTarget target, size_t first_range, uint32_t address, const uint8_t* block,
                      const BlockSpanList& spans) {
  const std::span<const BlockSpan> runs = spans.runs();
  if (!spans.ordinary() || target.bytes.size() + spans.total() > UINT32_MAX) {
    for (const BlockSpan& span : spans.spans()) {
      AppendPlainBytes(target, first_range, address + span.offset, block + span.offset, span.size);
    }
    return;
  }
  if (runs.empty()) return;
  // One growth for all spans (still geometric), then one copy per run: the bytes are written once (a resize would
  // zero them first, only for the copies to overwrite them).
  std::vector<uint8_t>& bytes = target.bytes;
  std::vector<CapturedRange>& ranges = target.ranges;
  const size_t n = bytes.size();
  if (bytes.capacity() - n < spans.total()) {
    bytes.reserve(std::max<size_t>(n + spans.total(), 2 * bytes.capacity()));
  }
  // Only the first run can continue a range the command captured before (one ending where the bytes end): a later
  // run starts away from where the run before it ends, in the block and so in guest memory.
  size_t i = 0;
  if (ranges.size() > first_range) {
    CapturedRange& last = ranges.back();
    if (uint64_t(last.guest_address) + last.length == uint32_t(address + runs[0].offset) &&
        uint64_t(last.offset) + last.length == n) {
      bytes.insert(bytes.end(), block + runs[0].offset, block + runs[0].offset + runs[0].size);
      last.length += runs[0].size;
      i = 1;
    }
  }
  for (; i < runs.size(); ++i) {
    const BlockSpan& run = runs[i];
    ranges.push_back({address + run.offset, run.size, uint32_t(bytes.size())});
    bytes.insert(bytes.end(), block + run.offset, block + run.offset + run.size);
  }
}

CaptureResult AppendBatchObject(const ziv::memory::Memory& memory, CaptureTarget target, uint32_t address,
                                uint32_t size) {
  if (address == 0) return CaptureResult::kEmpty;
  for (const CapturedRange& range : target.ranges) {
    if (range.guest_address <= address && uint64_t(range.guest_address) + range.length >= uint64_t(address) + size) {
      return CaptureResult::kCaptured;
    }
  }
  const size_t n = target.bytes.size();
  const CaptureResult result = CopyGuestSpan(memory, target.bytes, address, size);
  if (result == CaptureResult::kCaptured) {
    target.ranges.push_back({address, size, static_cast<uint32_t>(n)});
  } else if (result != CaptureResult::kEmpty) {
    LogRefusal(address, size, result);
  }
  return result;
}

bool ReadGuestBe32(const ziv::memory::Memory& memory, uint32_t address, uint32_t& value) {
  uint32_t word;
  if (CopyGuest(memory, reinterpret_cast<uint8_t*>(&word), address, 4) != CaptureResult::kCaptured) return false;
  value = __builtin_bswap32(word);
  return true;
}

bool ReadGuestByte(const ziv::memory::Memory& memory, uint32_t address, uint8_t& value) {
  return CopyGuest(memory, &value, address, 1) == CaptureResult::kCaptured;
}

GuestBlock::GuestBlock(const ziv::memory::Memory& memory, uint32_t address, uint32_t size)
    : memory_(&memory), address_(address), size_(size), plain_(PlainGuestBytes(memory, address, size)) {}

bool GuestBlock::CheckedBe32(uint32_t offset, uint32_t& value) const {
  return memory_ != nullptr && ReadGuestBe32(*memory_, address_ + offset, value);
}

bool GuestBlock::CheckedByte(uint32_t offset, uint8_t& value) const {
  return memory_ != nullptr && ReadGuestByte(*memory_, address_ + offset, value);
}

RingMirror::Step RingMirror::Advance(uint32_t end) {
  Step step;
  const uint32_t pos = position;
  if (pos != 0 && pos <= end) {
    const uint32_t n = end - pos;
    if (n > kMaxRingStep) {
      ++skips;
    } else {
      step = {pos, n};
    }
  } else if (pos != 0) {
    ++skips;  // the ring wrapped or was reset
  }
  position = end;
  return step;
}

}  // namespace aerolith::native
