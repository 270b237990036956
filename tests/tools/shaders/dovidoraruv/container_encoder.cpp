/*
 * Turns instruction descriptions into the big-endian bytes of a shader container. Alu, VertexFetch
 * and TextureFetch pack their fields into three words; alu and fetch wrap these as Instructions,
 * which Program groups under exec entries. Program::microcode places the groups after the control
 * flow and fills in their addresses, and its words fit ContainerPlan::microcode, which encode
 * embeds. Slots from Program::instructionSlot depend on the number of control-flow entries, so add
 * all of those before asking for one. encode appends the sections in order and patches offsets
 * once the positions are known.
 */
#include "container_encoder.h"

#include <cstring>
#include <stdexcept>

namespace shadesmith::test {

namespace {

uint32_t letterIndex(char c) {
  switch (c) {
    case 'x': return 0;
    case 'y': return 1;
    case 'z': return 2;
    case 'w': return 3;
    default: throw std::invalid_argument("not a component letter");
  }
}

// Stores big-endian into bytes that must already exist; neither this nor putU32 grows the vector.
void putU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes[offset] = uint8_t(value >> 8);
  bytes[offset + 1] = uint8_t(value);
}

}  // namespace

void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (24 - 8 * i));
}

// Each two-bit field holds the letter's index minus the field's own position, modulo 4, so "xyzw"
// encodes as 0. A single "x" gives 0, 3, 2, 1 from the low field up, which is 0x6C. The text needs
// at least one letter.
uint8_t swizzle(std::string_view letters) {
  uint8_t value = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    const char c = letters[std::min<size_t>(p, letters.size() - 1)];
    value |= uint8_t(((letterIndex(c) - p) & 3) << (2 * p));
  }
  return value;
}

uint32_t mask(std::string_view letters) {
  uint32_t value = 0;
  for (char c : letters) value |= 1u << letterIndex(c);
  return value;
}

// Uses three bits per destination component and reads four characters, so the text must have that
// many. "xyz1" gives 0, 1, 2, 5, which is 0xA88.
uint32_t selectors(std::string_view letters) {
  uint32_t value = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t s;
    switch (letters[c]) {
      case '0': s = 4; break;
      case '1': s = 5; break;
      case '_': s = 7; break;
      default: s = letterIndex(letters[c]);
    }
    value |= s << (3 * c);
  }
  return value;
}

// The sources sit in reverse: src[0] takes the highest of the three byte fields and flag bits,
// src[2] the lowest. Numbers are masked to their fields, so one that is too large loses its upper
// bits instead of spilling into a neighbour.
void Alu::words(uint32_t out[3]) const {
  out[0] = (vectorDest & 0x3F) | uint32_t(absoluteConstants) << 7 | (scalarDest & 0x3F) << 8 | uint32_t(exportFill) << 14 |
           uint32_t(isExport) << 15 | (vectorMask & 0xF) << 16 | (scalarMask & 0xF) << 20 | uint32_t(vectorSaturate) << 24 |
           uint32_t(scalarSaturate) << 25 | (scalarOp & 0x3F) << 26;
  out[1] = uint32_t(src[2].swizzle) | uint32_t(src[1].swizzle) << 8 | uint32_t(src[0].swizzle) << 16 |
           uint32_t(src[2].negate) << 24 | uint32_t(src[1].negate) << 25 | uint32_t(src[0].negate) << 26 |
           uint32_t(condition) << 27 | uint32_t(predicated) << 28 | uint32_t(relativeUsesA0) << 29 |
           uint32_t(relativeSecond) << 30 | uint32_t(relativeFirst) << 31;
  out[2] = (src[2].reg & 0xFF) | (src[1].reg & 0xFF) << 8 | (src[0].reg & 0xFF) << 16 | (vectorOp & 0x1F) << 24 |
           uint32_t(src[2].temporary) << 29 | uint32_t(src[1].temporary) << 30 | uint32_t(src[0].temporary) << 31;
}

