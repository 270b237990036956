/*
 * Checks that the 32-bit copies reverse the bytes within each word, for aligned buffers and for
 * pointers at odd offsets.
 */
#include "memory/copy_and_swap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(CopyAndSwap, ReversesEachWordAlignedOrNot) {
  alignas(32) uint8_t source[20] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t aligned[2];
  ziv::memory::copy_and_swap_32_aligned(aligned, source, 2);
  EXPECT_EQ(aligned[0], 0x12345678u);
  EXPECT_EQ(aligned[1], 0x9ABCDEF0u);

  uint8_t unaligned[13] = {};
  // Both pointers sit one byte past an aligned start; three words fill bytes 1 to 12, and byte 0
  // must stay 0.
  ziv::memory::copy_and_swap_32_unaligned(unaligned + 1, source + 1, 3);
  const uint8_t expected[13] = {0, 0x9A, 0x78, 0x56, 0x34, 0x01, 0xF0, 0xDE, 0xBC, 0x05, 0x04, 0x03, 0x02};
  EXPECT_EQ(std::memcmp(unaligned, expected, 13), 0);
}

}  // namespace
