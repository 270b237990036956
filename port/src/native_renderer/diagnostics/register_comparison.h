// The A/B comparison of the renderer's register mirror with the emulation's register file at one guest swap: per
// group of registers, how many differ, how many of those the mirror never wrote, and the first differences.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ziv::memory {
class Memory;
}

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

// The resolve results (six fetch words each; word 1 of 0: none) decoded from guest memory and written into `dir`:
// "xenosmem_<base>_gf<format>_<w>x<h>.bin" (the fetch's 24 bytes, then the base level's guest bytes) and
// "xenos_<base>_gf<format>_<w>x<h>.raw" (width, height, DXGI format and row bytes of the first record, then its
// rows). Names are never cut short, so a long folder cannot make two dumps one file. The raw files written.
uint32_t DumpResolveResults(const ziv::memory::Memory& memory, std::span<const std::array<uint32_t, 6>> fetches,
                            const std::filesystem::path& dir);

}  // namespace aerolith::native
