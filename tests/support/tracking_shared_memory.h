// Guest memory with page tracking whose uploads only mark pages valid: what the texture cache's requests and
// watches run on without a GPU.
#pragma once

#include <memory>
#include <vector>

#include "base/memory.h"
#include "graphics/shared_memory.h"

namespace ziv::test {

class TrackingSharedMemory final : public ziv::graphics::SharedMemory {
 public:
  explicit TrackingSharedMemory(ziv::memory::Memory& memory) : SharedMemory(memory) { SetUpTracking(); }
  ~TrackingSharedMemory() override { TearDownTracking(); }
  bool UploadRanges(const std::vector<UploadRange>& ranges) override {
    for (const UploadRange& range : ranges) {
      MarkRangeValid(range.first << page_size_log2(), range.second << page_size_log2(), false);
    }
    return true;
  }
};

// One per process: guest memory reserves its address space once.
struct TrackingGuest {
  TrackingGuest() : initialized(memory.Initialize()) { shared = std::make_unique<TrackingSharedMemory>(memory); }
  ziv::memory::Memory memory;
  bool initialized;
  std::unique_ptr<TrackingSharedMemory> shared;

  static TrackingGuest& Get() {
    static TrackingGuest* guest = new TrackingGuest();
    return *guest;
  }
};

}  // namespace ziv::test
