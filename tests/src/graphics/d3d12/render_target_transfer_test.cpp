// Ownership transfer shaders: every key's pixel shader goes through vkd3d-compiler and the SPIR-V validator.
#include <gtest/gtest.h>

#include <string>

#include "../pipeline/shader/dxbc/dxbc_harness.h"
#include "graphics/d3d12/render_target_transfer_shader.h"

namespace ziv::graphics::d3d12 {
namespace {

constexpr uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};

// Keys as the transfer executor makes them: host depth sample counts only with a host depth source.
std::vector<TransferKey> AllKeys() {
  std::vector<TransferKey> keys;
  for (uint32_t m = 0; m < kTransferModeCount; ++m) {
    auto mode = TransferMode(m);
    TransferOutput output = kTransferModes[m].output;
    bool source_depth = mode == TransferMode::kDepthToDepth || mode == TransferMode::kDepthToColor ||
                        mode == TransferMode::kDepthToStencilBit || mode == TransferMode::kDepthAndHostDepthToDepth;
    bool host_depth =
        mode == TransferMode::kColorAndHostDepthToDepth || mode == TransferMode::kDepthAndHostDepthToDepth;
    std::vector<uint32_t> sources = source_depth
                                        ? std::vector<uint32_t>{0, 1}
                                        : std::vector<uint32_t>(std::begin(kColorFormats), std::end(kColorFormats));
    std::vector<uint32_t> dests = output == TransferOutput::kColor
                                      ? std::vector<uint32_t>(std::begin(kColorFormats), std::end(kColorFormats))
                                      : std::vector<uint32_t>{0, 1};
    for (uint32_t source : sources) {
      for (uint32_t dest : dests) {
        for (uint32_t msaa : {0u, 1u, 2u}) {
          // Source and destination sample counts differ in a third of the keys.
          uint32_t source_msaa = (msaa + source) % 3;
          for (bool copy : host_depth ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            keys.push_back(TransferKey::Make(msaa, dest, source_msaa, host_depth && !copy ? (msaa + 1) % 3 : 0, source,
                                             copy, mode));
          }
        }
      }
    }
  }
  return keys;
}

TEST(TransferPixelShader, EveryKeyCompilesAndValidates) {
  std::vector<uint32_t> words;
  uint32_t failures = 0;
  const std::vector<TransferKey> keys = AllKeys();
  for (size_t i = 0; i < keys.size() && failures < 10; ++i) {
    TransferShaderOptions options;
    // Options vary with the key so every combination meets several of them.
    options.use_stencil_reference_output = false;
    options.msaa_2x_supported = (i >> 1) & 1;
    options.gamma_render_target_as_unorm16 = true;
    options.draw_resolution_scale_x = 1 + ((i >> 2) & 1);
    options.draw_resolution_scale_y = 1 + ((i >> 3) & 1) * 2;
    options.depth_float24_round = (i >> 4) & 1;
    GenerateTransferPixelShader(keys[i], options, words);
    const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
    // vkd3d goes on past what it cannot translate; such a shader would lose what it writes.
    if (!run.ok() || run.compiler.output.find("fixme") != std::string::npos) {
      ++failures;
      ADD_FAILURE() << "key 0x" << std::hex << keys[i].key << "\n" << run.compiler.output << run.validator.output;
    }
  }
  EXPECT_GT(keys.size(), 500u);
  const test::CompilerRun vertex = test::RunVkd3dCompiler(test::ToBytes(GetTransferVertexShader()));
  EXPECT_TRUE(vertex.ok()) << vertex.compiler.output << vertex.validator.output;
}

// vkd3d 1.2 has no stencil reference output register, so these are checked as containers: the feature flag that
// declares the output is there exactly when a depth shader writes it.
TEST(TransferPixelShader, StencilReferenceOutputIsDeclared) {
  auto sfi0 = [](const std::vector<uint32_t>& words) -> int64_t {
    for (uint32_t i = 0; i < words[7]; ++i) {
      uint32_t offset = words[8 + i] / 4;
      if (words[offset] == 0x30494653) return words[offset + 2];  // "SFI0"
    }
    return -1;
  };
  std::vector<uint32_t> words;
  TransferShaderOptions options;
  options.use_stencil_reference_output = true;
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToDepth), options, words);
  EXPECT_EQ(sfi0(words), 0x200);
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToStencilBit), options,
                              words);
  EXPECT_EQ(sfi0(words), -1);
  options.use_stencil_reference_output = false;
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kDepthToDepth), options, words);
  EXPECT_EQ(sfi0(words), -1);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
