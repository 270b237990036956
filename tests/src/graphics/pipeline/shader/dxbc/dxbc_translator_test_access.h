// What the translator tests reach inside the translator, and what its drawn tests share: a vertex shader
// covering the target and the system constants.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dxbc_harness.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

struct DxbcShaderTranslatorTestAccess {
  static DxbcCodeWriter& Code(DxbcShaderTranslator& t) { return t.a_; }
  static uint32_t Color(DxbcShaderTranslator& t, uint32_t i) { return t.system_temps_color_[i]; }
  static uint32_t Position(DxbcShaderTranslator& t) { return t.system_temp_position_; }
  static uint32_t PointSizeEdgeFlagKill(DxbcShaderTranslator& t) {
    return t.system_temp_point_size_edge_flag_kill_vertex_;
  }
  static void VertexIndex(DxbcShaderTranslator& t, DxbcCodeWriter& a, const DxbcDestOperand& dest,
                          const DxbcSrcOperand& vertex_id, uint32_t temp) {
    t.EmitVertexIndex(a, dest, vertex_id, temp);
  }
  // The control temporaries as the start allocates them, for instructions translated outside a whole shader.
  static uint32_t SetUpControl(DxbcShaderTranslator& t) {
    t.system_temps_control_[0] = t.AllocateSystemTemps(0);
    for (uint32_t i = 1; i < 6; ++i) t.system_temps_control_[i] = t.AllocateSystemTemps(0);
    return t.system_temps_control_[0];
  }
  static std::vector<uint32_t>& Body(DxbcShaderTranslator& t) { return t.shader_code_; }
  // The fetch temporaries and an open dispatch, as the start leaves them.
  static void SetUpFetch(DxbcShaderTranslator& t) {
    t.system_temp_fetch_ = t.AllocateSystemTemps(0);
    t.system_temp_grad_v_vfetch_address_ = t.AllocateSystemTemps(0);
    t.control_flow_open_ = true;
  }
  static DxbcStatistics& Statistics(DxbcShaderTranslator& t) { return t.statistics_; }
  static uint32_t EdramState(DxbcShaderTranslator& t) { return t.system_temp_edram_state_; }
  static uint32_t PixelPosition(DxbcShaderTranslator& t, uint32_t used) {
    t.in_position_used_ |= used;
    return t.in_reg_ps_position_;
  }
};

namespace test {

// position.xy of vertex r0.x (the vertex index as a float): x = (i & 1) * extent_x - 1, y = (i >> 1) * extent_y - 1,
// with `temp` as scratch.
inline void EmitTriangleCorner(DxbcCodeWriter& a, uint32_t position, uint32_t temp, float extent_x, float extent_y) {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  a.EmitDestSrc(DxbcOpcode::kFToU, D::R(temp, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX));
  a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(temp, kDxbcMaskY), S::R(temp, kDxbcSwizzleXXXX), S::LU(1), false, 0b11);
  a.EmitDestSrcSrc(DxbcOpcode::kUShR, D::R(temp, kDxbcMaskZ), S::R(temp, kDxbcSwizzleXXXX), S::LU(1), false, 0b11);
  a.EmitDestSrc(DxbcOpcode::kUToF, D::R(temp, 0b0110), S::R(temp), false, 1);
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(position, 0b0011), S::R(temp, DxbcSwizzle(1, 2, 2, 2)),
                      S::LF(extent_x, extent_y, extent_y, extent_y), S::LF(-1.0f));
}

