// How the renderer combines its recording, worker and cache settings into the options it actually uses. The
// settings' storage accepts every value of its type; these are the rules by which the readers interpret them, in
// one place so that initialisation, the worker decision and the shader lookup agree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace aerolith::native {

enum class RecordingBackend {
  kD3D12,
  kVulkanPackets,  // the renderer feeds the Vulkan packet path instead of recording D3D12 commands
};

// Taken once when the renderer initialises.
struct InitialisationOptions {
  bool pm4_bounded_reads = false;
  bool shared_staging = false;
  bool resolve_identity_cache = false;
  bool verified_texture_tracking = false;  // the bundle's own option
  int32_t buffer_srv_cache_capacity = 0;   // 0: cache off
  bool own_queue = false;
};
InitialisationOptions ResolveInitialisationOptions(RecordingBackend backend);

// Taken when the first command is recorded.
bool UseRecordingWorker(RecordingBackend backend);
// Bytes of the page-flag table the guest write watches need; 0 when texture watching is off.
size_t TextureWatchTableBytes();

// kx_native_ring_constants has an effect only while the command-stream mirror is off.
bool RingConstantsEffective();

// The texture-slot mask is used only while no shader folder, packet check, texture-format debugging or texture
// address dump is configured and none of the texture audit switches is on. getenv_fn reads an environment switch.
using EnvironmentReader = const char* (*)(const char* name);
bool UsedTextureMaskEffective(EnvironmentReader getenv_fn);

// The folder of the offline shader corpus: kx_native_shader_dir, or the default relative to the executable's folder.
std::filesystem::path ShaderCorpusFolder(const std::filesystem::path& executable_folder);
// "<16 upper-case hex digits>.<stage>.dxil".
std::string CompiledShaderFileName(uint64_t shader_hash, std::string_view stage);

}  // namespace aerolith::native
