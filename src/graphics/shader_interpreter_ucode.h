// The fetch and ALU fields the vertex-shader interpreter reads, decoded straight from the host-order words on every
// run (control flow comes from the shared microcode decoder). Only what the interpreter needs.
#pragma once

#include <cstdint>

namespace ziv::graphics::interpreter_ucode {

// Holds the raw words and no decoded state: the accessors shift and mask on each call. Bit 31 of
// w1 says whether the fetch is predicated, and bit 31 of w2 holds the condition to compare with.
struct Fetch {
  uint32_t w0, w1, w2;

  uint32_t opcode() const { return w0 & 31; }
  uint32_t source_register() const { return (w0 >> 5) & 63; }
  bool source_relative() const { return (w0 >> 11) & 1; }
  uint32_t dest_register() const { return (w0 >> 12) & 63; }
  bool dest_relative() const { return (w0 >> 18) & 1; }
  uint32_t dest_swizzle() const { return w1 & 0xFFF; }
  bool predicated() const { return (w1 >> 31) & 1; }
  bool predicate_condition() const { return (w2 >> 31) & 1; }
  // Vertex fetch.
  uint32_t fetch_constant() const { return ((w0 >> 20) & 31) * 3 + ((w0 >> 25) & 3); }
  uint32_t source_component() const { return w0 >> 30; }
  bool is_signed() const { return (w1 >> 12) & 1; }
  bool is_integer() const { return (w1 >> 13) & 1; }
  bool signed_range() const { return (w1 >> 14) & 1; }
  bool round_index() const { return (w1 >> 15) & 1; }
  uint32_t data_format() const { return (w1 >> 16) & 63; }
  // Signed 6-bit field in bits 24 to 29 of w1. The left shift drops the two bits above it and
  // moves its sign to bit 31, so the arithmetic right shift extends it: raw 63 gives -1, and the
  // range is -32 to 31.
  int32_t exponent_adjust() const { return int32_t(w1 << 2) >> 26; }
  bool is_mini() const { return (w1 >> 30) & 1; }
  uint32_t stride() const { return w2 & 0xFF; }
  // Signed 23-bit field in bits 8 to 30 of w2. Shifting left by one first removes the predicate
  // condition, which would otherwise be taken for the sign.
  int32_t offset() const { return int32_t(w2 << 1) >> 9; }
};

// Operands are numbered from the high end of each word down, so shifts count backwards from n. An
// n outside 1 to 3 reads a wrong field or makes the shift invalid.
struct Alu {
  uint32_t w0, w1, w2;

  uint32_t vector_dest() const { return w0 & 63; }
  bool vector_dest_relative() const { return (w0 >> 6) & 1; }
  bool abs_constants() const { return (w0 >> 7) & 1; }
  uint32_t scalar_dest() const { return (w0 >> 8) & 63; }
  bool scalar_dest_relative() const { return (w0 >> 14) & 1; }
  bool is_export() const { return (w0 >> 15) & 1; }
  uint32_t vector_write_mask() const { return (w0 >> 16) & 15; }
  uint32_t scalar_write_mask() const { return (w0 >> 20) & 15; }
  bool vector_clamp() const { return (w0 >> 24) & 1; }
  bool scalar_clamp() const { return (w0 >> 25) & 1; }
  uint32_t scalar_opcode() const { return w0 >> 26; }
  // Operand n = 1, 2, 3.
  uint32_t swizzle(uint32_t n) const { return (w1 >> (8 * (3 - n))) & 0xFF; }
  bool negate(uint32_t n) const { return (w1 >> (27 - n)) & 1; }
  bool predicate_condition() const { return (w1 >> 27) & 1; }
  bool predicated() const { return (w1 >> 28) & 1; }
  bool relative_to_a0() const { return (w1 >> 29) & 1; }
  bool second_constant_relative() const { return (w1 >> 30) & 1; }
  bool first_constant_relative() const { return (w1 >> 31) & 1; }
  uint32_t operand_byte(uint32_t n) const { return (w2 >> (8 * (3 - n))) & 0xFF; }
  // Operands 1, 2 and 3 use bits 31, 30 and 29, just above the vector opcode.
  bool operand_is_register(uint32_t n) const { return (w2 >> (32 - n)) & 1; }
  uint32_t vector_opcode() const { return (w2 >> 24) & 31; }
};

}  // namespace ziv::graphics::interpreter_ucode
