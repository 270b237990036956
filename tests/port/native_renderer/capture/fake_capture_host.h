// A buffer-capture host for tests: records what a capture appends and answers the Renderer's questions from fields.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "native_renderer/capture/buffer_capture.h"

namespace test_support {

// Reads no guest memory: the calls only record, count or set flags on the object passed in.
class FakeCaptureHost : public aerolith::native::BufferCaptureHost {
 public:
  void AppendCapturedBytes(uint32_t guest_address, uint32_t size) override {
    appended.emplace_back(guest_address, size);
  }
  // Sets the dirty flag when told to but does not clear it, so a flag left from an earlier call
  // survives.
  void CheckBufferContent(aerolith::native::TrackedBuffer& record) override {
    ++content_checks;
    if (content_changed) record.dirty = 1;
  }
  bool WriteWatchOk() const override { return watch_ok; }
  void ArmWriteWatch(aerolith::native::TrackedBuffer& record) override {
    record.watched = 1;
    ++watches;
  }
  // Marks the hash valid without computing one.
  void HashSmallBuffer(aerolith::native::TrackedBuffer& record) override {
    record.hash_valid = 1;
    ++hashes;
  }
  // Copies the configured bounds into the range; by default it starts at vertex 0 and has no known
  // end.
  void ComputeRange(aerolith::native::VertexRange& range) override {
    ++range_computations;
    range.first = computed_first;
    range.end = computed_end;
    range.computed = 1;
  }

  std::vector<std::pair<uint32_t, uint32_t>> appended;
  bool content_changed = false;
  bool watch_ok = true;
  int content_checks = 0, watches = 0, hashes = 0, range_computations = 0;
  uint32_t computed_first = 0, computed_end = aerolith::native::kNoEndVertex;
};

}  // namespace test_support
