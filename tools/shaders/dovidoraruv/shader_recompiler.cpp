/*
 * Turns a compiled Xbox 360 shader into HLSL text that builds for both SPIR-V and the non-SPIR-V
 * path. recompile reads the container, derives the flags that steer later output, then appends to
 * the shared string out in a fixed order: constants, entry signature, register setup, body. The
 * early writers also fill lookup tables (floatConstants, samplers, boolConstants,
 * integerConstants, interpolators, vertexElements), so code that turns instructions into text has
 * to run after them. aluOperand and the component helpers decode bit fields from instruction words
 * and use those tables to choose between a constant's name, a local or a runtime lookup.
 */
#include "shader_recompiler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vertex_post_passes.h"

namespace shadesmith {

namespace {

// Indexed by a 3-bit fetch selector: 0 to 3 pick a component, 4 and 5 are the constants 0 and 1,
// and the last two entries are padding. Code that needs a plain component letter masks its index
// to 0..3 first.
constexpr std::string_view kComponentLetters = "xyzw01__";
// The order fixes the layout of the descriptor indices: entry k starts at byte k * 64 of the
// shared constants, so reordering the names would make shaders read the wrong kind of descriptor.
constexpr const char* kTextureKinds[3] = {"2D", "3D", "Cube"};

// Vertex input locations: with the Vulkan buffer layout, and without it. 0 = none.
uint32_t bufferLayoutLocation(uint32_t usage, uint32_t index) {
  // Results are one higher than the real location so that 0 can mean "none" while location 0 stays
  // usable. Callers subtract 1: Normal 1 returns 7, which is location 6.
  switch (usage) {
    case 0: return index <= 4 ? 1 + index : 0;                  // Position 0..4 -> 0..4
    case 3: return index <= 1 ? 1 + 5 + index : 0;              // Normal 0, 1 -> 5, 6
    case 6: return index == 0 ? 1 + 7 : 0;                      // Tangent 0 -> 7
    case 7: return index == 0 ? 1 + 8 : 0;                      // Binormal 0 -> 8
    case 2: return index == 0 ? 1 + 9 : 0;                      // BlendIndices 0 -> 9
    case 1: return index == 0 ? 1 + 10 : 0;                     // BlendWeight 0 -> 10
    case 10: return index <= 1 ? 1 + 11 + index : 0;            // Color 0, 1 -> 11, 12
    case 5: return index <= 15 ? 1 + 13 + index : 0;            // TexCoord 0..15 -> 13..28
    default: return 0;
  }
}

uint32_t plainLayoutLocation(uint32_t usage, uint32_t index) {
  switch (usage) {
    case 0: return index == 0 ? 1 + 0 : index == 1 ? 1 + 15 : 0;
    case 3: return index == 0 ? 1 + 1 : 0;
    case 6: return index == 0 ? 1 + 2 : 0;
    case 7: return index == 0 ? 1 + 3 : 0;
    case 2: return index == 0 ? 1 + 9 : 0;
    case 1: return index == 0 ? 1 + 10 : 0;
    case 10: return index == 0 ? 1 + 8 : index == 1 ? 1 + 11 : 0;
    // TexCoord 0..3 go to 4..7 and TexCoord 4..7 to 12..15, because 8..11 belong to Color and the
    // blend inputs.
    case 5: return index <= 3 ? 1 + 4 + index : index <= 7 ? 1 + 12 + (index - 4) : 0;
    default: return 0;
  }
}

// The plain layout gives Position1 and TexCoord7 the same location and leaves some pairs without one; glslang
// and the SPIR-V rules reject both, so such an input takes the lowest location that no input of this shader has
// in the table. The table fills locations 0-15, the vertex attributes every Vulkan device has, and a shader uses
// few of them, so the spare one stays below 16; only a shader of more than 16 inputs goes above.

}  // namespace

// Three 32-bit words hold two 48-bit instructions, so the middle word is shared: its low half ends
// the first instruction and its high half begins the second. For 0x11112222, 0x33334444,
// 0x55556666 the first is word0 0x11112222, word1 0x4444, and the second is word0 0x66663333,
// word1 0x5555.
void splitControlFlowSlot(const uint32_t words[3], ControlFlowInstruction out[2]) {
  out[0].word0 = words[0];
  out[0].word1 = words[1] & 0xFFFF;
  out[1].word0 = (words[2] << 16) | (words[1] >> 16);
  out[1].word1 = words[2] >> 16;
}

void ShaderRecompiler::indent() { out.append(indentLevel, '\t'); }

// Walks four 3-bit selectors, one per destination component, and skips those above 3, which read
// nothing from the source. Called once with asSwizzle and once without, it gives two lists of
// equal length for the right and left side of one assignment. Selectors 0xF01 (1, 0, 4, 7) give
// "yx" as the swizzle and "xy" as the destination.
std::string ShaderRecompiler::emitComponents(uint32_t selectors, bool asSwizzle) const {
  std::string text;
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t selector = (selectors >> (3 * c)) & 7;
    if (selector > 3) continue;
    text += asSwizzle ? kComponentLetters[selector] : kComponentLetters[c];
  }
  return text;
}

