/*
 * Lists where two guest states differ, putting q's value before o's in each entry. On the 32-bit
 * target only the low words of the registers count, and the upper halves are cut off before the
 * comparison. Registers 1 and 31 are left out on both targets.
 */
#include "compare.h"

namespace oracle {

std::vector<Difference> Compare(Target target, const GuestState& q, const GuestState& o) {
  std::vector<Difference> out;
  const bool wide = target == Target::kPpc64;
  auto check = [&](Field field, std::string what, uint64_t a, uint64_t b) {
    if (a != b) out.push_back({field, std::move(what), a, b});
  };
  for (unsigned n = 0; n < 32; ++n) {
    if (n == 1 || n == 31) continue;
    check(kGprLow, "r" + std::to_string(n), uint32_t(q.gpr[n]), uint32_t(o.gpr[n]));
    if (wide) check(kGprHigh, "r" + std::to_string(n) + " upper word", q.gpr[n] >> 32, o.gpr[n] >> 32);
  }
  check(kCr0, "cr0", q.cr >> 28, o.cr >> 28);
  check(kCrOther, "cr1-cr7", q.cr & 0x0FFFFFFF, o.cr & 0x0FFFFFFF);
  check(kSo, "xer.so", (q.xer & kXerSo) != 0, (o.xer & kXerSo) != 0);
  // On the 64-bit target q's carry is read from the CA32 bit, but o's comes from CA on both.
  check(kCa, wide ? "xer.ca32" : "xer.ca", (q.xer & (wide ? kXerCa32 : kXerCa)) != 0, (o.xer & kXerCa) != 0);
  check(kCtr, "ctr", wide ? q.ctr : uint32_t(q.ctr), wide ? o.ctr : uint32_t(o.ctr));
  check(kLr, "lr", wide ? q.lr : uint32_t(q.lr), wide ? o.lr : uint32_t(o.lr));
  check(kTaken, "taken", q.taken, o.taken);
  check(kTraps, "traps", q.traps, o.traps);
  // Stops at the first unequal element, so memory adds at most one entry.
  for (size_t i = 0; i < kMemSize; ++i) {
    if (q.mem[i] != o.mem[i]) {
      out.push_back({kMemory, "memory at " + std::to_string(i), q.mem[i], o.mem[i]});
      break;
    }
  }
  return out;
}

}  // namespace oracle
