// The word rotates' reduced forms (a 32-bit rotate or shift where the mask does not wrap) against the definition:
// the low word doubled into both halves, rotated as 64 bits, under the 64-bit mask.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace {

uint64_t Rotated(uint64_t s, unsigned sh) {
  const uint64_t w = uint32_t(s);
  return std::rotl(w | w << 32, int(sh));
}

// Every field triple, with words whose halves differ and whose set bits reach both ends of the word.
TEST(WordRotateRules, EveryFieldGivesTheDoubledWordDefinition) {
  const uint64_t kWords[] = {0xFFFFFFFF80000001ull, 0x0123456789ABCDEFull, 0x00000000FFFFFFFFull, 0xDEADBEEF00000000ull,
                             0x5555AAAA3C3CC3C3ull};
  const uint64_t kTarget = 0xA5A5A5A5F0F00F0Full;
  for (unsigned sh = 0; sh < 32; ++sh) {
    for (unsigned mb = 0; mb < 32; ++mb) {
      for (unsigned me = 0; me < 32; ++me) {
        const uint64_t m = ppc_mask(mb + 32, me + 32);
        for (uint64_t s : kWords) {
          SCOPED_TRACE(testing::Message() << "sh " << sh << " mb " << mb << " me " << me << " s " << std::hex << s);
          ASSERT_EQ(ppc_rlwinm(s, sh, mb, me), Rotated(s, sh) & m);
          // rlwnm reads five bits of rB: bits above them play no part.
          ASSERT_EQ(ppc_rlwnm(s, 0xFFFFFFE0ull | sh, mb, me), Rotated(s, sh) & m);
          ASSERT_EQ(ppc_rlwimi(kTarget, s, sh, mb, me), (Rotated(s, sh) & m) | (kTarget & ~m));
        }
      }
    }
  }
}

}  // namespace
