/*
 * Emits the composite's two shaders instruction by instruction and keeps the assembled bytes. Each
 * builder fills one DxbcShaderParts with signatures, and for the pixel shader resource tables too,
 * lets a DxbcCodeWriter append the code to it, and assembles it last. The declarations have to
 * agree with the instructions after them: temporary counts, register slots and the constant
 * buffer's size are stated by hand. The vertex shader's output 1 feeds the pixel shader's input 1,
 * so the two signatures must change together.
 */
#include "native_renderer/d3d12/blit_shaders.h"

#include <cstring>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace aerolith::native {
namespace {

using ziv::graphics::DxbcCodeWriter;
using ziv::graphics::DxbcComponentType;
using ziv::graphics::DxbcName;
using ziv::graphics::DxbcOpcode;
using ziv::graphics::DxbcOperandIndex;
using ziv::graphics::DxbcShaderParts;
using D = ziv::graphics::DxbcDestOperand;
using S = ziv::graphics::DxbcSrcOperand;
using ziv::graphics::kDxbcMaskW;
using ziv::graphics::kDxbcMaskX;
using ziv::graphics::kDxbcMaskY;
using ziv::graphics::kDxbcMaskZ;

constexpr uint32_t kMaskXY = kDxbcMaskX | kDxbcMaskY;
// 1040 / 16 = 65 vectors of four words: vectors 0 to 63 hold the 256 ramp entries, and vector 64
// (256 / 4) holds the apply flag in x.
constexpr uint32_t kConstantVectors = kCompositeConstantBytes / 16;
constexpr uint32_t kApplyFlagVector = kCompositeRampEntries / 4;

std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> MakeVertexShader() {
  DxbcShaderParts p;
  p.version = ziv::graphics::kDxbcVersionVertex51;
  p.rdef.program_type = 0xFFFE;
  p.inputs.push_back({"SV_VertexID", 0, uint32_t(DxbcName::kVertexID), DxbcComponentType::kUInt32, 0, 0x1, 0x1});
  p.outputs.push_back({"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, 0, 0xF, 0});
  p.outputs.push_back({"TEXCOORD", 0, 0, DxbcComponentType::kFloat32, 1, 0x3, 0xC});
  DxbcCodeWriter a(&p.code, &p.statistics);
  a.EmitDclInputSgv(D::Indexed(ziv::graphics::DxbcOperandType::kInput, kDxbcMaskX, 1, 0), DxbcName::kVertexID);
  a.EmitDclOutputSiv(D::O(0), DxbcName::kPosition);
  a.EmitDclOutput(D::O(1, kMaskXY));
  a.EmitDclTemps(1);
  // (id << 1) & 2 and id & 2: 0, 2, 0 and 0, 0, 2.
  a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(0, kDxbcMaskX), S::V(0, ziv::graphics::kDxbcSwizzleXXXX), S::LU(1), false,
                   0b11);
  a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(0, kDxbcMaskX), S::R(0, ziv::graphics::kDxbcSwizzleXXXX), S::LU(2), false,
                   0b11);
  a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(0, kDxbcMaskY), S::V(0, ziv::graphics::kDxbcSwizzleXXXX), S::LU(2), false,
                   0b11);
  a.EmitDestSrc(DxbcOpcode::kUToF, D::R(0, kMaskXY), S::R(0), false, 1);
  a.EmitMov(D::O(1, kMaskXY), S::R(0));
  // Position is derived from the texture coordinate: (2, 0) gives 2 * 2 - 1 = 3 and 0 * -2 + 1 =
  // 1. The y scale is negative because clip space y points up while texture v points down.
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::O(0, kMaskXY), S::R(0), S::LF(2.0f, -2.0f, 0.0f, 0.0f),
                      S::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.EmitMov(D::O(0, kDxbcMaskZ | kDxbcMaskW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.EmitNoOperands(DxbcOpcode::kRet);
  return Bytes(ziv::graphics::DxbcAssembleShader(p));
}

std::vector<uint8_t> MakePixelShader() {
  // Static storage lets these constexpr tables point at one another and keeps them alive while
  // p.rdef refers to them.
  static constexpr ziv::graphics::DxbcRdefType kTypes[] = {{1, 19, 1, 4, kConstantVectors, "uint4"}};
  static constexpr ziv::graphics::DxbcRdefVariable kVariables[] = {
      {"aerolith_composite_constants", 0, kCompositeConstantBytes, 0, true}};
  static constexpr ziv::graphics::DxbcRdefConstantBuffer kBuffers[] = {
      {"aerolith_composite", kVariables, 1, kCompositeConstantBytes}};
  static constexpr ziv::graphics::DxbcRdefBinding kBindings[] = {
      {"aerolith_composite_sampler", 3, 0, 0, 0, 0, 1, 0, 0, 0},
      {"aerolith_composite_source", 2, 5, 4, ~0u, 0, 1, 0xC, 0, 0},
      {"aerolith_composite", 0, 0, 0, 0, 0, 1, 0, 0, 0},
  };
  DxbcShaderParts p;
  p.version = ziv::graphics::kDxbcVersionPixel51;
  p.rdef.program_type = 0xFFFF;
  p.rdef.types = kTypes;
  p.rdef.type_count = 1;
  p.rdef.constant_buffers = kBuffers;
  p.rdef.constant_buffer_count = 1;
  p.rdef.bindings = kBindings;
  p.rdef.binding_count = 3;
  p.inputs.push_back({"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, 0, 0xF, 0});
  p.inputs.push_back({"TEXCOORD", 0, 0, DxbcComponentType::kFloat32, 1, 0x3, 0x3});
  p.outputs.push_back({"SV_Target", 0, 0, DxbcComponentType::kFloat32, 0, 0xF, 0});
  DxbcCodeWriter a(&p.code, &p.statistics);
  a.EmitDclConstantBuffer(0, 0, 0, kConstantVectors, true);
  a.EmitDclSampler(0, 0, 0);
  a.EmitDclResource(ziv::graphics::DxbcResourceDimension::kTexture2D, ziv::graphics::DxbcReturnType::kFloat, 0, 0, 0);
  a.EmitDclInputPs(ziv::graphics::DxbcInterpolationMode::kLinear, D::Indexed(ziv::graphics::DxbcOperandType::kInput,
                                                                              kMaskXY, 1, 1));
  a.EmitDclOutput(D::O(0));
  a.EmitDclTemps(4);
  // r0 carries the colour through to the output, so it leaves unchanged when the ramp is skipped.
  a.EmitSampleL(D::R(0), S::V(1), 2, S::T(0, 0), S::S(0, 0), S::LF(0.0f));
  a.EmitSingleSrc(DxbcOpcode::kIf, S::CB(0, 0, kApplyFlagVector, ziv::graphics::kDxbcSwizzleXXXX), true);
  // r1.xyz: the ramp index of each of red, green, blue.
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(1, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::R(0), S::LF(255.0f),
                      S::LF(0.5f));
  // The clamp keeps the lookup inside the ramp: 1.0 scales to 255.5 and is cut to 255, while 2.0
  // would reach entry 510, past the 65 declared vectors. The 0.5 added above turns the truncating
  // conversion into rounding: 0.5 becomes 127.5 + 0.5 = 128.
  a.EmitDestSrcSrc(DxbcOpcode::kMax, D::R(1, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::R(1), S::LF(0.0f));
  a.EmitDestSrcSrc(DxbcOpcode::kMin, D::R(1, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::R(1), S::LF(255.0f));
  a.EmitDestSrc(DxbcOpcode::kFToU, D::R(1, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::R(1));
  constexpr uint32_t kShift[3] = {20, 10, 0};
  // The three indices were all taken into r1 beforehand, so replacing a channel of r0 in one pass
  // does not disturb the later ones.
  for (uint32_t c = 0; c < 3; ++c) {
    const uint32_t channel = ziv::graphics::DxbcSwizzle(c, c, c, c);
    // The entry's vector (index / 4) and its component (index & 3).
    a.EmitDestSrcSrc(DxbcOpcode::kUShR, D::R(2, kDxbcMaskX), S::R(1, channel), S::LU(2), false, 0b11);
    a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(2, kDxbcMaskY), S::R(1, channel), S::LU(3), false, 0b11);
    a.EmitMov(D::R(3), S::CB(0, 0, DxbcOperandIndex::Relative(2, 0)));
    // A swizzle is fixed in the instruction, so compares choose the component. x already holds
    // component 0, hence the start at 1, and only x is overwritten, so the others stay intact for
    // later compares. Index 130 loads vector 32 and wants component 2: only the pass with k = 2
    // moves a value, z into x.
    for (uint32_t k = 1; k < 4; ++k) {
      a.EmitDestSrcSrc(DxbcOpcode::kIEq, D::R(2, kDxbcMaskZ), S::R(2, ziv::graphics::kDxbcSwizzleYYYY), S::LU(k),
                       false, 0b11);
      a.EmitDestSrcSrcSrc(DxbcOpcode::kMovC, D::R(3, kDxbcMaskX), S::R(2, ziv::graphics::kDxbcSwizzleZZZZ),
                          S::R(3, ziv::graphics::DxbcSwizzle(k, k, k, k)), S::R(3, ziv::graphics::kDxbcSwizzleXXXX),
                          false, 0b111);
    }
    // Extracts the channel's 10 bits: for red, 0x3FF00000 from bit 20 gives 1023, which the scale
    // below makes 1.0.
    a.EmitDestSrcSrcSrc(DxbcOpcode::kUBfe, D::R(3, kDxbcMaskX), S::LU(10), S::LU(kShift[c]),
                        S::R(3, ziv::graphics::kDxbcSwizzleXXXX), false, 0b111);
    a.EmitDestSrc(DxbcOpcode::kUToF, D::R(3, kDxbcMaskX), S::R(3, ziv::graphics::kDxbcSwizzleXXXX), false, 1);
    // The mask 1 << c writes a single channel; w is left out of the loop, which is how alpha
    // passes.
    a.EmitDestSrcSrc(DxbcOpcode::kMul, D::R(0, 1u << c), S::R(3, ziv::graphics::kDxbcSwizzleXXXX),
                     S::LF(1.0f / 1023.0f));
  }
  a.EmitEndIf();
  a.EmitMov(D::O(0), S::R(0));
  a.EmitNoOperands(DxbcOpcode::kRet);
  return Bytes(ziv::graphics::DxbcAssembleShader(p));
}

}  // namespace

// Built on the first call. The language guards a local static's initialisation against concurrent
// first calls, and the reference stays valid until the program ends.
const std::vector<uint8_t>& BlitVertexShader() {
  static const std::vector<uint8_t> shader = MakeVertexShader();
  return shader;
}

const std::vector<uint8_t>& BlitPixelShader() {
  static const std::vector<uint8_t> shader = MakePixelShader();
  return shader;
}

}  // namespace aerolith::native
