// A small encoder of guest shader microcode for tests: control-flow instructions, ALU and fetch words.
#pragma once

#include <cstdint>
#include <vector>

namespace ziv::graphics::test {

// Encodes guest shader microcode field by field, so that a test can state a shader as values and
// get its words. A control-flow instruction is a Cf of 48 bits, the low 32 in lo and the rest in
// the low half of hi, and PackControlFlow joins two of them into three words. ALU and vertex fetch
// instructions are structs whose Append adds three words to the end of the caller's vector. Apart
// from the few fields that are masked, values are ORed in unchecked, so one too wide for its field
// spills into the next.
struct Cf {
  uint32_t lo = 0, hi = 0;
};

inline Cf Exec(uint32_t opcode, uint32_t address, uint32_t count, uint32_t fetch_mask = 0, uint32_t bool_constant = 0,
               bool condition = false) {
  uint32_t sequence = 0;
  // Two bits per instruction, the lower one set for a fetch and the upper left clear: count 3 with
  // fetch_mask 0b101 gives 0x11, a fetch, an ALU operation and a fetch.
  for (uint32_t i = 0; i < count; ++i) sequence |= ((fetch_mask >> i) & 1) << (2 * i);
  return {address | count << 12 | sequence << 16,
          opcode << 12 | bool_constant << 2 | uint32_t(condition) << 10};
}
// The constant starts at bit 16 of lo and repeat is bit 13, so after_loop has to stay below
// 0x2000.
inline Cf LoopStart(uint32_t after_loop, uint32_t constant, bool repeat = false) {
  return {after_loop | uint32_t(repeat) << 13 | constant << 16, 7u << 12};
}
// The break flag is bit 21, right above the constant, which therefore has to stay below 32.
inline Cf LoopEnd(uint32_t body, uint32_t constant, bool predicated_break = false, bool condition = false) {
  return {body | constant << 16 | uint32_t(predicated_break) << 21, 8u << 12 | uint32_t(condition) << 10};
}
// kind: 0 unconditional, 1 boolean constant, 2 predicate.
inline Cf CallOrJump(uint32_t opcode, uint32_t target, uint32_t kind, uint32_t bool_constant = 0,
                     bool condition = false) {
  // Kind 1 sets neither flag, which leaves the choice to bool_constant and condition in the high
  // part.
  return {target | (kind == 0 ? 1u << 13 : 0) | (kind == 2 ? 1u << 14 : 0),
          opcode << 12 | bool_constant << 2 | uint32_t(condition) << 10};
}
inline Cf Return() { return {0, 10u << 12}; }
inline Cf Alloc(uint32_t type, uint32_t size) { return {size, 12u << 12 | type << 9}; }
inline Cf Nop() { return {0, 0}; }

// Packs control-flow instructions into pairs (an odd count gets a nop).
inline std::vector<uint32_t> PackControlFlow(const std::vector<Cf>& cf) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < cf.size(); i += 2) {
    Cf a = cf[i], b = i + 1 < cf.size() ? cf[i + 1] : Nop();
    words.push_back(a.lo);
    // The middle word is shared: the first instruction's top 16 bits lie below the second one's
    // lowest 16. Bits of a.hi above 16 are cut off here, as they would otherwise overwrite b.
    words.push_back((a.hi & 0xFFFF) | (b.lo << 16));
    words.push_back((b.lo >> 16) | (b.hi << 16));
  }
  return words;
}

struct Operand {
  bool is_register = true;
  uint32_t index = 0;
  // Each two-bit field is an offset from the component's own position, not an absolute selector,
  // which is why 0 reads x, y, z, w.
  uint32_t swizzle = 0;  // 0: identity for four components
  bool negate = false;
  bool absolute = false;  // registers only
  bool relative = false;  // registers: aL-relative
};
inline Operand R(uint32_t index) { return {true, index}; }
inline Operand C(uint32_t index) { return {false, index}; }
// The swizzle byte that makes a scalar operand read components first and second.
inline uint32_t ScalarSwizzle(uint32_t first, uint32_t second = 0) { return ((first - 3) & 3) << 6 | second; }

