// shader_recompiler: turns one captured shader container into HLSL written against the shared shader header.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "xenos_shader_container.h"

namespace shadesmith {

// The seven ways an ALU instruction names a source operand.
enum class AluOperandKind : uint32_t {
  VectorSrc1 = 0,
  VectorSrc2 = 1,
  VectorSrc3 = 2,
  ScalarSrcW = 3,
  ScalarSrcX = 4,
  ScalarConstOperand = 5,
  ScalarTempOperand = 6,
};

enum class ControlFlowNodeKind : uint8_t { Plain = 0, CondJump = 1, Jump = 2, LoopStart = 3, LoopEnd = 4 };

struct ControlFlowNode {
  ControlFlowNodeKind kind = ControlFlowNodeKind::Plain;
  uint32_t target = 0;
};

// One 48-bit control-flow instruction: word 0 the low 32 bits, word 1 the high 16.
struct ControlFlowInstruction {
  uint32_t word0 = 0;
  uint32_t word1 = 0;

  uint32_t opcode() const { return (word1 >> 12) & 0xF; }
  uint32_t execAddress() const { return word0 & 0xFFF; }
  uint32_t execCount() const { return (word0 >> 12) & 7; }
  uint32_t execSequence() const { return (word0 >> 16) & 0xFFF; }
  uint32_t boolConstant() const { return (word1 >> 2) & 0xFF; }
  bool condition() const { return (word1 >> 10) & 1; }
  uint32_t target() const { return word0 & 0x1FFF; }
  bool unconditional() const { return (word0 >> 13) & 1; }
  bool onPredicate() const { return (word0 >> 14) & 1; }
  bool backward() const { return (word1 >> 1) & 1; }
  uint32_t loopConstant() const { return (word0 >> 16) & 0x1F; }
  bool predicatedBreak() const { return (word0 >> 21) & 1; }
  bool isExec() const {
    const uint32_t op = opcode();
    return (op >= 1 && op <= 6) || op == 13 || op == 14;
  }
  bool isEndingExec() const {
    const uint32_t op = opcode();
    return op == 2 || op == 4 || op == 6 || op == 14;
  }
};

// The two control-flow instructions of one microcode slot.
void splitControlFlowSlot(const uint32_t words[3], ControlFlowInstruction out[2]);

class ShaderRecompiler {
 public:
  // Translates the container in `data` (size bytes); the result is left in `out`. Throws TranslationError when
  // the container cannot be translated.
  void recompile(const uint8_t* data, size_t size, std::string_view include);

  std::string out;
  uint32_t indentLevel = 0;
  bool isPixelShader = false;
  std::unordered_map<uint32_t, uint32_t> vertexElements;   // fetch slot address -> element word
  std::unordered_map<uint32_t, std::string> interpolators; // vertex export number -> output name
  std::unordered_map<uint32_t, const ConstantInfo*> floatConstants;
  std::unordered_map<uint32_t, std::string> boolConstants;
  std::unordered_map<uint32_t, std::string> samplers;
  std::unordered_map<uint32_t, uint32_t> blockCloseCounts;
  std::unordered_set<uint32_t> elseStarts;
  uint32_t specConstantsMask = 0;
  uint32_t loopSaveCounter = 0;
  std::vector<uint32_t> loopSaveStack;
  std::unordered_map<uint32_t, uint32_t> integerConstants;
  bool hasShadowMapOffsetScales = false;
  bool hasWaterSpec = false;
  bool structuredOutput = false;

  // Shader facts the translators consult; recompile fills them from the container.
  bool instanced = false;          // a Float4 constant "instance_data": the shader fetches its own vertices
  bool namesShadowMapOffsetScales = false;
  uint8_t outputMask = 0;
  std::set<uint32_t> definedFloatRegisters;  // c registers the shader defines for itself

  // Text helpers shared by the translators.
  std::string emitComponents(uint32_t selectors, bool asSwizzle) const;
  void emitConstantComponents(uint32_t reg, uint32_t selectors);
  std::string aluOperand(const uint32_t* words, AluOperandKind kind) const;
  // The operand with the swizzle letters of the given positions (bit 0 = x .. bit 3 = w).
  std::string aluOperand(const uint32_t* words, AluOperandKind kind, uint32_t positions) const;
  std::string loopConstantText(uint32_t index) const;

  // Instruction translators; words are in host order.
  void translateAlu(const uint32_t* words);
  void translateVertexFetch(const uint32_t* words, uint32_t address);
  void translateTextureFetch(const uint32_t* words);

  // Control flow: the pre-pass and the check that decides between the structured and the fallback form.
  bool structurize(uint32_t begin, uint32_t end, uint32_t exit);
  std::vector<ControlFlowNode> nodes;
  std::unordered_map<uint32_t, uint32_t> loopEndOf;

  // Appends indentLevel tabs.
  void indent();
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    indent();
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
    out += '\n';
  }

 private:
  void writeConstantDeclarations();
  void writeEntrySignature();
  void writeRegisterSetup();
  void buildControlFlowNodes();
  void writeBody();
  void writeControlFlowText(const ControlFlowInstruction& cf, uint32_t cfIndex, bool& openedCondition);
  void writeExecInstructions(const ControlFlowInstruction& cf);
  void writeExitSequence();
  void scanExecInstructions();
  void leaveBlock();

  const XenosShaderContainer* container_ = nullptr;
  uint32_t controlFlowSize_ = 0;
  uint32_t structurizeDepth_ = 0;
  bool aluVectorSource_ = false;   // the current ALU instruction saved its vector destination
  bool usesCubeMapData_ = false;   // a cube operation or a cube fetch reads the shared cube state
  std::set<uint32_t> unnamedTextureSlots_;  // fetched slots no sampler constant names
};

}  // namespace shadesmith
