// Hand-built batches for the replay decoders: commands with their own PM4 bytes and captured guest ranges, laid out
// in the batch as the recorder lays them out (each command's ranges contiguous in the range list).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "native_renderer/recording/work_command.h"

namespace test_support {

using aerolith::graphics::guest::WorkBatch;
using aerolith::graphics::guest::WorkCmd;
using aerolith::native::CapturedRange;
using aerolith::native::WorkOp;

// A PM4 stream as big-endian bytes.
struct Pm4Stream {
  std::vector<uint8_t> bytes;
  Pm4Stream& Dword(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
    return *this;
  }
  Pm4Stream& Type0(uint32_t reg, const std::vector<uint32_t>& values) {
    Dword(uint32_t(values.size() - 1) << 16 | reg);
    for (uint32_t v : values) Dword(v);
    return *this;
  }
  Pm4Stream& Indirect(uint32_t address, uint32_t dwords) {
    Dword(0xC0000000u | 1u << 16 | 0x3Fu << 8);
    Dword(address);
    Dword(dwords);
    return *this;
  }
};

// Big-endian words.
inline std::vector<uint8_t> BeWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(w >> s));
  }
  return bytes;
}

class BatchBuilder {
 public:
  // Starts a command recorded with its PM4 dependencies; its PM4 goes into the batch bytes.
  WorkCmd& Command(WorkOp op, const Pm4Stream& pm4 = {}) {
    WorkCmd& cmd = batch_->commands.emplace_back();
    cmd.op = op;
    cmd.serial = batch_->commands.size();
    cmd.wide_arg = cmd.serial;
    cmd.capture_pm4 = 1;
    cmd.pm4_ok = 1;
    cmd.pm4_offset = uint32_t(batch_->bytes.size());
    cmd.pm4_size = uint32_t(pm4.bytes.size());
    batch_->bytes.insert(batch_->bytes.end(), pm4.bytes.begin(), pm4.bytes.end());
    cmd.first_range = uint32_t(batch_->command_ranges.size());
    cmd.range_count = 0;
    return cmd;
  }
  // Guest bytes the last command captured.
  void Capture(uint32_t address, const std::vector<uint8_t>& bytes) {
    batch_->command_ranges.push_back({address, uint32_t(bytes.size()), uint32_t(batch_->bytes.size())});
    batch_->bytes.insert(batch_->bytes.end(), bytes.begin(), bytes.end());
    ++batch_->commands.back().range_count;
  }
  // Guest bytes every command of the batch sees.
  void CaptureForBatch(uint32_t address, const std::vector<uint8_t>& bytes) {
    batch_->batch_ranges.push_back({address, uint32_t(bytes.size()), uint32_t(batch_->bytes.size())});
    batch_->bytes.insert(batch_->bytes.end(), bytes.begin(), bytes.end());
  }
  WorkBatch& batch() { return *batch_; }
  std::unique_ptr<WorkBatch> Take() { return std::move(batch_); }

 private:
  std::unique_ptr<WorkBatch> batch_ = std::make_unique<WorkBatch>();
};

}  // namespace test_support