// Handles the selectors that emitComponents leaves out: 4 writes 0.0 and 5 writes 1.0. With 6 or 7
// neither method writes the component, so the register keeps its old value there. For 0xF01 this
// emits one line, which sets z to 0.0.
void ShaderRecompiler::emitConstantComponents(uint32_t reg, uint32_t selectors) {
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t selector = (selectors >> (3 * c)) & 7;
    if (selector == 4) line("r{}.{} = 0.0;", reg, kComponentLetters[c]);
    if (selector == 5) line("r{}.{} = 1.0;", reg, kComponentLetters[c]);
  }
}

// integerConstants is filled by writeRegisterSetup, so a call before that step would miss the
// shader's own definitions and fall back to the runtime lookup. A found value is the packed 32-bit
// word, with its four byte fields still together.
std::string ShaderRecompiler::loopConstantText(uint32_t index) const {
  const auto found = integerConstants.find(index);
  if (found != integerConstants.end()) return fmt::format("0x{:X}u", found->second);
  return fmt::format("g_LoopConstant({})", index);
}

// Chooses which component positions the operand must supply, as a bit mask with x in bit 0, and
// leaves the decoding to the other overload. Opcodes 15, 19, 16 and 17 read a fixed number of
// components whatever the write mask is; the other vector operations follow the mask, so that both
// sides of the assignment have the same width.
std::string ShaderRecompiler::aluOperand(const uint32_t* w, AluOperandKind kind) const {
  const uint32_t vectorOp = (w[2] >> 24) & 0x1F;
  const uint32_t vectorMask = (w[0] >> 16) & 0xF;
  const uint32_t scalarMask = (w[0] >> 20) & 0xF;
  const bool isExport = (w[0] >> 15) & 1;
  uint32_t positions;
  switch (kind) {
    // Scalar operands supply one component: position w (mask 8) for the first two kinds, position
    // x (mask 1) for the next two.
    case AluOperandKind::ScalarSrcW:
    case AluOperandKind::ScalarConstOperand: positions = 8; break;
    case AluOperandKind::ScalarSrcX:
    case AluOperandKind::ScalarTempOperand: positions = 1; break;
    default:
      if (vectorOp == 15 || vectorOp == 19) {
        positions = 0xF;
      } else if (vectorOp == 16) {
        positions = 0x7;
      } else if (vectorOp == 17) {
        positions = kind == AluOperandKind::VectorSrc3 ? 0x1 : 0x3;
      } else if (vectorOp == 28) {
        // dst combines fixed components of both sources; the result is sliced to the written components instead.
        positions = 0xF;
      } else {
        // An export whose scalar unit takes some components writes the vector result to the rest only; the
        // operands follow those components so that the assignment keeps every component in its place.
        const uint32_t written = isExport ? vectorMask & ~scalarMask : vectorMask;
        // The mask must not be empty, or the operand would end in a bare dot. If the scalar unit
        // takes every written component, the full vector mask is used, and if that is empty too,
        // x. An export with vector mask 0xF and scalar mask 0x8 leaves 0x7, a three-letter
        // swizzle.
        positions = written ? written : vectorMask ? vectorMask : 1;
      }
      break;
  }
  return aluOperand(w, kind, positions);
}

