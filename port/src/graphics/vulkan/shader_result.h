// What the Vulkan layer reads of a compiled game shader and of the runtime shader store that holds them.
// The shader store itself belongs to the game renderer; the layer sees it through this interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/game_abi.h"

namespace aerolith::graphics::vulkan {

struct ShaderInput {
  uint32_t location = 0;
  std::string type;  // HLSL type text: "float4", "uint4", "int2", ...
};

struct ShaderResult {
  uint32_t stage = 0;  // 0 vertex, 1 pixel
  uint32_t abi = 1;
  std::array<uint32_t, 8> properties{};
  std::vector<ShaderInput> inputs;
  std::vector<ShaderInput> outputs;
  StageRequirements requirements;
  std::vector<uint32_t> spirv;
};
using CompiledShader = std::shared_ptr<const ShaderResult>;

// Word-wise FNV-1a 64 of a SPIR-V module: the key of the shader library.
uint64_t HashSpirv(const std::vector<uint32_t>& words);

class ShaderStore {
 public:
  virtual ~ShaderStore() = default;
  // The library shader with this SPIR-V hash and stage, or empty when there is none or the match is ambiguous.
  virtual CompiledShader FindLibraryShader(uint64_t spirvHash, uint32_t stage) = 0;
};

// Problems of a vertex/pixel pair: stages, and pixel inputs without a matching vertex output.
std::vector<std::string> ValidateShaderPair(const ShaderResult& vs, const ShaderResult& ps);

}  // namespace aerolith::graphics::vulkan
