/*
 * Copies spans of guest memory into a growing byte buffer and records where each piece came from
 * and where it lies. Both append functions share one guarded copy that either adds the whole span
 * or leaves the buffer unchanged. One joins neighbouring spans into a single range; the other
 * reuses a range that already covers the object. Refusals other than empty requests are logged, up
 * to a limit. The ring mirror is separate: it works out which stretch of a ring was written since
 * its last step.
 */
#include "native_renderer/guest_capture.h"

#include <atomic>

#include "base/fault_free_read.h"
#include "base/logging.h"
#include "base/memory.h"

namespace aerolith::native {

namespace {

// Guarded copy of a guest span to the end of the bytes; the bytes are unchanged on failure.
CaptureResult CopyGuestSpan(const ziv::memory::Memory& memory, std::vector<uint8_t>& bytes, uint32_t address,
                            uint32_t size) {
  if (size == 0) return CaptureResult::kEmpty;
  // The size limit comes before the buffer grows, so a corrupt guest size cannot cause a huge
  // allocation.
  if (size > kMaxCaptureBytes) return CaptureResult::kTooLarge;
  const std::span<const uint8_t> span = memory.GuestSpan(address, size);
  if (span.size() != size) return CaptureResult::kOutsideGuestMemory;
  if (bytes.size() + size > UINT32_MAX) return CaptureResult::kTooLarge;  // range offsets are 32-bit
  const size_t n = bytes.size();
  bytes.resize(n + size);
  if (!ziv::ReadWithoutFault(bytes.data() + n, span.data(), size)) {
    // Takes back the room made for the copy; a fault partway through may have filled some of it.
    bytes.resize(n);
    return CaptureResult::kUnreadable;
  }
  return CaptureResult::kCaptured;
}

void LogRefusal(uint32_t address, uint32_t size, CaptureResult result) {
  // Bad guest data may repeat every draw: the first lines say enough.
  static std::atomic<uint32_t> logged{0};
  // The 32 lines are shared by all addresses and threads for the whole run.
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

CaptureResult AppendCapturedBytes(const ziv::memory::Memory& memory, CaptureTarget target, size_t range_first,
                                  uint32_t address, uint32_t size) {
  const size_t n = target.bytes.size();
  const CaptureResult result = CopyGuestSpan(memory, target.bytes, address, size);
  if (result != CaptureResult::kCaptured) {
    if (result != CaptureResult::kEmpty) LogRefusal(address, size, result);
    return result;
  }
  // Ranges before range_first belong to earlier work and are not extended.
  if (target.ranges.size() > range_first) {
    CapturedRange& last = target.ranges.back();
    // Both the guest addresses and the stored bytes must be adjacent. A range 0x1000+0x100 at
    // offset 0 grows to 0x180 when 0x1100+0x80 arrives at offset 0x100. The 64-bit sums keep a
    // range ending at 4 GiB from matching address 0.
    if (uint64_t(last.address) + last.size == address && uint64_t(last.offset) + last.size == n) {
      last.size += size;
      return result;
    }
  }
  target.ranges.push_back({address, size, static_cast<uint32_t>(n)});
  return result;
}

CaptureResult AppendBatchObject(const ziv::memory::Memory& memory, CaptureTarget target, uint32_t address,
                                uint32_t size) {
  if (address == 0) return CaptureResult::kEmpty;
  for (const CapturedRange& range : target.ranges) {
    // Full cover is required. With 0x2000+0x100 held, 0x2040+0x20 is reused with the bytes copied
    // earlier, while 0x20F0+0x20 runs past the end and gets its own, overlapping range.
    if (range.address <= address && uint64_t(range.address) + range.size >= uint64_t(address) + size) {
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

RingMirror::Step RingMirror::Advance(uint32_t end) {
  Step step;
  const uint32_t pos = position;
  // Position 0 means no earlier step, so the first call just sets the start. Going from 0x1000 to
  // 0x1400 then yields 0x400 bytes at 0x1000, if the step limit allows it.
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
  // Moves on after a skip as well, so the next step resumes from here and the skipped stretch is
  // not returned later.
  position = end;
  return step;
}

}  // namespace aerolith::native
