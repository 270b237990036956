/*
 * Copies memory that may be unmapped into pooled buffers, by having the kernel do the read. Copy
 * hands out a span into the next buffer, valid until Reset makes the buffers available again.
 */
#include "native_renderer/byte_snapshot_pool.h"

#include <sys/uio.h>
#include <unistd.h>

namespace aerolith::native {

bool GuardedCopy(const void* source, size_t length, uint8_t* destination) {
  size_t done = 0;
  while (done < length) {
    iovec local{destination + done, length - done};
    iovec remote{const_cast<uint8_t*>(static_cast<const uint8_t*>(source)) + done, length - done};
    // An unreadable address makes this call fail where a memcpy would raise a signal; a short
    // count is continued from `done`.
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::span<const uint8_t> ByteSnapshotPool::Copy(const void* source, size_t length) {
  if (!source || length == 0 || length > kMaxLength) return {};
  if (use_index_ == buffers_.size()) buffers_.emplace_back();
  std::vector<uint8_t>& buffer = buffers_[use_index_];
  buffer.resize(length);
  if (!GuardedCopy(source, length, buffer.data())) return {};
  // Advanced only on success, so a failed copy's buffer is used by the next call.
  ++use_index_;
  return {buffer.data(), length};
}

void ByteSnapshotPool::Reset() {
  // Limits what one heavy round keeps: at most 32 buffers, none above 64 KiB.
  if (buffers_.size() > 32) buffers_.resize(32);
  for (auto& buffer : buffers_) {
    if (buffer.capacity() > 0x10000) std::vector<uint8_t>().swap(buffer);
  }
  if (scratch_.capacity() > 0x10000) std::vector<uint8_t>().swap(scratch_);
  use_index_ = 0;
}

}  // namespace aerolith::native
