// A small assembler of shader microcode for tests: instruction fields in, host-order words out, laid out as the
// console lays a program (control-flow pairs first, then the three-word fetch and ALU instructions that the execs
// address).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ziv::graphics::test {

using Words3 = std::array<uint32_t, 3>;

// Destination swizzle of a fetch: "xyzw" letters, '0', '1', '_' (unwritten), component x first.
inline uint32_t FetchDestSwizzle(std::string_view s) {
  // Three bits per component, 12 in all, which fits below the flags that start at bit 12 of the
  // second word. "xyzw" gives 0x688. Missing letters and unknown ones become 7, so "x" gives
  // 0xFF8.
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const char c = i < s.size() ? s[i] : '_';
    const uint32_t selector = c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : c == 'w' ? 3 : c == '0' ? 4 : c == '1' ? 5 : 7;
    v |= selector << (3 * i);
  }
  return v;
}

// ALU operand swizzle: component j reads field j plus j; letters give the components wanted.
inline uint32_t AluSwizzle(std::string_view s) {
  // Because fields are relative to their position, "xyzw" encodes as 0. A short string repeats its
  // last letter: "x" gives the fields 0, 3, 2, 1, which is 0x6C. The string must not be empty,
  // since `back()` needs a letter.
  uint32_t v = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    const char c = j < s.size() ? s[j] : s.back();
    const uint32_t component = c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : 3;
    v |= ((component - j) & 3) << (2 * j);
  }
  return v;
}

// Values are masked to the width of their field, so one that is too large is cut and does not
// disturb its neighbours. The low five bits of the first word, where `TextureFetch` puts its
// opcode, stay zero here.
struct VertexFetch {
  uint32_t src = 0, dst = 0, const_index = 0, const_slot = 0, prefetch = 0, src_component = 0;
  bool src_rel = false, dst_rel = false;
  std::string_view dst_swizzle = "xyzw";
  bool is_signed = false, integer = false, signed_rf = false, round_index = false, mini = false;
  uint32_t format = 0;
  int32_t exp_adjust = 0;
  bool predicated = false, pred_cond = false;
  uint32_t stride = 0;
  int32_t offset = 0;

  Words3 Encode() const {
    Words3 w{};
    w[0] = (src & 0x3F) << 5 | uint32_t(src_rel) << 11 | (dst & 0x3F) << 12 | uint32_t(dst_rel) << 18 |
           (const_index & 0x1F) << 20 | (const_slot & 3) << 25 | (prefetch & 7) << 27 | (src_component & 3) << 30;
    w[1] = FetchDestSwizzle(dst_swizzle) | uint32_t(is_signed) << 12 | uint32_t(integer) << 13 |
           uint32_t(signed_rf) << 14 | uint32_t(round_index) << 15 | (format & 0x3F) << 16 |
           (uint32_t(exp_adjust) & 0x3F) << 24 | uint32_t(mini) << 30 | uint32_t(predicated) << 31;
    // The offset is a signed 23-bit field in bits 8 to 30. Without the mask, the sign bits of a
    // negative offset would spill into the condition at bit 31; with it, -1 is stored as 0x7FFFFF.
    w[2] = (stride & 0xFF) | (uint32_t(offset) & 0x7FFFFF) << 8 | uint32_t(pred_cond) << 31;
    return w;
  }
};

struct TextureFetch {
  uint32_t opcode = 1, src = 0, dst = 0, const_index = 0;
  bool src_rel = false, dst_rel = false, fetch_valid_only = true, unnormalized = false;
  // Selectors are absolute, unlike those of ALU operands: x, y, z is 0 | 1 << 2 | 2 << 4 = 0x24,
  // and the default 0 reads x three times.
  uint32_t src_swizzle = 0;  // three 2-bit selectors, first component lowest
  std::string_view dst_swizzle = "xyzw";
  uint32_t mag = 3, min = 3, mip = 3, aniso = 7, vol_mag = 3, vol_min = 3;
  bool use_computed_lod = true, use_register_lod = false, predicated = false;
  bool use_register_gradients = false;
  int32_t lod_bias = 0;  // sixteenths
  uint32_t dimension = 1;
  int32_t offset_x = 0, offset_y = 0, offset_z = 0;  // halves
  bool pred_cond = false;