// Decodes one source operand into text such as "-abs(r3.xyz)". Each kind keeps its register byte,
// swizzle byte, negate bit and temporary bit in different places in the three words, so the switch
// gathers them first and the rest works on common values.
std::string ShaderRecompiler::aluOperand(const uint32_t* w, AluOperandKind kind, uint32_t positions) const {
  uint32_t regByte, swizzle;
  bool negate, temporary;
  switch (kind) {
    case AluOperandKind::VectorSrc1:
      regByte = (w[2] >> 16) & 0xFF, swizzle = (w[1] >> 16) & 0xFF, negate = (w[1] >> 26) & 1, temporary = (w[2] >> 31) & 1;
      break;
    case AluOperandKind::VectorSrc2:
      regByte = (w[2] >> 8) & 0xFF, swizzle = (w[1] >> 8) & 0xFF, negate = (w[1] >> 25) & 1, temporary = (w[2] >> 30) & 1;
      break;
    case AluOperandKind::ScalarConstOperand:
      regByte = w[2] & 0xFF, swizzle = w[1] & 0xFF, negate = (w[1] >> 24) & 1, temporary = false;
      break;
    case AluOperandKind::ScalarTempOperand:
      // The register number is scattered because this operand shares the swizzle byte with the
      // constant operand: bits 0-1 swizzle x, bits 6-7 swizzle w for the constant, and bits 2-5
      // carry the upper part of this number. With 0x14 in those bits and both single bits set, the
      // result is 0x14 | 2 | 1, so r23.
      regByte = (w[1] & 0x3C) | (((w[2] >> 29) & 1) << 1) | ((w[0] >> 26) & 1);
      swizzle = w[1] & 0xFF, negate = (w[1] >> 24) & 1, temporary = true;
      break;
    default:
      regByte = w[2] & 0xFF, swizzle = w[1] & 0xFF, negate = (w[1] >> 24) & 1, temporary = (w[2] >> 29) & 1;
      break;
  }
  const bool scalarKind = kind == AluOperandKind::ScalarSrcW || kind == AluOperandKind::ScalarSrcX ||
                          kind == AluOperandKind::ScalarTempOperand;
  std::string base;
  bool absolute;
  if (temporary) {
    const uint32_t number = regByte & 0x3F;
    absolute = kind == AluOperandKind::ScalarTempOperand ? (w[0] >> 7) & 1 : (regByte >> 7) & 1;
    // When the flag is set, a scalar operand that names the register in the low six bits of word 0
    // is read from aluVectorSource instead. Vector operands keep reading the register itself.
    if (scalarKind && aluVectorSource_ && number == (w[0] & 0x3F)) {
      base = "aluVectorSource";
    } else {
      base = fmt::format("r{}", number);
    }
  } else {
    const uint32_t number = regByte;
    // A constant number needs all eight bits of the register byte, so there is no room for the
    // absolute flag that a temporary keeps in bit 7. Constant operands therefore share one flag in
    // word 0.
    absolute = (w[0] >> 7) & 1;
    const bool firstTemp = (w[2] >> 31) & 1, secondTemp = (w[2] >> 30) & 1;
    // There are two relative-addressing bits for up to three constant operands, handed out in
    // operand order: the first constant takes bit 31 and later ones bit 30. If source 1 is a
    // temporary and sources 2 and 3 are constants, source 2 uses bit 31 and source 3 uses bit 30.
    uint32_t relativeBit;
    if (kind == AluOperandKind::VectorSrc1) {
      relativeBit = 31;
    } else if (kind == AluOperandKind::VectorSrc2) {
      relativeBit = firstTemp ? 31 : 30;
    } else {
      relativeBit = firstTemp && secondTemp ? 31 : 30;
    }
    const auto named = floatConstants.find(number);
    // Relative addressing is tested before the names, since the register is known only when the
    // shader runs. The index comes from aL when bit 29 is clear, otherwise from aluAddress for
    // scalar operands and a0 for vector ones. Constant 12 can thus become "CONST_REL(12 + aL)".
    if ((w[1] >> relativeBit) & 1) {
      const bool addressRegister = (w[1] >> 29) & 1;
      const bool scalarAddress = kind == AluOperandKind::ScalarSrcW || kind == AluOperandKind::ScalarSrcX ||
                                 kind == AluOperandKind::ScalarConstOperand;
      base = fmt::format("CONST_REL({} + {})", number, !addressRegister ? "aL" : scalarAddress ? "aluAddress" : "a0");
    } else if (named != floatConstants.end()) {
      // A constant of several registers is a macro that takes an index relative to its start: if
      // it begins at register 20, operand 22 becomes name(2). A single register is an object-like
      // macro and must be written without parentheses.
      const ConstantInfo& constant = *named->second;
      base = constant.registerCount < 2
                 ? std::string(constant.name)
                 : fmt::format("{}({}{})", constant.name, number - constant.registerIndex, "");
    } else if (definedFloatRegisters.count(number)) {
      base = fmt::format("c{}", number);
    } else {
      // Neither named nor defined by the shader: read the register file, as the console would.
      base = fmt::format("CONST_REL({})", number);
    }
  }
  std::string text;
  // The sign goes outside abs(), so an operand with both flags set is the negated absolute value;
  // the other nesting would lose the sign.
  if (negate) text += '-';
  if (absolute) text += "abs(";
  text += base;
  text += '.';
  for (uint32_t p = 0; p < 4; ++p) {
    if (!((positions >> p) & 1)) continue;
    // Each 2-bit swizzle field is an offset from its own position, not a component number, so a
    // swizzle byte of 0 is the identity. Byte 0x1B holds the offsets 3, 2, 1, 0 for x to w, and
    // every position lands on w: ".wwww".
    text += kComponentLetters[(p + ((swizzle >> (2 * p)) & 3)) & 3];
  }
  if (absolute) text += ')';
  return text;
}

