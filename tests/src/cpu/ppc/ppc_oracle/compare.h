// Field-by-field comparison of a qemu result with ours, in the terms the expected differences use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guest_state.h"

namespace oracle {

enum Field : uint32_t {
  kGprLow = 1 << 0,   // low words of r0, r2 ... r30
  kGprHigh = 1 << 1,  // upper words (64-bit target only)
  kCr0 = 1 << 2,
  kCrOther = 1 << 3,  // cr1 ... cr7
  kSo = 1 << 4,
  kCa = 1 << 5,  // CA on the 32-bit target; CA32, the carry out of the low word, on the 64-bit one
  kCtr = 1 << 6,
  kLr = 1 << 7,
  kTaken = 1 << 8,
  kTraps = 1 << 9,
  kMemory = 1 << 10,
  kFpr = 1 << 11,       // an FPR image
  kFprNan = 1 << 12,    // an FPR that is a NaN on both sides, with different payloads
  kFpscrRn = 1 << 13,   // the rounding mode: the only FPSCR field the rules represent
  kVr = 1 << 14,        // a vector register
  kVrNan = 1 << 15,     // a vector whose differing elements are NaNs on both sides (payloads differ)
  kVrOneUlp = 1 << 16,  // a vector whose differing elements are NaNs on both sides or one unit in the last place apart
};

struct Difference {
  Field field;
  std::string what;
  uint64_t qemu;
  uint64_t ours;
};

std::vector<Difference> Compare(Target target, const GuestState& qemu, const GuestState& ours);

}  // namespace oracle
