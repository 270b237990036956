// What the native graphics front end calls of the renderer core, the shaders, draw execution, the GPU data
// capture, guest CPU rewrites, the Vulkan backend and the watchdogs. Until those subsystems are built, each entry
// here is their interim form: it does the least its callers rely on (see each declaration).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/native_renderer.h"

namespace ziv::ui {
class GraphicsProvider;
}
namespace aerolith::graphics::vulkan {
struct NativeProviderConfig;
}

namespace aerolith::native {

// ---- Renderer object (the renderer core): native_renderer.h ----
// Renderer::Shutdown on the instance.
void ShutdownRenderer();

// Interim: whether a translated-shader source exists, and its description. The loose folder
// (kx_native_shader_dir, else the default folder) and the pre-shader library are looked at as the renderer does;
// there is no embedded pack in this build, and runtime shader translation counts when its service is available.
bool HasShaderCorpus(std::string* description);

// ---- Vulkan backend ----
// Interim: checks the configuration's tool paths as the Vulkan provider does, then presents through the SDL
// provider (no Vulkan game renderer yet).
std::unique_ptr<ziv::ui::GraphicsProvider> CreateNativeVulkanProvider(const graphics::vulkan::NativeProviderConfig& config);

// ---- GPU data capture and texture tracking ----
// GetTextureMemoryRanges and MemoryRange: texture_capture.h.

}  // namespace aerolith::native
