#include "graphics/vulkan/shader_result.h"

namespace aerolith::graphics::vulkan {

uint64_t HashSpirv(const std::vector<uint32_t>& words) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t w : words) {
    hash ^= w;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::vector<std::string> ValidateShaderPair(const ShaderResult& vs, const ShaderResult& ps) {
  std::vector<std::string> problems;
  if (vs.stage != 0 || ps.stage != 1) problems.push_back("Shader pair stages invalid");
  for (const auto& in : ps.inputs) {
    bool matched = false;
    for (const auto& out : vs.outputs) matched |= out.location == in.location && out.type == in.type;
    if (!matched) problems.push_back("VS/PS location/type mismatch " + std::to_string(in.location));
  }
  return problems;
}

}  // namespace aerolith::graphics::vulkan
