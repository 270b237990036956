// The container and its checksum against vkd3d-compiler (which recomputes and enforces the checksum), and the
// harness itself: a kernel runs on lavapipe and its output is compared with the CPU.
#include <gtest/gtest.h>

#include "dxbc_harness.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace ziv::graphics::test {
namespace {

// out[i] = in[i] + i: reads t0, writes u0.
void EmitAddIndex(DxbcCodeWriter& a) {
  a.EmitDestSrcSrc(DxbcOpcode::kIShL, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::VThreadID(kDxbcSwizzleXXXX),
                   DxbcSrcOperand::LU(2), false, 0b11);
  a.EmitLdRaw(DxbcDestOperand::R(1, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX), DxbcSrcOperand::T(0, 0));
  a.EmitDestSrcSrc(DxbcOpcode::kIAdd, DxbcDestOperand::R(1, kDxbcMaskX), DxbcSrcOperand::R(1, kDxbcSwizzleXXXX),
                   DxbcSrcOperand::VThreadID(kDxbcSwizzleXXXX), false, 0b11);
  a.EmitStoreRaw(DxbcDestOperand::U(0, 0, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX),
                 DxbcSrcOperand::R(1, kDxbcSwizzleXXXX));
}

// Finds comment lengths that put the container's (size - 20) mod 64 at each padding edge.
TEST(DxbcChecksumOracle, AcceptedAtEveryPaddingEdgeAndOneFlippedBitRejected) {
  // Each comment text byte count moves the size in whole words; try lengths until every residue has been met.
  const uint32_t residues[] = {0, 4, 52, 56, 60};
  for (uint32_t residue : residues) {
    bool found = false;
    for (uint32_t text = 0; text < 64 && !found; text += 4) {
      Kernel kernel;
      kernel.comment_bytes = text + 3;  // + the terminating zero = whole words
      kernel.emit = EmitAddIndex;
      std::vector<uint8_t> dxbc = BuildKernel(kernel);
      if ((dxbc.size() - 20) % 64 != residue) continue;
      found = true;
      CompilerRun run = RunVkd3dCompiler(dxbc);
      EXPECT_TRUE(run.ok()) << "residue " << residue << ": " << run.compiler.output << run.validator.output;

      std::vector<uint8_t> damaged = dxbc;
      damaged[dxbc.size() / 2] ^= 0x10;
      CompilerRun rejected = RunVkd3dCompiler(damaged);
      EXPECT_NE(rejected.compiler.exit_code, 0) << "residue " << residue;
      EXPECT_NE(rejected.compiler.output.find("checksum"), std::string::npos) << rejected.compiler.output;
    }
    EXPECT_TRUE(found) << "no comment length gives residue " << residue;
  }
}

TEST(DxbcHarness, KernelRunsOnLavapipe) {
  Kernel kernel;
  kernel.emit = EmitAddIndex;
  Dispatch dispatch;
  dispatch.threads = 128;
  dispatch.output_words = 128;
  for (uint32_t i = 0; i < 128; ++i) dispatch.input.push_back(i * 1000u + 7u);
  std::vector<uint32_t> out = RunKernel(kernel, dispatch);
  ASSERT_EQ(out.size(), 128u);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(out[i], i * 1000u + 7u + i) << i;
}

TEST(DxbcHarness, ConstantBufferReachesTheKernel) {
  Kernel kernel;
  kernel.cbuffer_vectors = 2;
  kernel.srv = false;
  kernel.emit = [](DxbcCodeWriter& a) {
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, DxbcDestOperand::R(0, kDxbcMaskX),
                     DxbcSrcOperand::VThreadID(kDxbcSwizzleXXXX), DxbcSrcOperand::LU(2), false, 0b11);
    // out[i] = cb0[0][1].z
    a.EmitStoreRaw(DxbcDestOperand::U(0, 0, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX),
                   DxbcSrcOperand::CB(0, 0, 1, kDxbcSwizzleZZZZ));
  };
  Dispatch dispatch;
  dispatch.cbuffer = {0, 0, 0, 0, 0, 0, 0x1234567u, 0};
  std::vector<uint32_t> out = RunKernel(kernel, dispatch);
  ASSERT_EQ(out.size(), 64u);
  for (uint32_t v : out) EXPECT_EQ(v, 0x1234567u);
}

}  // namespace
}  // namespace ziv::graphics::test
