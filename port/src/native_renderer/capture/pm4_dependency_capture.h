// The guest memory a command's PM4 packets refer to (indirect buffers, sources of ALU-constant loads), copied into
// its batch at record time so that the command can be decoded later from the batch alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/recording/work_command.h"

namespace aerolith::graphics::guest {

// Counters of one capture, only added to (nanoseconds from the steady clock).
struct Pm4CaptureProbe {
  uint64_t locate_ns = 0;
  uint64_t read_ns = 0;
  uint64_t copy_ns = 0;
  uint64_t ranges = 0;
  uint64_t bytes = 0;
};

// Guest bytes by guest address; fewer bytes than asked means they are not readable.
using Pm4Reader = std::function<std::span<const uint8_t>(uint32_t guest_address, uint32_t length)>;

// Walks the command's PM4 bytes (pm4_offset, pm4_size in the batch bytes) on `mirror` (a temporary one when null),
// which keeps the registers and copy events the packets wrote also on failure, and appends every range the walk read
// as a command range, in walk order. False with the reason, and the batch as it was, when the primary bytes lie
// outside the batch, a referenced range was not readable or the bytes would pass 4 GiB.
bool CapturePm4Dependencies(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                            native::Pm4Mirror* mirror, Pm4CaptureProbe* probe);

// The most the batch bytes may hold with the dependencies: offsets into them are 32-bit.
inline constexpr uint64_t kPm4ArenaLimit = 0xFFFFFFFF;
// CapturePm4Dependencies with the arena limit given (a batch near 4 GiB cannot be made in a test).
bool CapturePm4DependenciesWithin(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                                  native::Pm4Mirror* mirror, Pm4CaptureProbe* probe, uint64_t arena_limit);

}  // namespace aerolith::graphics::guest
