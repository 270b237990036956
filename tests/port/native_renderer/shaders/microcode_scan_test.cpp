// The texture fetch and float constant scans over hand-assembled control-flow programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_renderer/shaders/shader_registry.h"

namespace {

using namespace aerolith::native;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kOpExec = 1, kOpExecEnd = 2, kOpLoopStart = 7, kOpLoopEnd = 8, kOpCall = 9, kOpReturn = 10;

// Packs a 48-bit exec instruction: the address of its first word in the low bits, the count from
// bit 12, two bits per slot from bit 16, and the opcode from bit 44. The lower bit of a slot's
// pair marks a fetch, an unmarked slot is an ALU instruction. Exec(2, 1, 2, 3) is 0x200000052001.
uint64_t Exec(uint64_t opcode, uint32_t address, uint32_t count, uint32_t fetch_slots = 0) {
  uint64_t i = opcode << 44 | uint64_t(count) << 12 | address;
  for (uint32_t s = 0; s < 6; ++s) {
    if (fetch_slots & (1u << s)) i |= uint64_t(1) << (16 + 2 * s);
  }
  return i;
}
// Loops, calls and returns use the low bits for a target that counts control-flow instructions,
// not words as in Exec.
uint64_t Flow(uint64_t opcode, uint32_t target, uint32_t loop_constant = 0) {
  return opcode << 44 | uint64_t(loop_constant) << 16 | target;
}
struct Word {
  uint32_t d0, d1, d2;
};
Word Fetch(uint32_t opcode, uint32_t constant) { return {opcode | constant << 20, 0, 0}; }
// An ALU instruction; `selects` bits 2/1/0 set mean the first/second/third operand is a register.
Word Alu(uint32_t scalar, uint32_t vector, uint32_t selects, uint8_t r1, uint8_t r2, uint8_t r3, uint32_t d1 = 0) {
  // The selects land in the top three bits of d2, first operand highest. 0b011 leaves bit 31
  // clear, so the first operand is a constant and r1 is its index.
  return {scalar << 26, d1, (selects & 7u) << 29 | (vector & 0x1F) << 24 | uint32_t(r1) << 16 | uint32_t(r2) << 8 | r3};
}

void Be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
// A container whose microcode holds the control-flow program (padded to whole words) and then `code`.
// `microcode_size` replaces the size field when given.
Bytes Container(std::vector<uint64_t> program, const std::vector<Word>& code, int64_t microcode_size = -1) {
  // Two 48-bit instructions share one 96-bit word, so an odd program gets an empty one at the end.
  // Exec addresses count these words too: a program of one or two instructions fills word 0 and
  // `code` starts at word 1.
  if (program.size() % 2) program.push_back(0);
  std::vector<Word> words;
  for (size_t k = 0; k < program.size(); k += 2) {
    const uint64_t a = program[k], b = program[k + 1];
    // The first instruction takes d0 and the low half of d1, the second the high half of d1 and
    // d2.
    words.push_back({uint32_t(a), uint32_t(a >> 32 & 0xFFFF) | uint32_t(b & 0xFFFF) << 16, uint32_t(b >> 16)});
  }
  words.insert(words.end(), code.begin(), code.end());
  const uint32_t header = 64, data = uint32_t(words.size() * 12);
  Bytes c(header + data);
  c[0] = 0x10, c[1] = 0x2A, c[2] = 0x11, c[3] = 0;
  Be32(c, 4, header);
  Be32(c, 8, data);
  Be32(c, 16, 40);
  Be32(c, 20, 40);
  Be32(c, 24, 36);  // shader header
  Be32(c, 36, 0);   // microcode offset
  // The parameter is signed so that a size of 0 can be written as a case of its own; only a
  // negative value means the real size.
  Be32(c, 40, microcode_size >= 0 ? uint32_t(microcode_size) : data);
  for (size_t i = 0; i < words.size(); ++i) {
    Be32(c, header + 12 * i, words[i].d0);
    Be32(c, header + 12 * i + 4, words[i].d1);
    Be32(c, header + 12 * i + 8, words[i].d2);
  }
  return c;
}

// n loops nested around one exec-end of one texture fetch.
Bytes Nested(uint32_t n, bool close = true) {
  std::vector<uint64_t> program;
  // The starts are instructions 0 to n - 1, the exec is n, and the ends follow innermost first.
  // Loop i ends at 2n - i and its start targets the instruction after that: for n = 4 the outer
  // loop ends at 8 and targets 9.
  for (uint32_t i = 0; i < n; ++i) program.push_back(Flow(kOpLoopStart, 2 * n - i + 1, i));
  // With all loops closed there are 2n + 1 instructions, padded to 2n + 2, which fill n + 1 words,
  // so the fetch is at word n + 1.
  program.push_back(Exec(kOpExecEnd, n + 1, 1, 1));
  if (close) {
    for (uint32_t i = n; i-- > 0;) program.push_back(Flow(kOpLoopEnd, i + 1, i));
  }
  return Container(program, {Fetch(1, 4)});
}

TEST(MicrocodeScanTest, TextureScanAcceptsOnlyProgramsItCanFollow) {
  // One exec-end at word 1 with two fetches: the control-flow word is word 0.
  const Bytes two_fetches = Container({Exec(kOpExecEnd, 1, 2, 3)}, {Fetch(1, 31), Fetch(16, 31)});
  struct Case {
    std::string name;
    Bytes container;
    bool valid;
    uint32_t mask;
  };
  // The mask has one bit per fetch constant, so constant 31 used twice gives just the top bit.
  // Refused programs must report an empty mask as well. In the oversized case, 4102 fetches and
  // one control-flow word make 4103 * 12 = 49,236 bytes.
  const std::vector<Case> cases = {
      {"fetch constant 31 twice", two_fetches, true, 0x80000000u},
      {"fetch kinds without a constant", Container({Exec(kOpExecEnd, 1, 3, 7)}, {Fetch(0, 9), Fetch(24, 9), Fetch(26, 9)}),
       true, 0},
      {"fetch opcode 2", Container({Exec(kOpExecEnd, 1, 1, 1)}, {Fetch(2, 3)}), false, 0},
      {"fetch opcode 27", Container({Exec(kOpExecEnd, 1, 1, 1)}, {Fetch(27, 3)}), false, 0},
      {"conditional call", Container({Flow(kOpCall, 0), Exec(kOpExecEnd, 1, 1, 1)}, {Fetch(1, 3)}), false, 0},
      {"return", Container({Exec(kOpExecEnd, 1, 1, 1), Flow(kOpReturn, 0)}, {Fetch(1, 3)}), false, 0},
      {"loop end without a start", Container({Exec(kOpExecEnd, 1, 1, 1), Flow(kOpLoopEnd, 1)}, {Fetch(1, 3)}), false, 0},
      {"loops four deep", Nested(4), true, 1u << 4},
      {"loops five deep", Nested(5), false, 0},
      {"loop still open", Nested(1, false), false, 0},
      {"microcode size 0", Container({Exec(kOpExecEnd, 1, 1, 1)}, {Fetch(1, 3)}, 0), false, 0},
      {"microcode size not whole words", Container({Exec(kOpExecEnd, 1, 1, 1)}, {Fetch(1, 3)}, 13), false, 0},
      {"microcode above 49,223 bytes", Container({Exec(kOpExecEnd, 1, 1, 1)}, std::vector<Word>(4102, Fetch(1, 3))),
       false, 0},
      {"exec not beyond its own word", Container({Exec(kOpExecEnd, 0, 1, 1)}, {Fetch(1, 3)}), false, 0},
      {"exec passing the end", Container({Exec(kOpExecEnd, 1, 2, 3)}, {Fetch(1, 3)}), false, 0},
      {"no exec-end, a conditional one instead", Container({Exec(14, 1, 1, 1)}, {Fetch(1, 3)}), false, 0},
  };
  for (const Case& c : cases) {
    const TextureFetchScan scan = ScanTextureFetchMask(c.container.data(), c.container.size());
    EXPECT_EQ(scan.valid, c.valid) << c.name;
    EXPECT_EQ(scan.mask, c.mask) << c.name;
    if (!c.valid) {
      // The constant scan has to refuse whatever the texture scan refuses, so a caller never gets
      // constants from a program that could not be followed.
      EXPECT_EQ(ScanConstantMask(c.container.data(), c.container.size()).valid, 0) << c.name;
    }
  }
  // A cut container is refused before any microcode is read.
  EXPECT_FALSE(ScanTextureFetchMask(two_fetches.data(), two_fetches.size() - 1).valid);
}

TEST(MicrocodeScanTest, ConstantScanMarksConstantOperands) {
  struct Case {
    std::string name;
    Word alu;
    uint8_t valid, relative;
    std::vector<uint32_t> bits;  // the bits set; all 256 when relative
  };
  // Scalar opcode 44 reads its third operand as a constant even though the select bit says
  // register, hence bit 9. A relative bit matters only when some operand is a constant. The
  // opcodes refused here make the whole scan invalid, with nothing marked.
  const std::vector<Case> cases = {
      {"first operand a constant", Alu(0, 0, 0b011, 3, 7, 9), 1, 0, {3}},
      {"all three constants", Alu(0, 0, 0b000, 3, 200, 255), 1, 0, {3, 200, 255}},
      {"third register with scalar 44", Alu(44, 0, 0b111, 3, 7, 9), 1, 0, {9}},
      {"registers only", Alu(0, 0, 0b111, 3, 7, 9), 1, 0, {}},
      {"relative addressing", Alu(0, 0, 0b011, 5, 0, 0, 0x80000000u), 1, 1, {}},
      {"relative bit without a constant", Alu(0, 0, 0b111, 5, 0, 0, 0x40000000u), 1, 0, {}},
      {"scalar opcode 41", Alu(41, 0, 0b011, 3, 0, 0), 0, 0, {}},
      {"scalar opcode 51", Alu(51, 0, 0b011, 3, 0, 0), 0, 0, {}},
      {"vector opcode 30", Alu(0, 30, 0b011, 3, 0, 0), 0, 0, {}},
  };
  for (const Case& c : cases) {
    // A fetch slot and then the ALU slot; the fetch is not an ALU instruction.
    const Bytes container = Container({Exec(kOpExecEnd, 1, 2, 1)}, {Fetch(1, 0), c.alu});
    // The control flow must be accepted first; otherwise a refused constant scan would say nothing
    // about the ALU word under test.
    ASSERT_TRUE(ScanTextureFetchMask(container.data(), container.size()).valid) << c.name;
    const ConstantMaskScan scan = ScanConstantMask(container.data(), container.size());
    EXPECT_EQ(scan.valid, c.valid) << c.name;
    EXPECT_EQ(scan.relative, c.relative) << c.name;
    std::array<uint64_t, 4> expected{};
    // A relative index is known only when the shader runs, so any of the 256 constants may be read
    // and all are marked.
    if (c.relative) expected.fill(~uint64_t(0));
    // The mask is four 64-bit parts: constant 200 is bit 8 of part 3.
    for (uint32_t bit : c.bits) expected[bit / 64] |= uint64_t(1) << (bit % 64);
    EXPECT_EQ(scan.mask, expected) << c.name;
  }
}

TEST(MicrocodeScanTest, ControlFlowInstructionsPairUpInWords) {
  const uint64_t a = 0x123456789ABCull, b = 0xFEDCBA987654ull;
  const Bytes c = Container({a, b}, {});
  // The program starts after the 64-byte header. In the shared word, d1 is 0x76541234: the top of
  // `a` in its low half, the bottom of `b` in its high half.
  EXPECT_EQ(ControlFlowInstruction(c.data() + 64, 0), a);
  EXPECT_EQ(ControlFlowInstruction(c.data() + 64, 1), b);
}

}  // namespace
