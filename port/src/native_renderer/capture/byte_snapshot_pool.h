// Reusable buffers that copy guest bytes without ever faulting: an unreadable source gives an empty span instead
// of an access violation (the copy is the runtime's fault-free read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace aerolith::native {

class ByteSnapshotPool {
 public:
  static constexpr size_t kMaxLength = 0x20000000;
  // A copy of [source, source + length): empty when source is null, the length is not 1 .. 0x20000000, or a byte
  // could not be read. The span stays valid until its buffer is handed out again after a Reset.
  std::span<const uint8_t> Copy(const void* source, size_t length);
  // Keeps at most 32 buffers, releases the storage of those above 64 KiB and starts handing out from the first.
  void Reset();
  uint64_t use_index() const { return use_index_; }
  size_t buffer_count() const { return buffers_.size(); }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<uint8_t> scratch_;
  uint64_t use_index_ = 0;
};

}  // namespace aerolith::native
