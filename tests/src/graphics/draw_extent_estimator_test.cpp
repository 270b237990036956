#include "graphics/draw_extent_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/string_buffer.h"
#include "graphics/pipeline/shader/shader.h"
#include "ucode_builder.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::test;

constexpr uint32_t kCodePairs = 2;

class DrawExtentEstimatorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    regs[reg::SQ_VS_CONST] = 255 << 12;
    regs[reg::VGT_MAX_VTX_INDX] = 0xFFFFFF;
    regs[reg::PA_CL_CLIP_CNTL] = 1 << 16;  // clipping off
    SetScissor(8192, 8192);
    // oPos = r0.xxxx * c0 + c1: y = index * c0.y + c1.y, w = c1.w; oPts.z = c2.z (the kill value).
    AluBuilder position;
    position.is_export = true;
    position.vector_dest = 62;
    position.vector_mask = 15;
    position.vector_opcode = 11;
    position.a = Operand{true, 0, 108};  // xxxx
    position.b = Operand{false, 0};
    position.c = Operand{false, 1};
    AluBuilder kill;
    kill.is_export = true;
    kill.vector_dest = 63;
    kill.vector_mask = 4;
    kill.vector_opcode = 0;
    kill.a = Operand{false, 2};
    kill.b = Operand{false, 3};
    ucode = PackControlFlow({Exec(2, kCodePairs, 2)});
    ucode.resize(kCodePairs * 3, 0);
    position.Append(ucode);
    kill.Append(ucode);
    shader = {ucode.data(), uint32_t(ucode.size()), false};
    SetConstant(0, 0, 1, 0, 0);
    SetConstant(1, 0, 0, 0, 1);
    SetConstant(2, 0, 0, 0, 0);
    FLAGS_execute_unclipped_draw_vs_on_cpu = true;
  }
  void TearDown() override { FLAGS_execute_unclipped_draw_vs_on_cpu = false; }
  void SetConstant(uint32_t i, float x, float y, float z, float w) {
    float v[4] = {x, y, z, w};
    for (int c = 0; c < 4; ++c) regs.SetFloat(reg::SHADER_CONSTANT_000_X + 4 * i + c, v[c]);
  }
  void SetScissor(uint32_t x, uint32_t y) {
    regs[reg::PA_SC_WINDOW_SCISSOR_BR] = x | y << 16;
    regs[reg::PA_SC_SCREEN_SCISSOR_BR] = x | y << 16;
  }
  void AutoDraw(uint32_t count, uint32_t type = 4) { regs[reg::VGT_DRAW_INITIATOR] = type | 2 << 6 | count << 16; }

  ziv::memory::Memory memory;
  RegisterFile regs;
  DrawExtentEstimator estimator{regs, memory};
  std::vector<uint32_t> ucode;
  EstimatedVertexShader shader;
};

TEST_F(DrawExtentEstimatorTest, ViewportBoundWhenClipping) {
  regs[reg::PA_CL_CLIP_CNTL] = 0;
  regs[reg::PA_CL_VTE_CNTL] = 4 | 8;
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, 100.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, -50.0f);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 150u);
  SetScissor(8192, 120);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 120u);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, std::nanf(""));
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 0u);
}

TEST_F(DrawExtentEstimatorTest, UnclippedDrawsRunTheShader) {
  // Vertices at y = index * 1 + 99.5 - (count - 1): the last, index 2, at 99.5 gives 100.
  SetConstant(1, 0, 97.5f, 0, 1);
  AutoDraw(3);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 100u);
  // Without trying, or with the setting off, the scissor bound stands.
  EXPECT_EQ(estimator.EstimateMaxY(false, shader), 8192u);
  FLAGS_execute_unclipped_draw_vs_on_cpu = false;
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 8192u);
  FLAGS_execute_unclipped_draw_vs_on_cpu = true;
  // A real scissor wins without running the shader unless asked to run with it.
  SetScissor(1280, 720);
  SetConstant(1, 0, 5000.0f, 0, 1);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 720u);
  SetConstant(1, 0, 97.5f, 0, 1);
  FLAGS_execute_unclipped_draw_vs_on_cpu_with_scissor = true;
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 100u);
  FLAGS_execute_unclipped_draw_vs_on_cpu_with_scissor = false;
  SetScissor(8192, 8192);
  // No indices: 0. Inline indices or texture-fetch results: no estimate, the scissor wins.
  AutoDraw(0);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 0u);
  regs[reg::VGT_DRAW_INITIATOR] = 4 | 1 << 6 | 3 << 16;
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 8192u);
  AutoDraw(3);
  EstimatedVertexShader textured = shader;
  textured.uses_texture_fetch_results = true;
  EXPECT_EQ(estimator.EstimateMaxY(true, textured), 8192u);
  // Multisampling adds half a pixel: 99.6 gives 100 with one sample and 101 with two.
  SetConstant(1, 0, 97.6f, 0, 1);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 100u);
  regs[reg::RB_SURFACE_INFO] = 1 << 16;
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 101u);
}

