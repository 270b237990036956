// Recycled buffers of draw packets. The replay decodes a batch's draws into one such buffer (an arena) per decode
// shard; the buffer's deleter hands it back when the last packet that shares it is released, so buffers keep their
// capacity from frame to frame. The pool lives as long as any of its buffers (the deleters hold it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "graphics/guest_draw_data.h"

namespace aerolith::graphics::guest {

using DrawPacketBuffer = std::vector<DrawPacket>;

class DrawPacketPool : public std::enable_shared_from_this<DrawPacketPool> {
 public:
  static constexpr uint64_t kIdleByteLimit = 0x8000000;  // 128 MiB of idle capacity
  static constexpr uint64_t kIdleBufferLimit = 128;

  static std::shared_ptr<DrawPacketPool> Create(uint64_t idle_byte_limit = kIdleByteLimit,
                                                uint64_t idle_buffer_limit = kIdleBufferLimit);

  // An empty buffer whose capacity is at least `count` when an idle one fits (the smallest such, the oldest among
  // equals); otherwise a new empty buffer. Throws std::bad_weak_ptr once the pool is being destroyed.
  std::shared_ptr<DrawPacketBuffer> Acquire(size_t count);

  size_t idle_buffers() const;
  uint64_t idle_bytes() const;

 private:
  DrawPacketPool(uint64_t idle_byte_limit, uint64_t idle_buffer_limit)
      : idle_byte_limit_(idle_byte_limit), idle_buffer_limit_(idle_buffer_limit) {}
  void Return(std::unique_ptr<DrawPacketBuffer> buffer);
  static uint64_t Bytes(const DrawPacketBuffer& buffer) { return uint64_t(buffer.capacity()) * sizeof(DrawPacket); }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DrawPacketBuffer>> free_;
  const uint64_t idle_byte_limit_;
  const uint64_t idle_buffer_limit_;
  uint64_t idle_bytes_ = 0;
};

// A buffer of exactly `count` default packets: from the pool, to which it goes back, when one is given; otherwise a
// new buffer freed with its last owner.
std::shared_ptr<DrawPacketBuffer> AcquireDrawPacketBuffer(size_t count, std::shared_ptr<DrawPacketPool> pool);

}  // namespace aerolith::graphics::guest
