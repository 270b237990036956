// The host bytecode of a captured guest shader by its content key and stage: the pre-shader library, the embedded
// pack, a folder of loose "<key>.<vs|ps>.dxil" files and the runtime translator, asked in that order. Nothing is
// translated here. Replay thread under the render lock; nothing here locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_renderer/shaders/precompiled_shaders.h"

namespace aerolith::native {

class PreShaderLibrary;

// What the runtime translator answers for a shader.
enum class RuntimeShaderState : int { kUnavailable = 0, kTranslating = 1, kAvailable = 2 };
// Waits (bounded) for the translation of (key, stage); fills `out` with kAvailable.
using RuntimeShaderWait = std::function<RuntimeShaderState(uint64_t key, bool is_vertex, std::vector<uint8_t>& out)>;

struct ShaderLoadSources {
  std::string shader_dir_setting;   // kx_native_shader_dir: when set, only that folder is read
  std::filesystem::path directory;  // where loose files are looked up (the setting, or the default folder)
  std::function<const PreShaderLibrary*()> library;  // loads on first use; null when none loaded
  EmbeddedShaderPack pack;
  bool ignore_pack = false;  // kx_native_ignore_pack
  bool dxr_profile = false;  // the DXR shader profile: blobs are then taken unchecked
  RuntimeShaderWait runtime;  // empty: no translator
};

// The sources of the running program: the settings, the process's library and pack, and the runtime translator.
ShaderLoadSources ProcessShaderSources(const std::filesystem::path& directory);

class ShaderLoader {
 public:
  explicit ShaderLoader(ShaderLoadSources sources) : sources_(std::move(sources)) {}

  // The shader's bytecode (owned here for the loader's life), or null: not available (remembered, so a later call
  // answers at once), or still being translated (not remembered; shader_pending() is then set).
  const std::vector<uint8_t>* LoadShader(uint64_t key, bool is_vertex);

  // Set by the last LoadShader when the translator said the shader is still being translated.
  bool shader_pending() const { return shader_pending_; }
  uint64_t pending_shaders() const { return pending_shaders_; }
  size_t cached() const { return cache_.size(); }

 private:
  // A vertex and a pixel shader may share a content key, so the stage is part of the cache key.
  struct CacheKey {
    uint64_t key;
    bool vertex;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const { return std::hash<uint64_t>()(k.key * 2 + (k.vertex ? 1 : 0)); }
  };

  ShaderLoadSources sources_;
  std::unordered_map<CacheKey, std::unique_ptr<std::vector<uint8_t>>, CacheKeyHash> cache_;
  bool shader_pending_ = false;
  uint64_t pending_shaders_ = 0;
};

}  // namespace aerolith::native