// Writes each constant as a macro with the same name in both branches of the __spirv__ test, so
// the body can be generated once for both. It also fills floatConstants, samplers and
// boolConstants, which must happen before the body is translated.
void ShaderRecompiler::writeConstantDeclarations() {
  const auto& constants = container_->constants;
  const char* stage = isPixelShader ? "Pixel" : "Vertex";
  // Relies on hasShadowMapOffsetScales being set already. A match wraps the constant's access in
  // kxRtFade, and both branches have to apply it to keep their results equal.
  const auto fades = [&](const ConstantInfo& c) {
    return isPixelShader && hasShadowMapOffsetScales && c.name == "depthBias_FadeRange_FalloffStart_FalloffRate";
  };
  // Slots that texture fetches read without a sampler constant get the default name "s<slot>"; declaring it
  // like a named sampler keeps the text compilable.
  std::vector<std::pair<std::string, uint32_t>> samplerDeclarations;
  for (const ConstantInfo& c : constants) {
    if (c.registerSet == RegisterSet::Sampler) samplerDeclarations.emplace_back(c.name, c.registerIndex);
  }
  for (uint32_t slot : unnamedTextureSlots_) {
    std::string name = fmt::format("s{}", slot);
    for (const auto& [existing, _] : samplerDeclarations) {
      // Sharing the name would define the same macro twice with different slots, so translation
      // stops with an error instead.
      if (existing == name) throw TranslationError(fmt::format("texture slot {} has no sampler and its default name is taken", slot));
    }
    samplerDeclarations.emplace_back(std::move(name), slot);
  }

  // Declared before the __spirv__ test so that it exists in both branches. In the non-SPIR-V
  // branch kxVsc reads it to choose between the current and the previous constants, which lets the
  // same code run against either set.
  if (!isPixelShader) out += "static bool kxPrevConsts = false;\n\n";
  out += "#ifdef __spirv__\n\n";
  const auto samplerDefines = [&](std::string_view name, uint32_t slot) {
    for (uint32_t k = 0; k < 3; ++k) {
      // Byte offsets: four bytes per slot, 64 bytes (16 slots) per texture kind, then the samplers
      // from 192. Slot 5 has its Cube index at 2 * 64 + 20 = 148 and its sampler index at 212.
      line("#define {}_Texture{}DescriptorIndex KX_SHARED_UINT({})", name, kTextureKinds[k], k * 64 + slot * 4);
    }
    line("#define {}_SamplerDescriptorIndex KX_SHARED_UINT({})", name, slot * 4 + 192);
  };
  // Float and sampler defines in one pass, in table order; the default-named slots follow the table.
  for (const ConstantInfo& c : constants) {
    if (c.registerSet == RegisterSet::Sampler) samplerDefines(c.name, c.registerIndex);
    if (c.registerSet != RegisterSet::Float4) continue;
    if (c.registerCount < 2) {
      if (fades(c)) {
        line("#define {} kxRtFade(KX_LOAD_FLOAT4({}, {}))", c.name, stage, c.registerIndex * 16);
      } else {
        line("#define {} KX_LOAD_FLOAT4({}, {})", c.name, stage, c.registerIndex * 16);
      }
    } else {
      // The limit is the end of the 256-register file, not the constant's own length. For a
      // constant at register 200, indices below 56 are loaded and higher ones give 0.0. The min()
      // is still needed because select() evaluates both values, so the load must stay in range
      // even when its result is dropped.
      line("#define {}(INDEX) select((INDEX) < {}, KX_LOAD_FLOAT4({}, ({} + min(INDEX, {})) * 16), 0.0)", c.name,
           256 - c.registerIndex, stage, c.registerIndex, 255 - c.registerIndex);
    }
    // The range is cut at 256 for constants that claim registers past the file. emplace keeps an
    // existing entry, so where two constants overlap the earlier one in the table names the
    // register. The stored pointers refer to the container's table and are valid only as long as
    // it is.
    const uint32_t end = std::min<uint32_t>(uint32_t(c.registerIndex) + c.registerCount, 256);
    for (uint32_t r = c.registerIndex; r < end; ++r) floatConstants.emplace(r, &c);
  }
  for (uint32_t slot : unnamedTextureSlots_) samplerDefines(fmt::format("s{}", slot), slot);
  for (const ConstantInfo& c : constants) {
    if (c.registerSet == RegisterSet::Sampler) samplers.emplace(c.registerIndex, std::string(c.name));
  }
  // The cast to uint turns a negative index into a huge one, so a single comparison rejects both
  // ends: -1 becomes 4294967295 and reads 0.0.
  line("#define CONST_REL(INDEX) select((uint)(INDEX) < 256, KX_LOAD_FLOAT4({}, min((uint)(INDEX), 255) * 16), 0.0)", stage);
  out += "\n#else\n\n";
  line("cbuffer {}ShaderConstants : register(b{}, space4)", stage, isPixelShader ? 1 : 0);
  out += "{\n";
  line("\tfloat4 g_{}ShaderConstantsArr[256] : packoffset(c0);", stage);
  out += "};\n\n";
  if (!isPixelShader) {
    out += "cbuffer PrevVertexShaderConstants : register(b3, space4)\n{\n\tfloat4 g_VertexShaderConstantsPrevArr[256] : "
           "packoffset(c0);\n};\n\nfloat4 kxVsc(uint i) { return kxPrevConsts ? g_VertexShaderConstantsPrevArr[i] : "
           "g_VertexShaderConstantsArr[i]; }\n\n";
  }
  const std::string relative = isPixelShader ? fmt::format("{}[{}]", "g_PixelShaderConstantsArr", "min((uint)(INDEX), 255)")
                                             : fmt::format("kxVsc({})", "min((uint)(INDEX), 255)");
  line("#define CONST_REL(INDEX) select((uint)(INDEX) < 256, {}, 0.0)", relative);
  for (const ConstantInfo& c : constants) {
    if (c.registerSet != RegisterSet::Float4) continue;
    if (c.registerCount < 2) {
      const std::string access = isPixelShader ? fmt::format("g_PixelShaderConstantsArr[{}]", c.registerIndex)
                                               : fmt::format("kxVsc({})", c.registerIndex);
      if (fades(c)) {
        line("#define {} kxRtFade({})", c.name, access);
      } else {
        line("#define {} {}", c.name, access);
      }
    } else {
      // Goes through CONST_REL so that arrays get its range check and, in vertex shaders, its
      // choice between current and previous constants.
      line("#define {}(INDEX) CONST_REL({} + (INDEX))", c.name, c.registerIndex);
    }
  }
  out += "\n";
  out += "cbuffer SharedConstants : register(b2, space4)\n";
  out += "{\n";
  for (const auto& [name, slot] : samplerDeclarations) {
    const char letter = kComponentLetters[slot % 4];
    for (uint32_t k = 0; k < 3; ++k) {
      // Must describe the same bytes as the SPIR-V defines above. Slot 5 gives c9.y for Cube,
      // which is 9 * 16 + 4 = 148, and c13.y for the sampler, which is 212. A change to one layout
      // needs the same change in the other.
      line("\tuint {}_Texture{}DescriptorIndex : packoffset(c{}.{});", name, kTextureKinds[k], k * 4 + slot / 4, letter);
    }
    line("\tuint {}_SamplerDescriptorIndex : packoffset(c{}.{});", name, slot / 4 + 12, letter);
  }
  out += "\tDEFINE_SHARED_CONSTANTS();\n";
  out += "};\n\n";
  out += "#endif\n";
  for (const ConstantInfo& c : constants) {
    if (c.registerSet != RegisterSet::Bool) continue;
    // Both stages share one bit array, with pixel shader booleans in the bits from 128 up:
    // register 3 is bit 131 in a pixel shader and bit 3 in a vertex shader. boolConstants uses
    // this shifted number as its key.
    const uint32_t bit = isPixelShader ? c.registerIndex + 128u : c.registerIndex;
    line("\t#define {} BOOL_BIT({})", c.name, bit);
    boolConstants.emplace(bit, std::string(c.name));
  }
  out += "\n";
}

