// Builds shader containers from microcode written in the tests: ALU and fetch instruction words, control-flow
// instructions laid out into slots, and the container around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shadesmith::test {

// ---- instruction words ------------------------------------------------------------------------------------------

// Swizzle byte for the letters of positions x..w ("xyzw" is the identity); a shorter text repeats its last letter.
uint8_t swizzle(std::string_view letters);
// Write mask bits from letters ("xz" -> 0b0101).
uint32_t mask(std::string_view letters);
// Fetch destination selectors: x y z w pick a source component, 0 and 1 are constants, _ leaves it unwritten.
uint32_t selectors(std::string_view letters);

struct Source {
  uint32_t reg = 0;        // temporary number (bit 7 = absolute) or constant number
  bool temporary = true;
  uint8_t swizzle = 0;     // identity
  bool negate = false;
};

inline Source temp(uint32_t reg, std::string_view letters = "xyzw", bool negate = false) {
  return {reg, true, swizzle(letters), negate};
}
inline Source constant(uint32_t reg, std::string_view letters = "xyzw", bool negate = false) {
  return {reg, false, swizzle(letters), negate};
}

struct Alu {
  uint32_t vectorOp = 0;
  uint32_t scalarOp = 50;  // retain_prev: no scalar work unless a test asks for it
  uint32_t vectorDest = 0;
  uint32_t scalarDest = 0;
  uint32_t vectorMask = 0;
  uint32_t scalarMask = 0;
  bool isExport = false;
  bool exportFill = false;
  bool vectorSaturate = false;
  bool scalarSaturate = false;
  bool absoluteConstants = false;
  bool predicated = false;
  bool condition = false;
  bool relativeUsesA0 = false;
  bool relativeFirst = false;
  bool relativeSecond = false;
  Source src[3] = {};

  void words(uint32_t out[3]) const;
};

// The scalar "constant op temporary" forms (mulsc, addsc, subsc) spread the temporary over odd fields; this sets
// them for scalar opcode base 42, 44 or 46.
Alu scalarConstantTemp(uint32_t opBase, Source constantSource, uint32_t tempReg, uint8_t tempSwizzle);

struct VertexFetch {
  uint32_t dest = 0;
  uint32_t source = 0;
  uint32_t sourceComponent = 0;
  uint32_t selectors = 0x688;  // xyz1 would be selectors("xyz1"); default "xyzw"
  bool rounded = false;
  bool reusesIndex = false;
  bool predicated = false;
  bool condition = false;

  void words(uint32_t out[3]) const;
};

struct TextureFetch {
  uint32_t opcode = 1;  // 1 tfetch, 19 getWeights
  uint32_t dest = 0;
  uint32_t source = 0;
  uint32_t slot = 0;
  std::string_view coordinates = "xyz";
  uint32_t selectors = 0;
  uint32_t dimension = 1;  // 0 1D, 1 2D, 2 3D, 3 Cube
  int offsetX = 0, offsetY = 0;  // half texels, -16..15
  uint32_t magFilter = 0, minFilter = 0, mipFilter = 0, anisotropy = 0;
  bool predicated = false;
  bool condition = false;

  void words(uint32_t out[3]) const;
};

struct Instruction {
  uint32_t words[3];
  bool fetch;
};
Instruction alu(const Alu& a);
Instruction fetch(const VertexFetch& f);
Instruction fetch(const TextureFetch& f);

// ---- control flow -----------------------------------------------------------------------------------------------

struct ControlFlow {
  uint32_t word0 = 0;
  uint32_t word1 = 0;  // high 16 bits
};

ControlFlow cfExec(uint32_t opcode, uint32_t address, uint32_t count, uint32_t sequence, uint32_t boolConstant = 0,
                   bool condition = false);
ControlFlow cfLoopStart(uint32_t loopConstant);
ControlFlow cfLoopEnd(uint32_t loopConstant, uint32_t target, bool predicatedBreak = false, bool condition = false);
ControlFlow cfJump(uint32_t target, bool unconditional, bool onPredicate = false, uint32_t boolConstant = 0,
                   bool condition = false, bool backward = false);
ControlFlow cfPlain(uint32_t opcode);

// Lays out a control-flow program and the instructions of its execs: control-flow slots first, then every exec's
// instructions in the order the execs were added.
class Program {
 public:
  // Adds an exec with its instructions (at most 6). Returns its control-flow index.
  uint32_t exec(std::vector<Instruction> instructions, uint32_t opcode = 1, uint32_t boolConstant = 0,
                bool condition = false);
  uint32_t add(ControlFlow cf);
  uint32_t size() const { return uint32_t(cf_.size()); }
  // The microcode slot of instruction k of the exec at control-flow index execIndex (the key of a vertex
  // element that this fetch reads).
  uint32_t instructionSlot(uint32_t execIndex, uint32_t k) const;
  // The slot at which the instructions of the first exec start.
  uint32_t firstInstructionSlot() const { return (uint32_t(cf_.size()) + 1) / 2; }
  std::vector<uint32_t> microcode() const;

 private:
  struct Entry {
    ControlFlow cf;
    int group = -1;  // index into groups_ for execs
  };
  std::vector<Entry> cf_;
  std::vector<std::vector<Instruction>> groups_;
};

// ---- container ---------------------------------------------------------------------------------------------------

enum Set : uint16_t { kBool = 0, kInt4 = 1, kFloat4 = 2, kSampler = 3 };

struct ContainerPlan {
  struct Constant {
    std::string name;
    uint16_t set;
    uint16_t index;
    uint16_t count = 1;
  };
  struct FloatDefinition {
    uint16_t reg;
    uint16_t count;
    std::vector<uint32_t> words;  // padded with zeros to whole registers
  };
  struct IntegerDefinition {
    uint16_t reg;
    std::vector<uint32_t> values;
  };

  bool vertex = false;
  uint32_t flags = 0;  // 0: the tag with the stage bit
  bool constantTable = true;
  std::vector<Constant> constants;
  std::vector<FloatDefinition> floatDefinitions;
  std::vector<IntegerDefinition> integerDefinitions;
  uint8_t positionRegister = 0xFF;
  uint8_t outputMask = 1;
  std::vector<uint32_t> vertexElements;  // (usage << 12) | (index << 16) | fetch key
  std::vector<uint32_t> interpolators;   // index | usage << 4 | register << 8
  std::vector<uint32_t> microcode;
};

struct EncodedContainer {
  std::vector<uint8_t> bytes;
  uint32_t constantTableOffset = 0;
  uint32_t definitionTableOffset = 0;
  uint32_t shaderOffset = 0;
  uint32_t dataOffset = 0;
  uint32_t microcodeOffset = 0;  // from dataOffset
};

EncodedContainer encode(const ContainerPlan& plan);

uint32_t floatBits(float value);
inline uint32_t vertexElement(uint32_t usage, uint32_t index, uint32_t fetchKey) {
  return usage << 12 | index << 16 | fetchKey;
}
inline uint32_t interpolator(uint32_t usage, uint32_t index, uint32_t reg) { return index | usage << 4 | reg << 8; }

// Writes a big-endian word into the bytes (for damaging a container in tests).
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

}  // namespace shadesmith::test
