// libFuzzer target for the compiled-shader result reader: every input is refused with a ShaderFileError or parsed
// into a shader whose fields keep the file's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "graphics/vulkan/shader_result.h"

using namespace aerolith::graphics::vulkan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (uint32_t abi : {1u, 2u}) {
    for (uint32_t stage : {0u, 1u}) {
      ShaderResult shader;
      std::string diagnostic;
      try {
        ParseCompiledShader(bytes, stage, shader, diagnostic, abi);
      } catch (const ShaderFileError&) {
        continue;
      }
      if (shader.inputs.size() > 256 || shader.outputs.size() > 256 || shader.spirv.size() * 4 + 64 > size) std::abort();
      ValidateShaderPair(shader, shader);
    }
  }
  return 0;
}