  Words3 Encode() const {
    Words3 w{};
    w[0] = (opcode & 0x1F) | (src & 0x3F) << 5 | uint32_t(src_rel) << 11 | (dst & 0x3F) << 12 |
           uint32_t(dst_rel) << 18 | uint32_t(fetch_valid_only) << 19 | (const_index & 0x1F) << 20 |
           uint32_t(unnormalized) << 25 | (src_swizzle & 0x3F) << 26;
    w[1] = FetchDestSwizzle(dst_swizzle) | (mag & 3) << 12 | (min & 3) << 14 | (mip & 3) << 16 | (aniso & 7) << 18 |
           (vol_mag & 3) << 24 | (vol_min & 3) << 26 | uint32_t(use_computed_lod) << 28 |
           uint32_t(use_register_lod) << 29 | uint32_t(predicated) << 31;
    // The masks keep negative values in two's complement inside their fields: a bias of -1.0 is
    // passed as -16 and stored as 0x70, an offset of -1.5 is passed as -3 and stored as 0x1D.
    w[2] = uint32_t(use_register_gradients) | (uint32_t(lod_bias) & 0x7F) << 2 | (dimension & 3) << 14 |
           (uint32_t(offset_x) & 0x1F) << 16 | (uint32_t(offset_y) & 0x1F) << 21 | (uint32_t(offset_z) & 0x1F) << 26 |
           uint32_t(pred_cond) << 31;
    return w;
  }
};

// `rel` and `abs` are encoded for registers only, since a constant's index fills the whole byte.
// Register 1 with `rel` becomes 0x41.
struct AluSource {
  bool is_register = true;
  uint32_t index = 0;  // register 0-63 (with rel/abs bits below) or constant 0-255
  bool rel = false, abs = false;  // register operands
  std::string_view swizzle = "xyzw";
  bool negate = false;
};
// The short forms leave `rel`, `abs` and `negate` false; an operand that needs them is written out
// as an `AluSource`.
inline AluSource R(uint32_t index, std::string_view swizzle = "xyzw") { return {true, index, false, false, swizzle}; }
inline AluSource C(uint32_t index, std::string_view swizzle = "xyzw") { return {false, index, false, false, swizzle}; }

// Holds a vector and a scalar operation that are encoded together. Both write masks default to 0,
// so a test has to set the mask of the destination it means to write. Operands left out are
// register 0 with the identity swizzle.
struct Alu {
  uint32_t vector_op = 2, scalar_op = 50;
  uint32_t vector_dest = 0, scalar_dest = 0, vector_mask = 0, scalar_mask = 0;
  bool vector_rel = false, scalar_rel = false, is_export = false, abs_constants = false;
  bool vector_clamp = false, scalar_clamp = false;
  AluSource src[3] = {};
  bool predicated = false, pred_cond = false, rel_a0 = false, second_const_rel = false, first_const_rel = false;

