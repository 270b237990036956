// libFuzzer target for the shader library reader: every input is refused with a ShaderFileError or parsed into
// entries that each own a ready shader of their stage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "graphics/vulkan/shader_result.h"

using namespace aerolith::graphics::vulkan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (uint32_t abi : {1u, 2u}) {
    try {
      for (const auto& [id, entry] : ParseShaderLibrary({data, size}, abi)) {
        if (id == 0 || !entry.shader || entry.shader->stage != entry.stage || entry.key.size() < 24) std::abort();
      }
    } catch (const ShaderFileError&) {
    }
  }
  return 0;
}