// Temporary 13 (binary 001101) with opBase 42: bit 0 makes the opcode 43, bit 1 is 0 and clears
// the temporary flag, and bits 2-5 stay in place in the swizzle as 0x0C. opBase must be even, or
// its own low bit hides that of the register.
Alu scalarConstantTemp(uint32_t opBase, Source constantSource, uint32_t tempReg, uint8_t tempSwizzle) {
  Alu a;
  a.scalarOp = opBase | (tempReg & 1);
  constantSource.temporary = false;
  // Positions x (bits 0-1) and w (bits 6-7) of the third swizzle serve the two operands; bits 2-5 carry the
  // temporary's upper bits and the third source's temporary flag its bit 1.
  constantSource.swizzle = uint8_t((constantSource.swizzle & 0xC0) | (tempSwizzle & 0x03) | (tempReg & 0x3C));
  a.src[2] = constantSource;
  a.src[2].temporary = (tempReg >> 1) & 1;
  return a;
}

void VertexFetch::words(uint32_t out[3]) const {
  out[0] = 0 | (source & 0x3F) << 5 | (dest & 0x3F) << 12 | (sourceComponent & 3) << 30;
  out[1] = (selectors & 0xFFF) | uint32_t(rounded) << 15 | uint32_t(reusesIndex) << 30 | uint32_t(predicated) << 31;
  out[2] = uint32_t(condition) << 31;
}

void TextureFetch::words(uint32_t out[3]) const {
  uint32_t coordinateBits = 0;
  // Missing letters leave 0, the same as x, and letters after the third are ignored. "xyz" gives
  // 0x24.
  for (size_t i = 0; i < coordinates.size() && i < 3; ++i) coordinateBits |= letterIndex(coordinates[i]) << (2 * i);
  out[0] = (opcode & 0x1F) | (source & 0x3F) << 5 | (dest & 0x3F) << 12 | (slot & 0x1F) << 20 | coordinateBits << 26;
  out[1] = (selectors & 0xFFF) | (magFilter & 3) << 12 | (minFilter & 3) << 14 | (mipFilter & 3) << 16 |
           (anisotropy & 7) << 18 | uint32_t(predicated) << 31;
  // The offsets are stored as five-bit two's complement: -1 becomes 0x1F and -16 becomes 0x10.
  out[2] = (dimension & 3) << 14 | (uint32_t(offsetX) & 0x1F) << 16 | (uint32_t(offsetY) & 0x1F) << 21 |
           uint32_t(condition) << 31;
}

Instruction alu(const Alu& a) {
  Instruction i{};
  a.words(i.words);
  i.fetch = false;
  return i;
}
Instruction fetch(const VertexFetch& f) {
  Instruction i{};
  f.words(i.words);
  i.fetch = true;
  return i;
}
Instruction fetch(const TextureFetch& f) {
  Instruction i{};
  f.words(i.words);
  i.fetch = true;
  return i;
}

// Program::exec passes address 0 here, and Program::microcode ORs in the real one when the layout
// is known.
ControlFlow cfExec(uint32_t opcode, uint32_t address, uint32_t count, uint32_t sequence, uint32_t boolConstant,
                   bool condition) {
  return {(address & 0xFFF) | (count & 7) << 12 | (sequence & 0xFFF) << 16,
          (boolConstant & 0xFF) << 2 | uint32_t(condition) << 10 | (opcode & 0xF) << 12};
}
ControlFlow cfLoopStart(uint32_t loopConstant) { return {(loopConstant & 0x1F) << 16, 7u << 12}; }
ControlFlow cfLoopEnd(uint32_t loopConstant, uint32_t target, bool predicatedBreak, bool condition) {
  return {(target & 0x1FFF) | (loopConstant & 0x1F) << 16 | uint32_t(predicatedBreak) << 21,
          uint32_t(condition) << 10 | 8u << 12};
}
ControlFlow cfJump(uint32_t target, bool unconditional, bool onPredicate, uint32_t boolConstant, bool condition,
                   bool backward) {
  return {(target & 0x1FFF) | uint32_t(unconditional) << 13 | uint32_t(onPredicate) << 14,
          uint32_t(backward) << 1 | (boolConstant & 0xFF) << 2 | uint32_t(condition) << 10 | 11u << 12};
}
ControlFlow cfPlain(uint32_t opcode) { return {0, (opcode & 0xF) << 12}; }