  Words3 Encode() const {
    Words3 w{};
    w[0] = (vector_dest & 0x3F) | uint32_t(vector_rel) << 6 | uint32_t(abs_constants) << 7 | (scalar_dest & 0x3F) << 8 |
           uint32_t(scalar_rel) << 14 | uint32_t(is_export) << 15 | (vector_mask & 0xF) << 16 |
           (scalar_mask & 0xF) << 20 | uint32_t(vector_clamp) << 24 | uint32_t(scalar_clamp) << 25 |
           (scalar_op & 0x3F) << 26;
    w[1] = uint32_t(predicated) << 28 | uint32_t(pred_cond) << 27 | uint32_t(rel_a0) << 29 |
           uint32_t(second_const_rel) << 30 | uint32_t(first_const_rel) << 31;
    w[2] = (vector_op & 0x1F) << 24;
    for (uint32_t n = 0; n < 3; ++n) {
      const AluSource& s = src[n];
      // Operands are stored in reverse: `src[0]` takes bits 16 to 23 and `src[2]` bits 0 to 7, in
      // the third word for the index and in the second for the swizzle. The register flags run
      // down from bit 31 and the negate flags from bit 26.
      const uint32_t shift = 8 * (2 - n);
      const uint32_t byte = s.is_register ? ((s.index & 0x3F) | uint32_t(s.rel) << 6 | uint32_t(s.abs) << 7) : (s.index & 0xFF);
      w[2] |= byte << shift | uint32_t(s.is_register) << (31 - n);
      w[1] |= AluSwizzle(s.swizzle) << shift | uint32_t(s.negate) << (26 - n);
    }
    return w;
  }
};

// A control-flow instruction has 48 bits: all of `lo` and the low 16 of `hi`.
struct Cf {
  uint32_t lo = 0, hi = 0;
};
// The opcode takes bits 12 to 15 of `hi`, so `hi_fields` must stay below bit 12. `CfAlloc(3, 1)`,
// for instance, gives `lo` 1 and `hi` 0xC600.
inline Cf CfRaw(uint32_t opcode, uint32_t lo, uint32_t hi_fields = 0) { return {lo, hi_fields | (opcode & 0xF) << 12}; }
inline Cf CfNop() { return CfRaw(0, 0); }
inline Cf CfLoopStart(uint32_t address, uint32_t loop_id, bool repeat = false) {
  return CfRaw(7, (address & 0x1FFF) | uint32_t(repeat) << 13 | (loop_id & 0x1F) << 16);
}
inline Cf CfLoopEnd(uint32_t address, uint32_t loop_id, bool predicated_break = false, bool condition = false) {
  return CfRaw(8, (address & 0x1FFF) | (loop_id & 0x1F) << 16 | uint32_t(predicated_break) << 21, uint32_t(condition) << 10);
}
enum class Branch { kUnconditional, kBool, kPredicate };
// The target is the index of a control-flow entry, as returned by `Program::Exec` and
// `Program::Add`. `kBool` is marked by leaving both kind bits clear.
inline Cf CfBranch(uint32_t opcode, uint32_t target, Branch kind, uint32_t bool_index = 0, bool condition = false) {
  uint32_t lo = target & 0x1FFF;
  if (kind == Branch::kUnconditional) lo |= 1u << 13;
  if (kind == Branch::kPredicate) lo |= 1u << 14;
  return CfRaw(opcode, lo, (bool_index & 0xFF) << 2 | uint32_t(condition) << 10);
}
inline Cf CfCall(uint32_t target, Branch kind, uint32_t bool_index = 0, bool condition = false) {
  return CfBranch(9, target, kind, bool_index, condition);
}
inline Cf CfJump(uint32_t target, Branch kind, uint32_t bool_index = 0, bool condition = false) {
  return CfBranch(11, target, kind, bool_index, condition);
}
inline Cf CfReturn() { return CfRaw(10, 0); }
inline Cf CfAlloc(uint32_t type, uint32_t size) { return CfRaw(12, size & 7, (type & 3) << 9); }

// One instruction of an exec: a fetch or an ALU instruction, optionally serialized.
struct Instruction {
  // `fetch` and `serialize` are kept beside the words because they are encoded in the exec that
  // addresses the instruction.
  Words3 words;
  bool fetch;
  bool serialize = false;
};
inline Instruction Fetch(const VertexFetch& f, bool serialize = false) { return {f.Encode(), true, serialize}; }
inline Instruction Fetch(const TextureFetch& f, bool serialize = false) { return {f.Encode(), true, serialize}; }
inline Instruction Op(const Alu& a, bool serialize = false) { return {a.Encode(), false, serialize}; }

// `bool_index` is used by the conditional opcodes only and `predicate_clean_bit` by the others
// only.
struct ExecFields {
  uint32_t bool_index = 0;
  bool condition = false;
  bool predicate_clean_bit = true;
  bool yield = false;
};

