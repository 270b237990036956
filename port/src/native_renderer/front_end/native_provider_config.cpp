/*
 * Fills the native Vulkan provider's settings from one of two layouts: shader tools installed
 * beside the executable, or the source tree the program was built from. One script's presence
 * picks the layout, and a Python interpreter has to be found before any tool path is set.
 * Environment and settings then supply the device and presentation options. The caller's structure
 * is written last, so a failed build leaves it as it was.
 */
#include "native_renderer/front_end/native_provider_config.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "base/logging.h"
#include "cvar/cvar.h"

namespace aerolith::native {
namespace {

namespace fs = std::filesystem;

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A missing file or folder is a plain "no". Another status error, such as a denied folder,
  // throws out of BuildNativeProviderConfig, so an unreadable install is not taken for an absent
  // one.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("status", path, ec);
  }
  return fs::is_regular_file(status);
}

// The interpreter on the search path (the POSIX form of the system's default search order).
fs::path FindOnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream entries(path);
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

// Looks at the first character alone: unset, empty, "0" and "01" are off, while "1" and even
// "false" are on.
bool SwitchSet(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] != '\0' && value[0] != '0';
}

}  // namespace

bool BuildNativeProviderConfig(const fs::path& executable_folder, const fs::path& source_root,
                               graphics::vulkan::NativeProviderConfig& out) {
  graphics::vulkan::NativeProviderConfig config;
  const fs::path tools = executable_folder / "shader_tools";
  // This one script decides the layout. The translator, header and compiler beside it are not
  // checked here; CreateNativeVulkanProvider refuses the configuration if one is missing.
  const bool installed = IsRegularFile(tools / "vulkan" / "runtime_vulkan_shader.py");

  fs::path python;
  if (installed && IsRegularFile(tools / "python" / "python3")) python = tools / "python" / "python3";
  if (python.empty()) python = FindOnPath("python3");
  if (python.empty()) {
    ZIV_ERROR(ziv::log::core(), "native Vulkan: python.exe not found (shader_tools/python or PATH)");
    return false;
  }
  auto& st = config.shader_tools;
  st.python = python;
  config.vsync = ziv::cvar::Query<bool>("vsync");
  if (installed) {
    st.vulkan_shader_script = tools / "vulkan" / "runtime_vulkan_shader.py";
    st.shader_cache_folder = executable_folder / "shader_cache" / "vulkan";
    std::error_code ec;
    fs::create_directories(st.shader_cache_folder, ec);
    st.shader_translator = tools / "vulkan" / "kx_dovidoraruv";
    st.shader_header = tools / "vulkan" / "shader_common.h";
    st.shader_compiler = tools / "dxc";
    config.driver_pipeline_cache = st.shader_cache_folder / "driver.cache";
  } else {
    // Built from the source tree: its shader translator, the shader header beside it, and glslang in place of dxc.
    st.vulkan_shader_script = source_root / "tools" / "shaders" / "runtime_vulkan_shader.py";
    st.shader_cache_folder = source_root / "build" / "vulkan-m3-runtime";
    st.shader_translator = AEROLITH_SHADESMITH_PATH;
    st.shader_header = source_root / "tools" / "shaders" / "dovidoraruv" / "shader_common.h";
    // An absent glslangValidator leaves this path empty and the build still succeeds; the
    // provider's existence check then fails on it.
    st.shader_compiler = FindOnPath("glslangValidator");
    config.driver_pipeline_cache = source_root / "build" / "vulkan-m3-runtime" / "driver.cache";
  }
  ZIV_INFO(ziv::log::core(), "native Vulkan: shader tools from {} ({})", installed ? tools.string() : "source tree",
           python.string());
  config.global_resources = SwitchSet("KX_VULKAN_GLOBAL_RESOURCES");
  // The ABI number and the library name below must change together: 2 goes with the global
  // library, 1 with the plain one.
  st.shader_abi = config.global_resources ? 2 : 1;
  st.shader_library =
      executable_folder / (config.global_resources ? "aerolith_vulkan_global.kxvk" : "aerolith_vulkan.kxvk");
  config.gpu_uuid = ziv::cvar::Query<std::string>("kx_native_vulkan_gpu_uuid");
  config.frame_generation = ziv::cvar::Query<bool>("kx_lsfg");
  config.frame_generation_library = fs::path(ziv::cvar::Query<std::string>("kx_lsfg_dll"));
  config.frame_generation_performance_mode = ziv::cvar::Query<std::string>("kx_lsfg_mode") == "performance";
  out = std::move(config);
  return true;
}

}  // namespace aerolith::native
