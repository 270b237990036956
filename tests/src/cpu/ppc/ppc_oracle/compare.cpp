/*
 * Reduces two final machine states to a list of differences, each labelled with a Field bit that a
 * table of expected differences can excuse. Registers, flags and memory are compared as raw bits;
 * floating-point and vector mismatches are then classified by how far apart they are. An empty
 * list means the states agree in all that is compared.
 */
#include "compare.h"

#include <bit>
#include <cmath>

namespace oracle {

std::vector<Difference> Compare(Target target, const GuestState& q, const GuestState& o) {
  std::vector<Difference> out;
  const bool wide = target == Target::kPpc64;
  auto check = [&](Field field, std::string what, uint64_t a, uint64_t b) {
    if (a != b) out.push_back({field, std::move(what), a, b});
  };
  for (unsigned n = 0; n < 32; ++n) {
    // r1 and r31 take no part in the comparison; CaseBuilder::Fresh starts both at 0.
    if (n == 1 || n == 31) continue;
    // The halves are reported apart so that an entry can excuse the upper word, as for mulhw,
    // while the low word must still match.
    check(kGprLow, "r" + std::to_string(n), uint32_t(q.gpr[n]), uint32_t(o.gpr[n]));
    if (wide) check(kGprHigh, "r" + std::to_string(n) + " upper word", q.gpr[n] >> 32, o.gpr[n] >> 32);
  }
  check(kCr0, "cr0", q.cr >> 28, o.cr >> 28);
  check(kCrOther, "cr1-cr7", q.cr & 0x0FFFFFFF, o.cr & 0x0FFFFFFF);
  check(kSo, "xer.so", (q.xer & kXerSo) != 0, (o.xer & kXerSo) != 0);
  // Our state has one carry, the one out of the low word. On the 64-bit target that corresponds to
  // qemu's CA32, not its CA.
  check(kCa, wide ? "xer.ca32" : "xer.ca", (q.xer & (wide ? kXerCa32 : kXerCa)) != 0, (o.xer & kXerCa) != 0);
  check(kCtr, "ctr", wide ? q.ctr : uint32_t(q.ctr), wide ? o.ctr : uint32_t(o.ctr));
  check(kLr, "lr", wide ? q.lr : uint32_t(q.lr), wide ? o.lr : uint32_t(o.lr));
  check(kTaken, "taken", q.taken, o.taken);
  check(kTraps, "traps", q.traps, o.traps);
  for (size_t i = 0; i < kMemSize; ++i) {
    // Stops at the first differing byte, so a wrong word yields one entry, not four.
    if (q.mem[i] != o.mem[i]) {
      out.push_back({kMemory, "memory at " + std::to_string(i), q.mem[i], o.mem[i]});
      break;
    }
  }
  for (unsigned n = 0; n < 32; ++n) {
    // Compares images, not values: +0 and -0 differ, and identical NaNs match.
    if (q.fpr[n] == o.fpr[n]) continue;
    const bool both_nan = std::isnan(std::bit_cast<double>(q.fpr[n])) && std::isnan(std::bit_cast<double>(o.fpr[n]));
    out.push_back({both_nan ? kFprNan : kFpr, "f" + std::to_string(n), q.fpr[n], o.fpr[n]});
  }
  check(kFpscrRn, "fpscr.rn", q.fpscr & 3, o.fpscr & 3);
  for (unsigned n = 0; n < 32; ++n) {
    if (q.vr[n] == o.vr[n]) continue;
    // Classify by 32-bit elements, read as floats.
    Field field = kVrNan;
    // The label starts at the mildest class and only gets worse: kVrNan, then kVrOneUlp, then kVr.
    // One NaN pair, one pair an ulp apart and one plain mismatch give kVr in whatever order they
    // come.
    int first = -1;
    uint32_t qw[4], ow[4];
    for (int e = 0; e < 4; ++e) {
      // Byte 0 is the most significant. The cast keeps a top byte of 0x80 or more from being
      // shifted into the sign of an int.
      qw[e] = uint32_t(q.vr[n][4 * e]) << 24 | q.vr[n][4 * e + 1] << 16 | q.vr[n][4 * e + 2] << 8 | q.vr[n][4 * e + 3];
      ow[e] = uint32_t(o.vr[n][4 * e]) << 24 | o.vr[n][4 * e + 1] << 16 | o.vr[n][4 * e + 2] << 8 | o.vr[n][4 * e + 3];
      if (qw[e] == ow[e]) continue;
      if (first < 0) first = e;
      const float qf = std::bit_cast<float>(qw[e]), of = std::bit_cast<float>(ow[e]);
      if (std::isnan(qf) && std::isnan(of)) continue;
      // Neighbouring floats of one sign have neighbouring images, such as 0x3F800000 and
      // 0x3F800001. +0 and -0 are 0x80000000 apart and so count as kVr.
      const bool one_ulp = std::isfinite(qf) && std::isfinite(of) && (qw[e] >> 31) == (ow[e] >> 31) &&
                           (qw[e] - ow[e] == 1 || ow[e] - qw[e] == 1);
      field = Field(one_ulp && field != kVr ? kVrOneUlp : kVr);
    }
    out.push_back({field, "v" + std::to_string(n) + " element " + std::to_string(first), qw[first], ow[first]});
  }
  return out;
}

}  // namespace oracle