// Opens main and leaves its brace open for recompile to close. Both stages list the whole
// kInterpolators table in the same order and with the same locations, used or not, so that any
// vertex shader output matches any pixel shader input.
void ShaderRecompiler::writeEntrySignature() {
  constexpr std::string_view kBuffersIf = "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n";
  out += "#ifndef __spirv__\n";
  out += isPixelShader ? "[shader(\"pixel\")]\n" : "[shader(\"vertex\")]\n";
  out += "#endif\n";
  out += "void main(\n";
  if (isPixelShader) {
    out += "\tin float4 iPos : SV_Position,\n";
    for (const Interpolator& i : kInterpolators) {
      out += kBuffersIf;
      fmt::format_to(std::back_inserter(out), "[[vk::location({})]]", i.location);
      out += "\n";
      out += "#endif\n";
      fmt::format_to(std::back_inserter(out), "\tin {3}float4 i{0}{1} : {2}{1},", kUsageNames[i.usage], i.index,
                     kUsageSemantics[i.usage], "");
      out += "\n";
    }
    out += "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(21)]]\n#endif\n";
    out += "\tin float4 iKxMotionPrev : KX_MOTION0,\n";
    out += "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(22)]]\n#endif\n";
    out += "\tin float4 iKxMotionCur : KX_MOTION1,\n";
    if (namesShadowMapOffsetScales) {
      out += "#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(20)]]\n#endif\n";
      out += "\tin float4 iKxLight : KXLIGHT0,\n";
    }
    out += "#ifdef __spirv__\n";
    out += "\tin bool iFace : SV_IsFrontFace\n";
    out += "#else\n";
    out += "\tin uint iFace : SV_IsFrontFace\n";
    out += "#endif\n";
    // Bits 0 to 3 of outputMask select the colour targets and bit 4 the depth output. A mask of
    // 0x11 declares oC0 and oDepth; the motion output is added in every case and takes target 4.
    for (uint32_t target = 0; target < 4; ++target) {
      if ((outputMask >> target) & 1) fmt::format_to(std::back_inserter(out), ",\n\tout float4 oC{0} : SV_Target{0}", target);
    }
    if ((outputMask >> 4) & 1) out += ",\n\tout float oDepth : SV_Depth";
    out += ",\n\tout float4 oKxMotion : SV_Target4";
  } else {
    std::set<std::pair<uint32_t, uint32_t>> declared;
    std::set<uint32_t> plainLocationsUsed;
    // Collects the table locations of all inputs before any is assigned. Without this first pass,
    // a spare location could go to an early input and then be claimed by a later one that owns it
    // in the table.
    if (!instanced) {
      for (uint32_t word : container_->vertexElementWords) {
        if (const uint32_t plain = plainLayoutLocation((word >> 12) & 0xF, (word >> 16) & 0xF)) plainLocationsUsed.insert(plain - 1);
      }
    }
    std::set<uint32_t> plainLocationsTaken;
    uint32_t nextSpareLocation = 0;
    for (uint32_t word : container_->vertexElementWords) {
      // Stored before the two skips below, because the entry is needed for each element even when
      // no input is declared for it: for instanced shaders, and for a second element with the same
      // semantic.
      vertexElements[word & 0xFFF] = word;
      if (instanced) continue;
      const uint32_t usage = (word >> 12) & 0xF;
      const uint32_t index = (word >> 16) & 0xF;
      if (!declared.insert({usage, index}).second) continue;
      out += "\t";
      out += kBuffersIf;
      if (const uint32_t location = bufferLayoutLocation(usage, index)) {
        fmt::format_to(std::back_inserter(out), "[[vk::location({})]] ", location - 1);
      } else {
        // The error sits inside the KX_VULKAN_BUFFERS branch, so such a shader still compiles in
        // the other configurations.
        out += "\n#error Unsupported KX Vulkan vertex semantic\n";
      }
      out += "\n#else\n";
      uint32_t plain = plainLayoutLocation(usage, index);
      // With Position0, Position1 and TexCoord7 in that order, the table uses 0 and 15. Position1
      // takes 15, and TexCoord7 finds it taken, skips 0 and gets 1. The counter isn't advanced
      // after use; the insert into plainLocationsTaken makes the next search step over it.
      if (plain == 0 || plainLocationsTaken.count(plain - 1)) {
        while (plainLocationsUsed.count(nextSpareLocation) || plainLocationsTaken.count(nextSpareLocation)) ++nextSpareLocation;
        plain = 1 + nextSpareLocation;
      }
      plainLocationsTaken.insert(plain - 1);
      fmt::format_to(std::back_inserter(out), "[[vk::location({})]] ", plain - 1);
      out += "\n#endif\n";
      fmt::format_to(std::back_inserter(out), "in {0} i{1}{2} : {3}{2},", kUsageTypeNames[usage], kUsageNames[usage],
                     index, kUsageSemantics[usage]);
      out += "\n";
    }
    out += "\tin uint iVertexId : SV_VertexID,\n";
    out += "\tout precise float4 oPos : SV_Position";
    for (const Interpolator& i : kInterpolators) {
      out += ",\n";
      out += kBuffersIf;
      fmt::format_to(std::back_inserter(out), "[[vk::location({})]]", i.location);
      out += "\n";
      out += "#endif\n";
      fmt::format_to(std::back_inserter(out), "\tout float4 o{0}{1} : {2}{1}", kUsageNames[i.usage], i.index,
                     kUsageSemantics[i.usage]);
    }
    out += ",\n#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(20)]]\n#endif\n";
    out += "\tout float4 oKxLight : KXLIGHT0";
  }
  out += ")\n";
  out += "{\n";
  if (isPixelShader) out += "\toKxMotion = kxMotionNdc(iKxMotionPrev, iKxMotionCur);\n";
  // The exit sequence's alpha blocks read colour 0; without the output they read this local.
  if (isPixelShader && !(outputMask & 1)) out += "\tfloat4 oC0 = 0.0;\n";
}

