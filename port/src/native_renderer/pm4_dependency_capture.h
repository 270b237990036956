// The guest memory a command's PM4 packets refer to (indirect buffers, sources of ALU-constant loads), copied into
// its batch at record time so that the command can be decoded later from the batch alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "native_renderer/work_command.h"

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

// What the capture needs of a PM4 walk: the packets walked with every memory read going through the reader (indirect
// buffers walked over the bytes the reader returned), and counts of the reads that failed.
class Pm4Walk {
 public:
  virtual ~Pm4Walk() = default;
  virtual void ExecutePackets(const uint8_t* bytes, uint32_t size, const Pm4Reader& reader) = 0;
  virtual uint64_t alu_read_failures() const = 0;
  virtual uint64_t indirect_read_failures() const = 0;
};

// Interim walk until the register mirror is built: follows only the packets that read memory (ALU-constant loads,
// indirect buffers up to three levels deep) and the predication masks that decide whether they act; registers are
// not kept.
class Pm4DependencyWalk final : public Pm4Walk {
 public:
  void ExecutePackets(const uint8_t* bytes, uint32_t size, const Pm4Reader& reader) override {
    Walk(bytes, size, 0, reader);
  }
  uint64_t alu_read_failures() const override { return alu_read_failures_; }
  uint64_t indirect_read_failures() const override { return indirect_read_failures_; }
  uint64_t indirect_packets() const { return indirect_packets_; }

 private:
  void Walk(const uint8_t* bytes, uint32_t size, uint32_t depth, const Pm4Reader& reader);
  uint64_t bin_mask_ = ~0ull;
  uint64_t bin_select_ = ~0ull;
  uint64_t alu_read_failures_ = 0;
  uint64_t indirect_read_failures_ = 0;
  uint64_t indirect_packets_ = 0;
};

// Walks the command's PM4 bytes (pm4_offset, pm4_size in the batch bytes) with `walk` (a temporary one when null)
// and appends every range the walk read as a command range, in walk order. False with the reason, and the batch as
// it was, when the primary bytes lie outside the batch, a referenced range was not readable or the bytes would pass
// 4 GiB.
bool CapturePm4Dependencies(WorkBatch& batch, const WorkCmd& cmd, const Pm4Reader& reader, std::string& error,
                            Pm4Walk* walk, Pm4CaptureProbe* probe);

}  // namespace aerolith::graphics::guest