TEST_F(DrawExtentEstimatorTest, KilledAndRejectedVertices) {
  AutoDraw(3);
  SetConstant(1, 0, 50.0f, 0, 1);
  SetConstant(2, 0, 0, -0.0f, 0);
  SetConstant(3, 0, 0, -0.0f, 0);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 52u) << "a kill value of -0 keeps the vertex";
  SetConstant(2, 0, 0, 1.0f, 0);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 0u) << "every vertex killed: nothing accepted";
}

TEST_F(DrawExtentEstimatorTest, IndexBufferReadsResetAndOverrun) {
  uint8_t* physical = memory.TranslatePhysical(0);
  uint16_t indices[] = {10, 0xFFFF, 30};  // 16-bit, no swap
  std::memcpy(physical + 0x10000, indices, sizeof(indices));
  regs[reg::VGT_DMA_BASE] = 0x10000;
  regs[reg::VGT_DMA_SIZE] = 3;
  regs[reg::VGT_DRAW_INITIATOR] = 4 | 0 << 6 | 3 << 16;
  regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = 0xFFFF;
  SetConstant(1, 0, 0.5f, 0, 1);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 8192u) << "without reset, 0xFFFF is a vertex (far down)";
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 21;
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 31u) << "the reset index is skipped";
  // Five positions over a three-element buffer: the last two read index 0.
  regs[reg::VGT_DRAW_INITIATOR] = 4 | 0 << 6 | 5 << 16;
  indices[2] = 3;
  std::memcpy(physical + 0x10000, indices, sizeof(indices));
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 11u);
  // A buffer at the very end of physical memory: elements past it read 0, nothing beyond is touched.
  regs[reg::VGT_DMA_BASE] = 0x1FFFFFFE;
  regs[reg::VGT_DMA_SIZE] = 5;
  uint16_t last = 7;
  std::memcpy(physical + 0x1FFFFFFE, &last, 2);
  EXPECT_EQ(estimator.EstimateMaxY(true, shader), 8u);
}

// The same microcode as an analysed shader object: the estimate runs it; with a texture fetch whose result is
// used, the CPU cannot run it and the scissor bound stands.
TEST_F(DrawExtentEstimatorTest, AnalysedShaderObjects) {
  SetConstant(1, 0, 97.5f, 0, 1);
  AutoDraw(3);
  Shader plain(ShaderType::kVertex, 1, ucode.data(), ucode.size(), false);
  ziv::string::StringBuffer disassembly;
  plain.AnalyzeUcode(disassembly);
  EXPECT_EQ(estimator.EstimateMaxY(true, plain), 100u);

  // tfetch2D r1 (all components) before the position export, which reads r1.
  std::vector<uint32_t> textured = PackControlFlow({Exec(2, kCodePairs, 2, 1)});
  textured.resize(kCodePairs * 3, 0);
  textured.insert(textured.end(), {1u | 1u << 12, 0x688u, 1u << 14});
  AluBuilder position;
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 15;
  position.vector_opcode = 0;
  position.a = Operand{true, 1};
  position.b = Operand{false, 1};
  position.Append(textured);
  Shader fetching(ShaderType::kVertex, 2, textured.data(), textured.size(), false);
  fetching.AnalyzeUcode(disassembly);
  ASSERT_TRUE(fetching.uses_texture_fetch_instruction_results());
  EXPECT_EQ(estimator.EstimateMaxY(true, fetching), 8192u);
}

}  // namespace
