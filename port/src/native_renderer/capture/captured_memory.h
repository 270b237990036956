// The guest bytes one recorded command may read on replay, as a private copy that outlives its batch: the batch's
// object ranges first, then the command's own, so a newest-first lookup prefers what the command itself captured.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "native_renderer/recording/work_command.h"

namespace aerolith::graphics::guest {

class CapturedMemory {
 public:
  struct Snapshot {
    std::vector<uint8_t> bytes;
    std::vector<CapturedRange> ranges;
  };

  // The captured bytes of [address, address + length): the newest range that holds them all. Throws
  // std::out_of_range "Guest bytes absent from captured command" when none does (a length of 0 is empty, no
  // error).
  std::span<const uint8_t> Read(uint32_t address, uint32_t length) const;

  std::span<const uint8_t> bytes() const;
  std::span<const CapturedRange> ranges() const;

 private:
  friend bool SnapshotCommandMemory(const WorkBatch&, const WorkCmd&, CapturedMemory&, std::string&);
  std::shared_ptr<const Snapshot> snapshot_;
};

// Whether every range `cmd` may read lies in `batch`: false with the error text of SnapshotCommandMemory.
bool CheckCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, std::string& error);
// Copies what `cmd` may read of `batch` into `out`. False with "Command capture range exceeds batch" when the
// command's ranges are not all in the batch's list, or "Captured memory range exceeds address or byte bounds" when a
// range leaves the 32-bit address space or the batch bytes; `out` is unchanged then.
bool SnapshotCommandMemory(const WorkBatch& batch, const WorkCmd& cmd, CapturedMemory& out, std::string& error);

}  // namespace aerolith::graphics::guest
