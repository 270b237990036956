// The guest GPU's register file: 0x5003 32-bit registers indexed by register number, read directly by the
// command processor and its caches.
#pragma once

#include <bit>
#include <cstdint>

namespace ziv::graphics {

// Register numbers, named as in the register-information table.
namespace reg {
#define ZIV_GPU_REGISTER(index, type, name) inline constexpr uint32_t name = index;
#include "graphics/register_table.inc"
#undef ZIV_GPU_REGISTER
}  // namespace reg

struct RegisterInfo {
  enum class Type : uint32_t { kDword = 0, kFloat = 1 };
  Type type;
  const char* name;
};

class RegisterFile {
 public:
  static constexpr uint32_t kRegisterCount = 0x5003;

  RegisterFile() { Clear(); }

  void Clear();
  // Null for unnamed registers and for indices past the file.
  static const RegisterInfo* GetRegisterInfo(uint32_t index);

  uint32_t& operator[](uint32_t index) { return values[index]; }
  uint32_t operator[](uint32_t index) const { return values[index]; }
  float GetFloat(uint32_t index) const { return std::bit_cast<float>(values[index]); }
  void SetFloat(uint32_t index, float value) { values[index] = std::bit_cast<uint32_t>(value); }

  uint32_t values[kRegisterCount];
};

}  // namespace ziv::graphics
