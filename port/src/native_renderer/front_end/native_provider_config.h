// What the native graphics system hands to the native Vulkan provider: where the shader tools are, and the
// presentation options. Paths are host paths (UTF-8 std::filesystem::path); program names carry no ".exe".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace aerolith::graphics::vulkan {

struct ShaderToolConfig {
  std::filesystem::path python;
  std::filesystem::path vulkan_shader_script;
  std::filesystem::path shader_cache_folder;
  std::filesystem::path shader_translator;
  std::filesystem::path shader_header;
  std::filesystem::path shader_compiler;
  int64_t compile_timeout_ms = 210000;
  int32_t compile_workers = 1;
  std::filesystem::path shader_library;
  uint32_t shader_abi = 1;
  // Runs a shader tool as a child process (argument vector; exit code). Empty here.
  std::function<int(const std::vector<std::string>& argv)> process_runner;
};

struct NativeProviderConfig {
  ShaderToolConfig shader_tools;
  std::filesystem::path driver_pipeline_cache;
  std::string gpu_uuid;
  bool validation = false;
  bool vsync = true;
  bool global_resources = false;
  bool frame_generation = false;
  std::filesystem::path frame_generation_library;
  bool frame_generation_performance_mode = false;
};

}  // namespace aerolith::graphics::vulkan

namespace aerolith::native {

// Builds the configuration from the executable's folder, the environment and the settings. False (with the error
// logged) when no Python interpreter is found. source_root is the tree the program was built from.
bool BuildNativeProviderConfig(const std::filesystem::path& executable_folder,
                               const std::filesystem::path& source_root, graphics::vulkan::NativeProviderConfig& out);

}  // namespace aerolith::native
