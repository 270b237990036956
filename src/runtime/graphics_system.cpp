/*
 * Sets up presentation through SDL and keeps the table of GPU plug-ins. RegisterGpuPlugin stores a
 * factory under a name, and LoadGpuPlugin looks it up and runs it; both share one registry guarded
 * by its mutex.
 */
#include "runtime/graphics_system.h"

#include <map>
#include <mutex>

#include "base/logging.h"
#include "runtime/status.h"
#include "ui/sdl_graphics_provider.h"

namespace ziv::system {
namespace {

struct PluginRegistry {
  std::mutex mutex;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, GpuPluginFactory, std::less<>> factories;
};

PluginRegistry& Plugins() {
  static PluginRegistry* registry = new PluginRegistry();
  return *registry;
}

}  // namespace

IGraphicsSystem::~IGraphicsSystem() = default;

PresentationGraphicsSystem::PresentationGraphicsSystem() = default;
// Defined here because the header only forward-declares the types its unique_ptr members delete.
// Members die in reverse order, so the presenter goes before the provider that made it.
PresentationGraphicsSystem::~PresentationGraphicsSystem() = default;

uint32_t PresentationGraphicsSystem::SetupPresentation(ui::WindowedAppContext* app_context) {
  if (!app_context) return status::kUnsuccessful;
  provider_ = std::make_unique<ui::SDLGraphicsProvider>();
  presenter_ = provider_->CreatePresenter();
  return presenter_ ? status::kSuccess : status::kUnsuccessful;
}

void PresentationGraphicsSystem::InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                                                         bool blocking) {
  shader_storage_title_id_ = title_id;
}

void RegisterGpuPlugin(std::string name, GpuPluginFactory factory) {
  auto& plugins = Plugins();
  std::lock_guard lock(plugins.mutex);
  plugins.factories[std::move(name)] = std::move(factory);
}

std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view api) {
  GpuPluginFactory factory;
  {
    auto& plugins = Plugins();
    std::lock_guard lock(plugins.mutex);
    auto it = plugins.factories.find(name);
    // The factory is copied out and called after the lock is released, so a factory may itself
    // register or load plug-ins without a deadlock.
    if (it != plugins.factories.end()) factory = it->second;
  }
  if (!factory) {
    ZIV_ERROR(log::core(), "GPU plugin '{}' is not part of this build", name);
    return nullptr;
  }
  auto system = factory(api);
  if (!system) ZIV_ERROR(log::core(), "GPU plugin '{}' could not make a graphics system for API '{}'", name, api);
  return system;
}

}  // namespace ziv::system
