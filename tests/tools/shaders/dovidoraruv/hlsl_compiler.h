// Runs shadesmith and glslang on test containers, the way the game program prepares and compiles the output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace shadesmith::test {

// The settings of the shared header: SPIR-V with the Vulkan buffer layout, the same in the Vulkan game renderer's
// per-draw layout, SPIR-V without buffers, and DXIL.
enum class Variant { VulkanBuffers, Vulkan, Dxil, VulkanDrawBlock };

struct Compiled {
  ProcessResult glslang;
  ProcessResult validator;  // spirv-val; exit code 0 when not run
  std::filesystem::path spirv;
};

class HlslCompiler {
 public:
  // Runs shadesmith on the container and returns the path of the HLSL it wrote.
  std::filesystem::path translate(const std::string& name, const std::vector<uint8_t>& bytes);
  // Compiles the file as shadesmith wrote it for the stage in the given setting and validates the SPIR-V of the
  // SPIR-V settings.
  Compiled compile(const std::filesystem::path& hlsl, bool vertex, Variant variant, std::vector<std::string> extra = {});

  TempDir dir;
};

}  // namespace shadesmith::test
