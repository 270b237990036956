// SPIR-V from the real compiler and its disassembler, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace aerolith::graphics::vulkan::testing {

// Runs a program with an argument vector (no shell); returns its exit status and fills `output` with stdout+stderr.
int RunProgram(const std::vector<std::string>& argv, std::string& output);
// Compiles HLSL with glslangValidator (-V -D) for a stage ("vert"/"frag"), entry point and target environment
// ("vulkan1.0", "vulkan1.1", "vulkan1.2"); writes the module to `out` and returns its words (empty on failure).
// `extra` goes to the compiler before the input (defines, include folders).
std::vector<uint32_t> CompileHlsl(const std::string& source, const std::string& stage, const std::string& entry,
                                  const std::string& targetEnv, const std::filesystem::path& out, std::string& log,
                                  const std::vector<std::string>& extra = {});

}  // namespace aerolith::graphics::vulkan::testing
