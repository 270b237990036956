/*
 * Reorders bytes or halfwords while copying, one element at a time; each element is read whole
 * before it is written, so converting a buffer in place works.
 */
#include "memory/copy_and_swap.h"

#include <cstdint>
#include <cstring>

namespace ziv::memory {

void copy_and_swap_32_aligned(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint32_t*>(destination);
  const auto* s = static_cast<const uint32_t*>(source);
  // With a destination a few words ahead in the same buffer, later reads would pick up words
  // already swapped.
  for (size_t i = 0; i < count; ++i) d[i] = __builtin_bswap32(s[i]);
}

void copy_and_swap_32_unaligned(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word;
    // Going through a local word permits any address, where a uint32_t access needs a 4-byte
    // boundary.
    std::memcpy(&word, s + i * 4, 4);
    word = __builtin_bswap32(word);
    std::memcpy(d + i * 4, &word, 4);
  }
}

void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    uint16_t word;
    std::memcpy(&word, s + i * 2, 2);
    word = __builtin_bswap16(word);
    std::memcpy(d + i * 2, &word, 2);
  }
}

void copy_and_swap_16_in_32_unaligned(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, s + i * 4, 4);
    // Bytes 11 22 33 44 become 33 44 11 22: the halves trade places and keep their inner order.
    word = (word >> 16) | (word << 16);
    std::memcpy(d + i * 4, &word, 4);
  }
}

}  // namespace ziv::memory
