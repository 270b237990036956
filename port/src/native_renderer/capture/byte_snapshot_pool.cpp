/*
 * Copies memory into pooled vectors, handed out in order until Reset starts again from the first.
 */
#include "native_renderer/capture/byte_snapshot_pool.h"

#include "base/fault_free_read.h"

namespace aerolith::native {

std::span<const uint8_t> ByteSnapshotPool::Copy(const void* source, size_t length) {
  if (!source || length == 0 || length > kMaxLength) return {};
  // Growing the outer vector moves the inner ones but not their storage, so spans handed out
  // earlier stay valid.
  if (use_index_ == buffers_.size()) buffers_.emplace_back();
  std::vector<uint8_t>& buffer = buffers_[use_index_];
  buffer.resize(length);
  if (!ziv::ReadWithoutFault(buffer.data(), source, length)) return {};
  ++use_index_;
  return {buffer.data(), length};
}

void ByteSnapshotPool::Reset() {
  if (buffers_.size() > 32) buffers_.resize(32);
  for (auto& buffer : buffers_) {
    if (buffer.capacity() > 0x10000) std::vector<uint8_t>().swap(buffer);
  }
  if (scratch_.capacity() > 0x10000) std::vector<uint8_t>().swap(scratch_);
  use_index_ = 0;
}

}  // namespace aerolith::native
