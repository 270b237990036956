#include "native_renderer/diagnostics/register_comparison.h"

#include <fmt/format.h>

#include <algorithm>

namespace aerolith::native {
namespace {

struct Group {
  const char* name;
  uint32_t first;
  uint32_t end;
};
constexpr Group kGroups[] = {
    {"vs consts", 0x4000, 0x4400}, {"ps consts", 0x4400, 0x4800}, {"fetch", 0x4800, 0x4900},
    {"bool/loop", 0x4900, 0x4928}, {"regs", 0x2000, 0x3000},
};
// The mirror writes only the constant, fetch and bool/loop registers.
constexpr uint32_t kMirrorWrittenFirst = 0x4000;
constexpr uint32_t kMirrorWrittenEnd = 0x4A00;
constexpr uint32_t kListedDifferences = 12;

}  // namespace

std::vector<RegisterGroupComparison> CompareRegisters(const RegisterSnapshot& mirror, const uint32_t* emulation,
                                                      uint32_t count) {
  std::vector<RegisterGroupComparison> out;
  const uint32_t limit = std::min<uint64_t>(count, mirror.values.size());
  for (const Group& group : kGroups) {
    RegisterGroupComparison& result = out.emplace_back();
    result.name = group.name;
    for (uint32_t i = group.first; i < std::min(group.end, limit); ++i) {
      if (emulation[i] == mirror.values[i]) continue;
      const bool written =
          i >= kMirrorWrittenFirst && i < kMirrorWrittenEnd && i < mirror.written.size() && mirror.written[i] != 0;
      if (!written) ++result.never_written;
      if (result.differ++ < kListedDifferences) {
        result.first += fmt::format(" {:04X}:{:08X}/{:08X}", i, mirror.values[i], emulation[i]);
      }
    }
  }
  return out;
}

}  // namespace aerolith::native
