// The A/B comparison of the renderer's register mirror with the emulation's register file at one guest swap: per
// group of registers, how many differ, how many of those the mirror never wrote, and the first differences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aerolith::native {

// The mirror's registers as the swap replay copied them: one value and one written flag per register.
struct RegisterSnapshot {
  std::vector<uint32_t> values;
  std::vector<uint8_t> written;
};

struct RegisterGroupComparison {
  const char* name = "";
  uint32_t differ = 0;
  uint32_t never_written = 0;  // among those that differ
  std::string first;           // the first 12 differences, " {register}:{mirror}/{emulation}" each
};

// One entry per group, in the groups' order; registers past `count` (or past the mirror's) are not compared.
std::vector<RegisterGroupComparison> CompareRegisters(const RegisterSnapshot& mirror, const uint32_t* emulation,
                                                      uint32_t count);

}  // namespace aerolith::native
