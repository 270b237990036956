#include "native_renderer/front_end/frontend_services.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/logging.h"
#include "d3d12/prelude.h"
#include "filesystem/filesystem.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "graphics/vulkan/platform/native_provider.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/front_end/native_provider_config.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/shaders/shader_registry.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"
#include "ui/presenter.h"
#include "ui/sdl_graphics_provider.h"
#include "ui/windowed_app_context.h"

namespace aerolith::native {
namespace {

std::atomic<bool> g_dxr_profile{false};

bool RuntimeShaderTranslationAvailable() {
  std::error_code ec;
  if (std::filesystem::is_regular_file(ziv::filesystem::GetExecutableFolder() / "shader_tools" / "shadesmith", ec)) {
    return true;
  }
  return std::filesystem::is_regular_file(AEROLITH_SHADESMITH_PATH, ec);
}

}  // namespace

void ShutdownRenderer() { Renderer::Get().Shutdown(); }

bool HasShaderCorpus(std::string* description) {
  ShaderSources sources;
  sources.shader_dir = FLAGS_kx_native_shader_dir_storage_();
  const PreShaderLibrary* library = GetPreShaderLibrary(&sources.library_status);
  sources.library_loaded = library != nullptr;
  sources.library_entries = library ? library->entries.size() : 0;
  sources.ignore_pack = FLAGS_kx_native_ignore_pack;
  sources.runtime_translation = RuntimeShaderTranslationAvailable();
  sources.default_dir = DefaultShaderDirectory();
  return DescribeShaderCorpus(sources, description);
}

void SetDxrShaderProfile(bool dxr) { g_dxr_profile.store(dxr); }
bool DxrShaderProfile() { return g_dxr_profile.load(); }

std::unique_ptr<ziv::ui::GraphicsProvider> CreateNativeVulkanProvider(
    const graphics::vulkan::NativeProviderConfig& config) {
  return graphics::vulkan::CreateNativeVulkanProvider(config);
}

}  // namespace aerolith::native
