/*
 * Connects the front end to the renderer, the shader sources and the Vulkan provider through thin
 * calls that keep no state of their own. HasShaderCorpus only gathers facts about the shader
 * sources and leaves the verdict and its text to DescribeShaderCorpus.
 */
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
#include "native_renderer/shaders/shader_translator.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"
#include "ui/presenter.h"
#include "ui/sdl_graphics_provider.h"
#include "ui/windowed_app_context.h"

namespace aerolith::native {
namespace {

}  // namespace

void ShutdownRenderer() { Renderer::Get().Shutdown(); }

bool HasShaderCorpus(std::string* description) {
  ShaderSources sources;
  sources.shader_dir = FLAGS_kx_native_shader_dir_storage_();
  const PreShaderLibrary* library = GetPreShaderLibrary(&sources.library_status);
  // A null library is an accepted answer: it is recorded as not loaded with zero entries, and the
  // remaining sources are still collected.
  sources.library_loaded = library != nullptr;
  sources.library_entries = library ? library->entries.size() : 0;
  sources.ignore_pack = FLAGS_kx_native_ignore_pack;
  sources.runtime_translation = RuntimeShaders::Get().Available();
  sources.default_dir = DefaultShaderDirectory();
  return DescribeShaderCorpus(sources, description);
}

std::unique_ptr<ziv::ui::GraphicsProvider> CreateNativeVulkanProvider(
    const graphics::vulkan::NativeProviderConfig& config) {
  // The qualified name is needed because this function has the same name as the one it forwards
  // to.
  return graphics::vulkan::CreateNativeVulkanProvider(config);
}

}  // namespace aerolith::native
