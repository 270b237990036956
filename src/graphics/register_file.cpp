/*
 * Turns register_table.inc into a constant table and looks up a register's name and type in it by
 * binary search, so a compile-time check requires the indices to rise strictly, with no
 * duplicates.
 */
#include "graphics/register_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ziv::graphics {
namespace {

struct NamedRegister {
  uint32_t index;
  RegisterInfo info;
};

constexpr NamedRegister kNamedRegisters[] = {
#define ZIV_GPU_REGISTER(index, type, name) {index, {RegisterInfo::Type::type, #name}},
#include "graphics/register_table.inc"
#undef ZIV_GPU_REGISTER
};

constexpr bool SortedByIndex() {
  for (size_t i = 1; i < std::size(kNamedRegisters); ++i) {
    if (kNamedRegisters[i - 1].index >= kNamedRegisters[i].index) return false;
  }
  return true;
}
static_assert(SortedByIndex(), "register_table.inc must be sorted by register number");

}  // namespace

void RegisterFile::Clear() { std::memset(values, 0, sizeof(values)); }

const RegisterInfo* RegisterFile::GetRegisterInfo(uint32_t index) {
  if (index >= kRegisterCount) return nullptr;
  // For an unnamed register this lands on the next named one or on the end, so both must be ruled
  // out.
  auto it = std::lower_bound(std::begin(kNamedRegisters), std::end(kNamedRegisters), index,
                             [](const NamedRegister& r, uint32_t i) { return r.index < i; });
  if (it == std::end(kNamedRegisters) || it->index != index) return nullptr;
  return &it->info;
}

}  // namespace ziv::graphics