// Writes the start of main: the shader's own constants as locals, the inputs copied into
// registers, and zero values for everything else. Constants come first because the shadow rotation
// changes them in place before the body reads them.
void ShaderRecompiler::writeRegisterSetup() {
  const bool hasShadowAtlas =
      isPixelShader && container_->hasConstant("g_ShadowMapTextureAtlas", RegisterSet::Sampler);
  std::vector<uint32_t> shadowOffsetRegisters;
  std::set<uint32_t> declaredConstants;
  for (const FloatDefinition& definition : container_->floatDefinitions) {
    for (size_t position = 0; position * 4 < definition.words.size(); ++position) {
      const uint32_t* v = &definition.words[position * 4];
      // Pixel shader constants are numbered from 256 in the container, so the base is removed to
      // match the numbers that operands use.
      const uint32_t n = definition.firstRegister + uint32_t(position) - (isPixelShader ? 256 : 0);
      // A register defined twice keeps the later values, as the console's constant load would.
      const bool redefinition = !declaredConstants.insert(n).second;
      // A second declaration of the same name wouldn't compile, so a repeated register is written
      // as a plain assignment.
      const char* declaration = redefinition ? "" : "float4 ";
      bool shadowOffset = false;
      if (hasShadowAtlas) {
        bool allOffsets = true, anyNonZero = false;
        for (int c = 0; c < 4; ++c) {
          float value;
          std::memcpy(&value, &v[c], 4);
          const float texels = value * 4096.0f * 4.0f;
          // Accepts components that are whole multiples of 1/16384 and at most 8 of them in size:
          // 1/2048 gives 8 and passes, 1.0 gives 16384 and fails. The negated comparison also
          // rejects NaN. A vector of zeros would pass too, so anyNonZero excludes it.
          if (!(std::fabs(texels) <= 8.0f) || texels != std::trunc(texels)) allOffsets = false;
          if (value != 0.0f) anyNonZero = true;
        }
        shadowOffset = allOffsets && anyNonZero;
      }
      const bool hasRange = v[0] == 0x443B8000 || v[1] == 0x443B8000 || v[2] == 0x443B8000 || v[3] == 0x443B8000;
      if (shadowOffset) {
        // Each register is listed once even if it is defined twice; a second entry would rotate
        // and scale its offsets twice.
        if (std::find(shadowOffsetRegisters.begin(), shadowOffsetRegisters.end(), n) == shadowOffsetRegisters.end())
          shadowOffsetRegisters.push_back(n);
        line("\t{}c{} = asfloat(uint4(0x{:X}, 0x{:X}, 0x{:X}, 0x{:X})){};", declaration, n, v[0], v[1], v[2], v[3],
             " * g_ShadowAtlasTexelScale");
      } else if (hasShadowMapOffsetScales && hasRange) {
        std::string parts[4];
        for (int c = 0; c < 4; ++c) {
          // Components with this exact bit pattern are multiplied by a factor of at least 1.0, and
          // the others keep their bits. Writing values through asfloat avoids any rounding from
          // decimal text.
          parts[c] = v[c] == 0x443B8000 ? "(asfloat(0x443B8000u) * max(kxRtShadowRangeScale(g_ShadowRange), 1.0))"
                                        : fmt::format("asfloat(0x{:X}u)", v[c]);
        }
        line("\t{}c{} = float4({}, {}, {}, {});", declaration, n, parts[0], parts[1], parts[2], parts[3]);
      } else {
        line("\t{}c{} = asfloat(uint4(0x{:X}, 0x{:X}, 0x{:X}, 0x{:X})){};", declaration, n, v[0], v[1], v[2], v[3], "");
      }
    }
  }
  std::set<uint32_t> declaredIntegers;
  for (const IntegerDefinition& definition : container_->integerDefinitions) {
    for (size_t position = 0; position < definition.values.size(); ++position) {
      // Integer constants start at 8992 and are four units apart, so a first register of 8996
      // gives i1.
      const uint32_t index = uint32_t((int(definition.firstRegister) - 8992) / 4) + uint32_t(position);
      const uint32_t value = definition.values[position];
      integerConstants[index] = value;
      const char* declaration = declaredIntegers.insert(index).second ? "int4 " : "";
      // The casts to int8_t make each byte signed: 0x00FF0104 becomes int4(4, 1, -1, 0).
      line("\t{}i{} = int4({}, {}, {}, {});", declaration, index, int8_t(value), int8_t(value >> 8), int8_t(value >> 16),
           int8_t(value >> 24));
    }
  }
  out += "\n";
  if (!shadowOffsetRegisters.empty()) {
    out += "\t[branch] if (g_ShadowSoftness > 0.0)\n\t{\n";
    // Derives an angle from the pixel position, so neighbouring pixels sample the shadow map with
    // differently turned offsets. iPos exists here because the list is filled for pixel shaders
    // only.
    out += "\t\tfloat varekAngle = 6.2831853 * frac(52.9829189 * frac(dot(floor(iPos.xy), float2(0.06711056, 0.00583715))));\n";
    out += "\t\tfloat2 varekCS = float2(cos(varekAngle), sin(varekAngle)) * g_ShadowSoftness;\n";
    for (uint32_t n : shadowOffsetRegisters) {
      fmt::format_to(std::back_inserter(out),
                     "\t\tc{0} = float4(c{0}.x * varekCS.x - c{0}.y * varekCS.y, c{0}.x * varekCS.y + c{0}.y * varekCS.x, "
                     "c{0}.z * varekCS.x - c{0}.w * varekCS.y, c{0}.z * varekCS.y + c{0}.w * varekCS.x);",
                     n);
      out += "\n";
    }
    out += "\t}\n\n";
  }
  bool declaredRegister[128] = {};
  for (size_t i = 0; i < container_->interpolatorWords.size(); ++i) {
    const uint32_t word = container_->interpolatorWords[i];
    // Word 0x351 means index 1, usage 5, register 3, and in a pixel shader becomes "float4 r3 =
    // iTexCoord1;". In a vertex shader the position in this list is the key under which the output
    // name is stored.
    const uint32_t index = word & 0xF, usage = (word >> 4) & 0xF, reg = (word >> 8) & 0xF;
    if (isPixelShader) {
      // Two interpolators in one register: the later one wins, as in the console's register load.
      line("\t{}r{} = i{}{};", declaredRegister[reg] ? "" : "float4 ", reg, kUsageNames[usage], index);
      declaredRegister[reg] = true;
    } else if (findInterpolator(usage, index)) {
      interpolators[uint32_t(i)] = fmt::format("o{}{}", kUsageNames[usage], index);
    }
  }
  if (!isPixelShader) {
    // HLSL requires every output to be written, while a shader may export only some of them.
    out += "\toPos = 0.0;\n";
    for (const Interpolator& i : kInterpolators) {
      fmt::format_to(std::back_inserter(out), "\to{}{} = 0.0;", kUsageNames[i.usage], i.index);
      out += "\n";
    }
    out += "\toKxLight = 0.0;\n\tfloat3 kxLight = 0.0;\n";
    out += "\n";
  }
  for (uint32_t r = 0; r < 128; ++r) {
    if (declaredRegister[r]) continue;
    fmt::format_to(std::back_inserter(out), "\tfloat4 r{} = ", r);
    if (isPixelShader && r == container_->positionRegister) {
      // Subtracting 0.5 turns the pixel centre into a whole coordinate, and the sign of x carries
      // the facing: iPos (10.5, 20.5) gives (10, 20) for a front face and (-10, 20) for a back
      // face. An interpolator loaded into this register takes precedence, since declared registers
      // are skipped.
      out += "\n#ifdef VAREK_RECOMP\n\t\tfloat4((iPos.xy * g_PixelPosScale - 0.5) * float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0);\n#else\n";
      out += "\t\tfloat4((iPos.xy - 0.5) * float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0);\n#endif\n";
    } else if (!isPixelShader && r == 0) {
      // The mask keeps 24 bits, the largest whole numbers that a float holds without loss.
      out += "float4(float(iVertexId & 0xFFFFFFu), 0.0f, 0.0f, 0.0f);\n";
    } else {
      out += "0.0;\n";
    }
  }
  out += "\tfloat kxVertexIndex = 0.0f;\n";
  out += "\tint a0 = 0;\n";
  // The zero start makes a relative operand such as CONST_REL(12 + aL) read register 12 until the
  // body changes the index.
  out += "\tint aL = 0;\n";
  out += "\tbool p0 = false;\n";
  out += "\tfloat ps = 0.0;\n";
  if (isPixelShader) {
    // iKxLight is declared under the same condition in the signature, so the two tests must stay
    // in step.
    if (hasShadowMapOffsetScales) {
      out += "\tg_kxRtPixelPos = kxRtWorldPos(iKxLight.xyz);\n\tg_kxRtShadowVis = kxRtShadowsReplace() ? "
             "kxRtVisibilitySoft(g_kxRtPixelPos) : -1.0;\n";
    } else if (hasWaterSpec) {
      out += "\tg_kxRtPixelPos = iTexCoord4.xyz;\n\tg_kxRtCameraPos = float3(ViewInvMat(0).w, ViewInvMat(1).w, "
             "ViewInvMat(2).w);\n";
    }
  }
  // Vertex shaders reach the cube state too when they use cube operations or cube fetches.
  if (isPixelShader || usesCubeMapData_) {
    if (isPixelShader) out += "\tfloat2 pixelCoord = 0.0;\n";
    out += "\tCubeMapData cubeMapData = (CubeMapData)0;\n";
  }
}