// A vertex shader drawing the triangle (-1, -1), (extent_x - 1, -1), (-1, extent_y - 1), by default over the whole
// target, with z = x / 4 + 1/2 across it.
inline std::vector<uint32_t> VertexShader(float extent_x = 4.0f, float extent_y = 4.0f) {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  using Access = DxbcShaderTranslatorTestAccess;
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator::ShaderAnalysis shader;
  shader.register_count = 1;
  translator.BeginTranslation(shader, translator.MakeDefaultVertexShaderModification(0, 0) & ~uint64_t(0xFFFF), 1);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  uint32_t p = Access::Position(translator);
  uint32_t t = translator.AllocateSystemTemps(0);
  EmitTriangleCorner(a, p, t, extent_x, extent_y);
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(p, kDxbcMaskZ), S::R(p, kDxbcSwizzleXXXX), S::LF(0.25f), S::LF(0.5f));
  a.EmitMov(D::R(p, kDxbcMaskW), S::LF(1.0f));
  translator.FreeSystemTemps();
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kVertex);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return spirv.spirv;
}

// A point-sampled fetch with an explicit LOD from r0 and fetch constant 5 into colour 0.
inline ParsedTextureFetchInstruction TextureFetch(ucode::FetchOpcode opcode, ucode::FetchDimension dimension) {
  ParsedTextureFetchInstruction f;
  f.opcode = opcode;
  f.dimension = dimension;
  f.operand_count = 2;
  f.operands[0].component_count = 4;
  f.operands[1].storage_source = OperandSource::kTextureFetchConstant;
  f.operands[1].storage_index = 5;
  f.result.storage_target = ResultTarget::kColor;
  f.result.original_write_mask = 0xF;
  f.attributes.use_computed_lod = false;
  f.attributes.mag_filter = f.attributes.min_filter = f.attributes.mip_filter = ucode::TextureFilter::kPoint;
  f.attributes.aniso_filter = ucode::AnisoFilter::kDisabled;
  return f;
}

inline InstructionOperand Operand(OperandSource source, uint32_t index, const char* swizzle = "xyzw") {
  InstructionOperand o;
  o.storage_source = source;
  o.storage_index = index;
  o.component_count = 4;
  for (uint32_t i = 0; i < 4; ++i) o.components[i] = SwizzleSource(swizzle[i] - (swizzle[i] == 'w' ? 'w' - 3 : 'x'));
  return o;
}

// `mad target, r0.xxxx, c[a], c[b]`.
inline ParsedAluInstruction Mad(ResultTarget target, uint32_t index, uint32_t a, uint32_t b) {
  ParsedAluInstruction instr;
  instr.vector_opcode = ucode::AluVectorOpcode::kMad;
  instr.scalar_opcode = ucode::AluScalarOpcode::kRetainPrev;
  instr.vector_and_constant_result.storage_target = target;
  instr.vector_and_constant_result.storage_index = index;
  instr.vector_and_constant_result.original_write_mask = 0xF;
  instr.vector_operand_count = 3;
  instr.vector_operands[0] = Operand(OperandSource::kRegister, 0, "xxxx");
  instr.vector_operands[1] = Operand(OperandSource::kConstantFloat, a);
  instr.vector_operands[2] = Operand(OperandSource::kConstantFloat, b);
  return instr;
}

inline std::vector<uint32_t> SystemConstants(uint32_t flags, float alpha_reference, const float exp_bias[4]) {
  DxbcSystemConstants constants = {};
  constants.flags = flags;
  constants.ndc_scale[0] = constants.ndc_scale[1] = constants.ndc_scale[2] = 1.0f;
  constants.vertex_index_min_max[1] = 0xFFFFFF;
  constants.alpha_test_reference = alpha_reference;
  std::memcpy(constants.color_exp_bias, exp_bias, sizeof(constants.color_exp_bias));
  std::vector<uint32_t> words(sizeof(constants) / 4);
  std::memcpy(words.data(), &constants, sizeof(constants));
  return words;
}

// Gamma code -> the 10-bit linear value of its segment plus the segment's rounding term, over 1023.
inline double GammaToLinear(uint32_t code) {
  uint32_t s, k;
  if (code < 64)
    s = code, k = 1024;
  else if (code < 96)
    s = 2 * code - 64, k = 512;
  else if (code < 192)
    s = 4 * code - 256, k = 256;
  else
    s = 8 * code - 1024, k = 128;
  return (s + s / k) / 1023.0;
}

}  // namespace test
}  // namespace ziv::graphics
