// The two scans of a container's Xenos microcode: which texture fetch constants the shader samples, and which float
// constants its ALU instructions read. Both walk the control-flow program; a program too irregular to analyse (calls,
// returns, unbalanced loops, fetch kinds not understood) gives an invalid result, so the renderer binds everything.
#include "native_renderer/shaders/shader_registry.h"

#include <algorithm>
#include <cstring>

namespace aerolith::native {
namespace {

constexpr uint8_t kMagic[3] = {0x10, 0x2A, 0x11};
constexpr uint32_t kMaxMicrocode = 0xC047;
// A microcode word is 96 bits: two 48-bit control-flow instructions, or one ALU or fetch
// instruction.
constexpr uint32_t kWord = 12;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t Opcode(uint64_t instruction) { return uint32_t(instruction >> 44) & 0xF; }
bool IsExec(uint32_t opcode) { return (opcode >= 1 && opcode <= 6) || opcode == 13 || opcode == 14; }
uint32_t ExecAddress(uint64_t instruction) { return uint32_t(instruction) & 0xFFF; }
uint32_t ExecCount(uint64_t instruction) { return uint32_t(instruction >> 12) & 7; }
// Each slot has two bits starting at bit 16, and the lower one tells fetch from ALU: slot 2 is
// decided by bit 20.
bool ExecSlotIsFetch(uint64_t instruction, uint32_t slot) { return (instruction >> (16 + 2 * slot)) & 1; }
// Targets count control-flow instructions, two to a word, whereas exec addresses count whole
// words.
uint32_t Target(uint64_t instruction) { return uint32_t(instruction) & 0x1FFF; }
uint32_t LoopConstant(uint64_t instruction) { return uint32_t(instruction >> 16) & 0x1F; }

// A view into the caller's bytes, valid only as long as they are.
struct Microcode {
  const uint8_t* start = nullptr;
  uint32_t words = 0;  // W
  uint32_t end = 0;    // E: the control-flow program lies in words 0..E-1
};

// Checks the container's layout and the exec instructions of its control-flow program.
bool LocateProgram(const uint8_t* bytes, size_t length, Microcode& out) {
  if (!bytes || length < 36 || std::memcmp(bytes, kMagic, 3) != 0) return false;
  if (Be32(bytes + 28) != 0 || Be32(bytes + 32) != 0) return false;
  const uint64_t h = Be32(bytes + 4), d = Be32(bytes + 8);
  const uint64_t constants = Be32(bytes + 16), definitions = Be32(bytes + 20), sh = Be32(bytes + 24);
  // The order matters: h is held against the length before it is subtracted from it, so the
  // unsigned difference cannot wrap.
  if (h < 36 || h > length || d > length - h || constants >= h || sh < 36 || sh > h || definitions >= h ||
      h - sh < 24) {
    return false;
  }
  const uint64_t mo = Be32(bytes + sh), ms = Be32(bytes + sh + 4);
  if (ms == 0 || ms % kWord != 0 || ms > kMaxMicrocode || mo > d || d - mo < ms) return false;
  out.start = bytes + h + mo;
  out.words = uint32_t(ms / kWord);
  // The end of the control-flow program is not stored. It starts as the whole microcode and
  // shrinks to the lowest address an exec refers to, where the instruction bodies begin.
  uint32_t end = out.words;
  bool exec = false, exec_end = false;
  for (uint32_t j = 0; j < end; ++j) {
    for (uint32_t half = 0; half < 2; ++half) {
      const uint64_t instruction = ControlFlowInstruction(out.start, 2 * j + half);
      const uint32_t opcode = Opcode(instruction);
      if (!IsExec(opcode)) continue;
      const uint32_t count = ExecCount(instruction), address = ExecAddress(instruction);
      // The body must lie after the word being read, so the end never drops to or below j, and it
      // must fit: with 10 words, address 8 and count 3 are refused because only 2 words remain.
      if (count == 7 || address <= j || address > out.words || count > out.words - address) return false;
      end = std::min(end, address);
      exec = true;
      exec_end |= opcode == 2;
    }
  }
  out.end = end;
  return exec && exec_end;
}

}  // namespace

uint64_t ControlFlowInstruction(const uint8_t* microcode, uint32_t k) {
  const uint8_t* word = microcode + size_t(k / 2) * kWord;
  const uint64_t d0 = Be32(word), d1 = Be32(word + 4), d2 = Be32(word + 8);
  // The even instruction is the first dword plus the low half of the second; the odd one is the
  // high half of the second plus the third. Dwords 1, 0x00020003 and 4 give 0x300000001 and
  // 0x40002.
  const uint64_t instruction = k % 2 == 0 ? d0 | (d1 & 0xFFFF) << 32 : d1 >> 16 | d2 << 16;
  return instruction & 0xFFFFFFFFFFFFull;
}

TextureFetchScan ScanTextureFetchMask(const uint8_t* bytes, size_t length) {
  Microcode code;
  if (!LocateProgram(bytes, length, code)) return {};
  struct Loop {
    uint32_t start, target, constant;
  };
  // Open loops form a stack, so each loop end is checked against the innermost open start. Deeper
  // nesting than four makes the scan invalid.
  Loop loops[4];
  uint32_t open = 0, mask = 0;
  const uint32_t instructions = 2 * code.end;
  for (uint32_t k = 0; k < instructions; ++k) {
    const uint64_t instruction = ControlFlowInstruction(code.start, k);
    const uint32_t opcode = Opcode(instruction);
    switch (opcode) {
      case 0:
      case 12:
      case 15:
        break;
      case 7: {
        const uint32_t target = Target(instruction);
        if (target >= instructions || target <= k || open == 4) return {};
        loops[open++] = {k, target, LoopConstant(instruction)};
        break;
      }
      case 8: {
        if (open == 0) return {};
        const Loop loop = loops[--open];
        // Start and end must name each other: a loop opened at 2 and closed at 5 has target 6 at
        // its start and target 3 at its end.
        if (Target(instruction) != loop.start + 1 || loop.target != k + 1 ||
            LoopConstant(instruction) != loop.constant) {
          return {};
        }
        break;
      }
      case 9:
      case 10:
        return {};
      case 11:
        // Jumps are bounds-checked but not followed. The walk goes straight through the program,
        // so fetches on both sides of a branch are counted.
        if (Target(instruction) >= instructions) return {};
        break;
      // The opcodes left here are exactly those IsExec accepts, and LocateProgram has already
      // checked their address and count, so the reads below stay inside the microcode.
      default: {  // the exec kinds
        const uint32_t address = ExecAddress(instruction), count = ExecCount(instruction);
        for (uint32_t i = 0; i < count; ++i) {
          if (!ExecSlotIsFetch(instruction, i)) continue;
          const uint32_t d0 = Be32(code.start + size_t(address + i) * kWord);
          const uint32_t fetch = d0 & 0x1F;
          // These kinds sample through a fetch constant: one that names constant 3 sets mask bit
          // 3. The kinds that pass the next test add nothing, and the rest make the scan invalid.
          if (fetch == 1 || (fetch >= 16 && fetch <= 19)) {
            mask |= 1u << ((d0 >> 20) & 0x1F);
          } else if (fetch != 0 && (fetch < 24 || fetch > 26)) {
            return {};
          }
        }
        break;
      }
    }
  }
  if (open != 0) return {};
  return {true, mask};
}

ConstantMaskScan ScanConstantMask(const uint8_t* bytes, size_t length) {
  // The texture scan serves here as the check of the control flow, which is why the result of
  // LocateProgram below needs no test.
  if (!ScanTextureFetchMask(bytes, length).valid) return {};
  Microcode code;
  LocateProgram(bytes, length, code);
  ConstantMaskScan scan;
  // Indices are 8 bits wide and spread over 64-bit words: constant 70 is bit 6 of word 1.
  auto mark = [&](uint32_t index) { scan.mask[index / 64] |= uint64_t(1) << (index % 64); };
  bool relative = false;
  uint32_t end = code.words;
  for (uint32_t i = 0; i < end; ++i) {
    for (uint32_t half = 0; half < 2; ++half) {
      const uint64_t instruction = ControlFlowInstruction(code.start, 2 * i + half);
      if (!IsExec(Opcode(instruction))) continue;
      const uint32_t address = ExecAddress(instruction), count = ExecCount(instruction);
      for (uint32_t j = 0; j < count; ++j) {
        if (ExecSlotIsFetch(instruction, j)) continue;
        const uint8_t* alu = code.start + size_t(address + j) * kWord;
        const uint32_t d0 = Be32(alu), d1 = Be32(alu + 4), d2 = Be32(alu + 8);
        const uint32_t scalar = d0 >> 26, vector = (d2 >> 24) & 0x1F;
        if (scalar > 50 || scalar == 41 || vector == 30 || vector == 31) return {};
        bool any = false;
        // A clear bit among the top three of d2 means that source is a float constant, with its
        // index in the matching byte. With d2 = 0x60050000 only the first source is one, constant
        // 5.
        if (!(d2 & 0x80000000u)) mark((d2 >> 16) & 0xFF), any = true;
        if (!(d2 & 0x40000000u)) mark((d2 >> 8) & 0xFF), any = true;
        // Scalar operations 42 to 47 read the third constant whatever its selection bit says.
        if (!(d2 & 0x20000000u) || (scalar >= 42 && scalar <= 47)) mark(d2 & 0xFF), any = true;
        // The top bits of d1 count only when a constant is read at all.
        if (any && (d1 & 0xC0000000u)) relative = true;
      }
      // The same shrinking end as in LocateProgram, so instruction bodies are not read as control
      // flow.
      end = std::min(end, address);
    }
  }
  scan.valid = 1;
  if (relative) {
    scan.relative = 1;
    // An index computed at run time can reach constants the scan cannot name, so the whole mask is
    // set while the result stays valid.
    scan.mask.fill(~uint64_t(0));
  }
  return scan;
}

}  // namespace aerolith::native