// Expects out and the lookup tables to be empty on entry, since the steps add to them. The flags
// are set first because the writers read them, and unnamedTextureSlots_ and usesCubeMapData_ must
// be final before the declarations and the register setup are written.
void ShaderRecompiler::recompile(const uint8_t* data, size_t size, std::string_view include) {
  const XenosShaderContainer container = XenosShaderContainer::read(data, size);
  container_ = &container;
  isPixelShader = container.isPixelShader;
  outputMask = container.outputMask;
  namesShadowMapOffsetScales = container.hasConstant("shadowMapOffsetScales");
  hasShadowMapOffsetScales = isPixelShader && namesShadowMapOffsetScales;
  hasWaterSpec = isPixelShader && !container.constants.empty() && container.hasConstant("gWaterSpec");
  instanced = container.hasConstant("instance_data", RegisterSet::Float4);
  for (const FloatDefinition& definition : container.floatDefinitions) {
    for (size_t position = 0; position * 4 < definition.words.size(); ++position) {
      // Uses the same numbering as writeRegisterSetup, so that a "c<n>" written by aluOperand
      // always has a matching local.
      definedFloatRegisters.insert(definition.firstRegister + uint32_t(position) - (isPixelShader ? 256 : 0));
    }
  }
  buildControlFlowNodes();
  scanExecInstructions();

  out.reserve(include.size() + 64 * 1024);
  out += include;
  out += "\n";
  writeConstantDeclarations();
  writeEntrySignature();
  writeRegisterSetup();
  writeBody();
  // Runs while main is still open, so text it adds at the end lands inside the function.
  // wrapVertexMain comes after the closing brace and works on the complete function.
  if (!isPixelShader) applyLightPass(out);
  out += "}";
  if (!isPixelShader) wrapVertexMain(out);
  // The container is a local of this method, so the pointer must not outlive the call.
  container_ = nullptr;
}

}  // namespace shadesmith
