// A reader over a ring of guest bytes: a buffer, its capacity, a read offset and a write offset. A primary ring
// wraps to offset 0 at the capacity; a linear ring (an indirect buffer) holds exactly its capacity of bytes and
// ends there, so a full buffer is not mistaken for an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ziv::memory {

class RingBuffer {
 public:
  struct ReadRange {
    const uint8_t* first = nullptr;
    size_t first_length = 0;
    const uint8_t* second = nullptr;
    size_t second_length = 0;
  };

  // A wrapping ring; both offsets are taken modulo the capacity (a capacity of 0 holds nothing).
  RingBuffer(const uint8_t* buffer, size_t capacity, size_t read_offset, size_t write_offset)
      : buffer_(buffer),
        capacity_(capacity),
        read_offset_(capacity ? read_offset % capacity : 0),
        write_offset_(capacity ? write_offset % capacity : 0),
        wraps_(true) {}
  // The whole buffer, read once from its start.
  static RingBuffer Linear(const uint8_t* buffer, size_t capacity) {
    RingBuffer ring(buffer, capacity, 0, 0);
    ring.write_offset_ = capacity;
    ring.wraps_ = false;
    return ring;
  }

  const uint8_t* buffer() const { return buffer_; }
  size_t capacity() const { return capacity_; }
  size_t read_offset() const { return read_offset_; }
  size_t write_offset() const { return write_offset_; }
  bool empty() const { return read_count() == 0; }

  size_t read_count() const {
    if (write_offset_ >= read_offset_) return write_offset_ - read_offset_;
    return write_offset_ + capacity_ - read_offset_;
  }

  // Moves the read offset by at most the bytes available.
  void AdvanceRead(size_t count) {
    const size_t available = read_count();
    if (count > available) count = available;
    read_offset_ += count;
    if (wraps_ && read_offset_ >= capacity_) read_offset_ -= capacity_;
  }

  // Up to two spans covering count bytes (clamped to what is available): to the end of the buffer, then from its
  // start. EndRead moves the read offset past them.
  ReadRange BeginRead(size_t count) const {
    const size_t available = read_count();
    if (count > available) count = available;
    ReadRange range;
    if (!count) return range;
    range.first = buffer_ + read_offset_;
    const size_t to_end = capacity_ - read_offset_;
    if (count <= to_end) {
      range.first_length = count;
    } else {
      range.first_length = to_end;
      range.second = buffer_;
      range.second_length = count - to_end;
    }
    return range;
  }
  void EndRead(const ReadRange& range) { AdvanceRead(range.first_length + range.second_length); }

  // The next big-endian word; 0 (and no move) when fewer than 4 bytes are left.
  uint32_t ReadAndSwap32() {
    if (read_count() < 4) return 0;
    uint32_t value;
    if (capacity_ - read_offset_ >= 4) {
      std::memcpy(&value, buffer_ + read_offset_, 4);
    } else {
      uint8_t bytes[4];
      for (size_t i = 0; i < 4; ++i) bytes[i] = buffer_[(read_offset_ + i) % capacity_];
      std::memcpy(&value, bytes, 4);
    }
    AdvanceRead(4);
    return __builtin_bswap32(value);
  }

 private:
  const uint8_t* buffer_;
  size_t capacity_;
  size_t read_offset_;
  size_t write_offset_;
  bool wraps_;
};

}  // namespace ziv::memory