uint32_t Program::exec(std::vector<Instruction> instructions, uint32_t opcode, uint32_t boolConstant, bool condition) {
  // The sequence field has two bits for each of six instructions.
  if (instructions.size() > 6) throw std::invalid_argument("an exec holds at most 6 instructions");
  uint32_t sequence = 0;
  // The low bit of each pair marks a fetch. An ALU instruction followed by two fetches gives
  // binary 010100.
  for (size_t k = 0; k < instructions.size(); ++k) sequence |= uint32_t(instructions[k].fetch) << (2 * k);
  // The group index and instruction count must be taken before the move below, which adds the
  // group and empties the argument.
  cf_.push_back({cfExec(opcode, 0, uint32_t(instructions.size()), sequence, boolConstant, condition), int(groups_.size())});
  groups_.push_back(std::move(instructions));
  return uint32_t(cf_.size() - 1);
}

uint32_t Program::add(ControlFlow cf) {
  // Group -1 makes microcode leave the words of this entry as given.
  cf_.push_back({cf, -1});
  return uint32_t(cf_.size() - 1);
}

// With three control-flow entries the instructions start at slot 2; if the first exec holds four,
// instruction 1 of the second is at 2 + 4 + 1 = 7. An entry added later can shift the result.
uint32_t Program::instructionSlot(uint32_t execIndex, uint32_t k) const {
  uint32_t slot = firstInstructionSlot();
  for (int g = 0; g < cf_[execIndex].group; ++g) slot += uint32_t(groups_[g].size());
  return slot + k;
}

std::vector<uint32_t> Program::microcode() const {
  std::vector<Entry> entries = cf_;
  // Two control-flow entries share one slot of three words, so an odd count is padded. The padding
  // goes into a copy, which leaves the program unchanged and open to further additions.
  if (entries.size() % 2) entries.push_back({cfPlain(0), -1});
  uint32_t slot = uint32_t(entries.size() / 2);
  std::vector<uint32_t> groupAddress(groups_.size());
  for (size_t g = 0; g < groups_.size(); ++g) {
    groupAddress[g] = slot;
    slot += uint32_t(groups_[g].size());
  }
  std::vector<uint32_t> words;
  for (size_t i = 0; i < entries.size(); i += 2) {
    // The address field has 12 bits, so slots must stay below 4096 or the OR would change the
    // count.
    ControlFlow a = entries[i].cf, b = entries[i + 1].cf;
    // An exec with no instructions keeps address 0, like the console's compiler writes it.
    if (entries[i].group >= 0 && !groups_[entries[i].group].empty()) a.word0 |= groupAddress[entries[i].group];
    if (entries[i + 1].group >= 0 && !groups_[entries[i + 1].group].empty()) b.word0 |= groupAddress[entries[i + 1].group];
    words.push_back(a.word0);
    // Each entry is 48 bits wide, so the middle word joins the top of the first to the bottom of
    // the second. {0x1, 0x1000} and {0x12003, 0xC000} become 0x00000001, 0x20031000, 0xC0000001.
    words.push_back((a.word1 & 0xFFFF) | (b.word0 & 0xFFFF) << 16);
    words.push_back((b.word0 >> 16) | (b.word1 & 0xFFFF) << 16);
  }
  for (const auto& group : groups_) {
    for (const Instruction& instruction : group) words.insert(words.end(), instruction.words, instruction.words + 3);
  }
  return words;
}

uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

