// Copies of 32-bit words that reverse the byte order of each word on the way (guest data is big-endian).
#pragma once

#include <cstddef>

namespace ziv::memory {

// Both pointers 4-byte aligned (the fast path); count is in words. Source and destination may be the same.
void copy_and_swap_32_aligned(void* destination, const void* source, size_t count);
// Any alignment.
void copy_and_swap_32_unaligned(void* destination, const void* source, size_t count);
// Swaps the bytes of each 16-bit word; count is in 16-bit words, any alignment.
void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count);
// Swaps the two 16-bit halves of each 32-bit word (the guest's 16-in-32 order); count is in 32-bit words.
void copy_and_swap_16_in_32_unaligned(void* destination, const void* source, size_t count);

}  // namespace ziv::memory