struct AluBuilder {
  uint32_t vector_opcode = 2;  // max
  uint32_t scalar_opcode = 50;  // retain_prev
  uint32_t vector_dest = 0, scalar_dest = 0;
  bool vector_dest_relative = false;
  uint32_t vector_mask = 0, scalar_mask = 0;
  bool is_export = false, export_fill = false, vector_clamp = false, scalar_clamp = false;
  Operand a, b, c;
  bool predicated = false, predicate_condition = false;
  bool relative_a0 = false, first_constant_relative = false, second_constant_relative = false;

  void Append(std::vector<uint32_t>& words) const {
    // A register keeps six index bits and uses the two above for its flags; a constant needs the
    // whole byte, so its relative and absolute flags are ignored here. Relative constants are
    // asked for through first_constant_relative and second_constant_relative.
    auto byte = [](const Operand& o) {
      return o.is_register ? (o.index & 63) | uint32_t(o.relative) << 6 | uint32_t(o.absolute) << 7 : o.index & 255;
    };
    uint32_t w0 = vector_dest | uint32_t(vector_dest_relative) << 6 | scalar_dest << 8 | uint32_t(export_fill) << 14 |
                  uint32_t(is_export) << 15 | vector_mask << 16 | scalar_mask << 20 | uint32_t(vector_clamp) << 24 |
                  uint32_t(scalar_clamp) << 25 | scalar_opcode << 26;
    uint32_t w1 = c.swizzle | b.swizzle << 8 | a.swizzle << 16 | uint32_t(c.negate) << 24 | uint32_t(b.negate) << 25 |
                  uint32_t(a.negate) << 26 | uint32_t(predicate_condition) << 27 | uint32_t(predicated) << 28 |
                  uint32_t(relative_a0) << 29 | uint32_t(second_constant_relative) << 30 |
                  uint32_t(first_constant_relative) << 31;
    // The operands lie in reverse, c lowest and a highest, in step with their swizzles and negate
    // bits in w1.
    uint32_t w2 = byte(c) | byte(b) << 8 | byte(a) << 16 | vector_opcode << 24 | uint32_t(c.is_register) << 29 |
                  uint32_t(b.is_register) << 30 | uint32_t(a.is_register) << 31;
    words.insert(words.end(), {w0, w1, w2});
  }
};

struct VertexFetchBuilder {
  uint32_t source = 0, source_component = 0, dest = 0;
  uint32_t constant = 0, slot = 0;
  // Three bits per component from x up: 0 | 1 << 3 | 2 << 6 | 3 << 9 is 0x688.
  uint32_t swizzle = 0x688;  // x, y, z, w: selectors 0, 1, 2, 3
  bool is_signed = false, integer = false, signed_range = false, round_index = false, mini = false;
  uint32_t format = 38;
  int32_t exponent_adjust = 0;
  uint32_t stride = 0;
  int32_t offset = 0;
  bool predicated = false, predicate_condition = false;

  void Append(std::vector<uint32_t>& words) const {
    uint32_t w0 = source << 5 | dest << 12 | constant << 20 | slot << 25 | source_component << 30;
    uint32_t w1 = swizzle | uint32_t(is_signed) << 12 | uint32_t(integer) << 13 | uint32_t(signed_range) << 14 |
                  uint32_t(round_index) << 15 | format << 16 | (uint32_t(exponent_adjust) & 63) << 24 |
                  uint32_t(mini) << 30 | uint32_t(predicated) << 31;
    // The mask keeps a negative offset to 23 bits of two's complement, so -1 becomes 0x7FFFFF and
    // leaves bit 31 to the predicate condition.
    uint32_t w2 = stride | (uint32_t(offset) & 0x7FFFFF) << 8 | uint32_t(predicate_condition) << 31;
    words.insert(words.end(), {w0, w1, w2});
  }
};

}  // namespace ziv::graphics::test