// Collects control-flow entries and the instruction groups of the execs separately. Addresses
// depend on the final number of entries, so they are worked out in `Words`.
class Program {
 public:
  // Appends an exec of the opcode (1-6, 13, 14) over the instructions; its address is set when the words are made.
  uint32_t Exec(uint32_t opcode, std::vector<Instruction> instructions, ExecFields fields = {}) {
    // Two bits per instruction, the first lowest: two fetches followed by two ALU instructions,
    // none serialized, give 5. The count field has three bits, so a list must have fewer than
    // eight instructions.
    uint32_t sequence = 0;
    for (size_t i = 0; i < instructions.size(); ++i) {
      sequence |= (uint32_t(instructions[i].fetch) | uint32_t(instructions[i].serialize) << 1) << (2 * i);
    }
    // Bit 9 is the top bit of the boolean constant in conditional execs and the predicate-clean bit in the others.
    const bool conditional = opcode == 3 || opcode == 4 || opcode == 13 || opcode == 14;
    Cf cf = CfRaw(opcode, (uint32_t(instructions.size()) & 7) << 12 | uint32_t(fields.yield) << 15 | sequence << 16,
                  (conditional ? (fields.bool_index & 0xFF) << 2 : uint32_t(fields.predicate_clean_bit) << 9) |
                      uint32_t(fields.condition) << 10);
    // The group index is taken before the push below, while the size still equals the index that
    // the new group will get.
    entries_.push_back({cf, int(groups_.size())});
    groups_.push_back(std::move(instructions));
    return uint32_t(entries_.size() - 1);
  }
  uint32_t Add(Cf cf) {
    // The -1 tells `Words` to leave `lo` alone; in a jump its low bits are the target, not an
    // instruction address.
    entries_.push_back({cf, -1});
    return uint32_t(entries_.size() - 1);
  }
  // Rounds up, so three entries take two pairs, in step with the padding in `Words`.
  uint32_t pair_count() const { return uint32_t((entries_.size() + 1) / 2); }

  std::vector<uint32_t> Words() const {
    std::vector<Cf> cfs;
    std::vector<uint32_t> body;
    // Addresses count units of three words from the start of the program. A pair is one such unit,
    // so the first instruction sits right after the pairs.
    uint32_t address = pair_count();
    for (const Entry& e : entries_) {
      Cf cf = e.cf;
      if (e.group >= 0) {
        // With four entries the first exec gets address 2; if it has four instructions, the next
        // exec gets 6. An empty exec gets the address that the next instruction would have.
        cf.lo = (cf.lo & ~0xFFFu) | (address & 0xFFF);
        for (const Instruction& i : groups_[size_t(e.group)]) {
          body.insert(body.end(), i.words.begin(), i.words.end());
          ++address;
        }
      }
      cfs.push_back(cf);
    }
    // The loop below reads entries two at a time, so an odd count needs a partner for the last
    // one.
    if (cfs.size() % 2) cfs.push_back(CfNop());
    std::vector<uint32_t> words;
    for (size_t i = 0; i < cfs.size(); i += 2) {
      const Cf& a = cfs[i];
      const Cf& b = cfs[i + 1];
      words.push_back(a.lo);
      // The middle word is shared: the top 16 bits of the first entry sit in its low half and the
      // bottom 16 of the second in its high half.
      words.push_back((a.hi & 0xFFFF) | (b.lo & 0xFFFF) << 16);
      words.push_back(b.lo >> 16 | (b.hi & 0xFFFF) << 16);
    }
    words.insert(words.end(), body.begin(), body.end());
    return words;
  }

 private:
  struct Entry {
    Cf cf;
    // Index into `groups_`, or -1 for an entry that addresses no instructions.
    int group;
  };
  std::vector<Entry> entries_;
  std::vector<std::vector<Instruction>> groups_;
};

}  // namespace ziv::graphics::test
