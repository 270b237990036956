/*
 * Lends out packet buffers and keeps returned ones idle within a byte limit and a count limit.
 * Acquire takes the best fitting idle buffer, and the deleter of the pointer it hands out leads
 * back to Return, which empties the buffer and evicts the oldest idle ones to make room. The idle
 * list and its byte total change together under the mutex.
 */
#include "native_renderer/replay/draw_packet_pool.h"

#include <algorithm>

namespace aerolith::graphics::guest {

std::shared_ptr<DrawPacketPool> DrawPacketPool::Create(uint64_t idle_byte_limit, uint64_t idle_buffer_limit) {
  std::shared_ptr<DrawPacketPool> pool(new DrawPacketPool(idle_byte_limit, idle_buffer_limit));
  pool->free_.reserve(128);
  return pool;
}

std::shared_ptr<DrawPacketBuffer> DrawPacketPool::Acquire(size_t count) {
  std::shared_ptr<DrawPacketPool> self = shared_from_this();
  std::unique_ptr<DrawPacketBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // The strict comparison keeps the first of equal capacities, which is the oldest because
      // Return appends.
      if ((*it)->capacity() >= count && (best == free_.end() || (*it)->capacity() < (*best)->capacity())) best = it;
    }
    if (best != free_.end()) {
      idle_bytes_ -= Bytes(**best);
      buffer = std::move(*best);
      free_.erase(best);
    }
  }
  if (!buffer) buffer = std::make_unique<DrawPacketBuffer>();
  return std::shared_ptr<DrawPacketBuffer>(buffer.release(), [self = std::move(self)](DrawPacketBuffer* returned) {
    self->Return(std::unique_ptr<DrawPacketBuffer>(returned));
  });
}

void DrawPacketPool::Return(std::unique_ptr<DrawPacketBuffer> buffer) {
  buffer->clear();  // outside the lock: the packets release what they share
  const uint64_t bytes = Bytes(*buffer);
  if (idle_buffer_limit_ == 0 || bytes > idle_byte_limit_) return;
  std::lock_guard lock(mutex_);
  // The loop ends because the buffer alone fits the limit. The subtraction cannot wrap, as
  // idle_bytes_ stays within the limit: with 100 allowed, 80 idle and 30 coming, 20 < 30 evicts.
  while (!free_.empty() && (free_.size() >= idle_buffer_limit_ || idle_byte_limit_ - idle_bytes_ < bytes)) {
    idle_bytes_ -= Bytes(*free_.front());
    free_.erase(free_.begin());
  }
  idle_bytes_ += bytes;
  free_.push_back(std::move(buffer));
}

size_t DrawPacketPool::idle_buffers() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

uint64_t DrawPacketPool::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

std::shared_ptr<DrawPacketBuffer> AcquireDrawPacketBuffer(size_t count, std::shared_ptr<DrawPacketPool> pool) {
  std::shared_ptr<DrawPacketBuffer> buffer = pool ? pool->Acquire(count) : std::make_shared<DrawPacketBuffer>();
  buffer->reserve(count);
  buffer->resize(count);
  return buffer;
}

}  // namespace aerolith::graphics::guest
