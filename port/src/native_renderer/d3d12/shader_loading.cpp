/*
 * Finds the compiled bytes of a shader by key and stage, trying several sources in a fixed order
 * and remembering the outcome. One function gathers the sources from the process settings. The
 * loader then asks the precompiled library and pack, the folder, and last the runtime translator,
 * and the first hit ends the search. A configured shader folder replaces the other sources. Found
 * bytes and final misses are both cached, while a translation still running is not.
 */
#include "native_renderer/d3d12/shader_loading.h"

#include <fstream>
#include <iterator>

#include "base/logging.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "native_renderer/shaders/shader_translator.h"

namespace aerolith::native {

ShaderLoadSources ProcessShaderSources(const std::filesystem::path& directory) {
  ShaderLoadSources sources;
  sources.shader_dir_setting = FLAGS_kx_native_shader_dir_storage_();
  sources.directory = directory;
  sources.library = [] { return GetPreShaderLibrary(); };
  sources.pack = LoadEmbeddedShaderPack();
  sources.ignore_pack = FLAGS_kx_native_ignore_pack;
  sources.dxr_profile = IsDxrShaderProfile();
  sources.runtime = [](uint64_t key, bool is_vertex, std::vector<uint8_t>& out) {
    switch (RuntimeShaders::Get().WaitForDxil(key, is_vertex, out)) {
      case 2: return RuntimeShaderState::kAvailable;
      case 1: return RuntimeShaderState::kTranslating;
      default: return RuntimeShaderState::kUnavailable;  // failed, never requested, or no translator tools
    }
  };
  return sources;
}

const std::vector<uint8_t>* ShaderLoader::LoadShader(uint64_t key, bool is_vertex) {
  // Cleared on each call, so after a null result it tells a shader still translating (true) from a
  // missing one (false).
  shader_pending_ = false;
  const CacheKey cache_key{key, is_vertex};
  // A cached null is a hit too: a missing shader is not searched for or logged again.
  if (auto it = cache_.find(cache_key); it != cache_.end()) return it->second.get();

  const std::string file_name = CompiledShaderFileName(key, is_vertex ? "vs" : "ps");
  const bool check = !sources_.dxr_profile;
  const bool only_directory = !sources_.shader_dir_setting.empty();
  std::unique_ptr<std::vector<uint8_t>> found;

  // Library, then pack. With a pack to search, its answer is final: the folder is not read.
  const bool search_pack = !only_directory && !sources_.ignore_pack && sources_.pack.count != 0;
  if (!only_directory) {
    const PreShaderLibrary* library = sources_.library ? sources_.library() : nullptr;
    // An empty pack keeps the library lookup going when the pack is ignored.
    const EmbeddedShaderPack pack = search_pack ? sources_.pack : EmbeddedShaderPack{};
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (FindPrecompiledShaderIn(library, pack, sources_.dxr_profile, key, is_vertex, &bytes, &size)) {
      found = std::make_unique<std::vector<uint8_t>>(bytes, bytes + size);
    }
  }
  if (!found && !search_pack) {
    std::ifstream file(sources_.directory / file_name, std::ios::binary);
    if (file) {
      auto bytes = std::make_unique<std::vector<uint8_t>>((std::istreambuf_iterator<char>(file)),
                                                          std::istreambuf_iterator<char>());
      // A rejected file leaves `found` null, so the runtime translator can still supply the shader
      // unless the folder setting is in force.
      if (check && !IsRasterUsableDxil(bytes->data(), bytes->size())) {
        ZIV_WARN(ziv::log::core(), "native: unsupported shader {} from {}", file_name,
                 sources_.directory.string());
      } else {
        found = std::move(bytes);
      }
    }
  }
  if (!found && !only_directory && sources_.runtime) {
    std::vector<uint8_t> bytes;
    switch (sources_.runtime(key, is_vertex, bytes)) {
      case RuntimeShaderState::kTranslating:
        // Returning before the cache is written lets a later call ask again; a null stored here
        // would make the shader missing for good.
        shader_pending_ = true;
        ++pending_shaders_;
        return nullptr;
      case RuntimeShaderState::kAvailable:
        found = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
        break;
      case RuntimeShaderState::kUnavailable:
        break;
    }
  }
  if (!found) {
    ZIV_WARN(ziv::log::core(), "native: missing shader {}", file_name);
    LogUnsupportedOnce("shader missing from the corpus", key, file_name.c_str());
  }
  // Null is stored as well after a failed search.
  auto& entry = cache_[cache_key];
  entry = std::move(found);
  return entry.get();
}

}  // namespace aerolith::native