EncodedContainer encode(const ContainerPlan& plan) {
  EncodedContainer e;
  std::vector<uint8_t>& b = e.bytes;
  const auto align = [&] { b.resize((b.size() + 3) & ~size_t(3)); };
  const auto appendU32 = [&](uint32_t v) {
    b.resize(b.size() + 4);
    putU32(b, b.size() - 4, v);
  };
  b.resize(28);
  // Nonzero flags replace the whole word, stage bit included; otherwise a vertex plan gets
  // 0x102A1101 and a pixel plan 0x102A1100.
  putU32(b, 0, plan.flags ? plan.flags : 0x102A1100u | uint32_t(plan.vertex));

  if (plan.constantTable) {
    e.constantTableOffset = uint32_t(b.size());
    // Name offsets count from here, four bytes into the table, not from constantTableOffset.
    const size_t base = b.size() + 4;
    b.resize(base + 20 + plan.constants.size() * 20);
    putU32(b, base + 12, uint32_t(plan.constants.size()));
    putU32(b, base + 16, 20);
    for (size_t i = 0; i < plan.constants.size(); ++i) {
      const auto& c = plan.constants[i];
      const size_t record = base + 20 + i * 20;
      // All records are reserved before the first name is appended. With two constants the first
      // name lies at 20 + 2 * 20 = 60, and if it is "abc" the second follows at 64.
      putU32(b, record, uint32_t(b.size() - base));
      b.insert(b.end(), c.name.begin(), c.name.end());
      b.push_back(0);
      putU16(b, record + 4, c.set);
      putU16(b, record + 6, c.index);
      putU16(b, record + 8, c.count);
    }
    align();
  }

  // Float definition values go into the data area, which starts after the shader header; their offsets are
  // filled in once it is placed.
  std::vector<size_t> floatRecordOffsets;
  if (!plan.floatDefinitions.empty() || !plan.integerDefinitions.empty()) {
    e.definitionTableOffset = uint32_t(b.size());
    b.resize(b.size() + 20);
    for (const auto& f : plan.floatDefinitions) {
      floatRecordOffsets.push_back(b.size());
      b.resize(b.size() + 8);
      putU16(b, b.size() - 8, f.reg);
      putU16(b, b.size() - 6, f.count);
    }
    // This zero ends the float records and is written even when there are none, so the integer
    // records follow it in both cases.
    appendU32(0);
    for (const auto& i : plan.integerDefinitions) {
      b.resize(b.size() + 4);
      putU16(b, b.size() - 4, i.reg);
      putU16(b, b.size() - 2, uint16_t(i.values.size()));
      for (uint32_t v : i.values) appendU32(v);
      appendU32(0);
    }
    appendU32(0);
  }

  e.shaderOffset = uint32_t(b.size());
  const size_t shader = b.size();
  if (plan.vertex) {
    b.resize(shader + 36);
    putU32(b, shader + 24, 0);
    putU32(b, shader + 28, uint32_t(plan.vertexElements.size()));
    for (uint32_t w : plan.vertexElements) appendU32(w);
  } else {
    b.resize(shader + 32);
    b[shader + 14] = plan.positionRegister;
    b[shader + 31] = plan.outputMask;
  }
  // The interpolator count starts at bit 5, so three are stored as 0x60. Their words follow the
  // vertex elements, if there are any.
  putU32(b, shader + 20, uint32_t(plan.interpolators.size()) << 5);
  for (uint32_t w : plan.interpolators) appendU32(w);

  // Must be taken before any values are appended, since the float and microcode offsets are
  // relative to it. A table that was left out keeps offset 0.
  e.dataOffset = uint32_t(b.size());
  putU32(b, 4, e.dataOffset);
  putU32(b, 16, e.constantTableOffset);
  putU32(b, 20, e.definitionTableOffset);
  putU32(b, 24, e.shaderOffset);
  for (size_t i = 0; i < plan.floatDefinitions.size(); ++i) {
    putU32(b, floatRecordOffsets[i] + 4, uint32_t(b.size() - e.dataOffset));
    std::vector<uint32_t> words = plan.floatDefinitions[i].words;
    // count is in words and is rounded up to a multiple of four: 5 gives 8 words. Missing words
    // become zero and surplus ones are dropped.
    words.resize((size_t(plan.floatDefinitions[i].count) + 3) / 4 * 4);
    for (uint32_t w : words) appendU32(w);
  }
  e.microcodeOffset = uint32_t(b.size() - e.dataOffset);
  putU32(b, shader, e.microcodeOffset);
  // The size is in bytes, four per microcode word.
  putU32(b, shader + 4, uint32_t(plan.microcode.size() * 4));
  for (uint32_t w : plan.microcode) appendU32(w);
  return e;
}

}  // namespace shadesmith::test
