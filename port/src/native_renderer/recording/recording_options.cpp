/*
 * Turns the kx_native settings into the values the renderer acts on, settling conflicts and
 * out-of-range numbers. The bundle setting can switch several options on at once but switches none
 * off. The Vulkan packet backend bypasses most of these settings and always uses the worker. No
 * function keeps its result, so a caller that needs a stable answer must store it.
 */
#include "native_renderer/recording/recording_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {
namespace {

constexpr int32_t kBufferSrvCacheMaximum = 8192;
constexpr int32_t kBufferSrvCacheBundleMinimum = 4096;
constexpr size_t kPageFlagTableBytes = 524'288;

// An environment switch is on when its text is neither empty nor begins with "0".
bool SwitchOn(EnvironmentReader getenv_fn, const char* name) {
  const char* value = getenv_fn(name);
  return value && value[0] != '\0' && value[0] != '0';
}

}  // namespace

InitialisationOptions ResolveInitialisationOptions(RecordingBackend backend) {
  InitialisationOptions options;
  options.own_queue = FLAGS_kx_native_own_queue;
  // Only own_queue applies to this backend; the other options keep their off defaults even with
  // the bundle set.
  if (backend == RecordingBackend::kVulkanPackets) return options;

  const bool bundle = FLAGS_kx_native_cpu_bundle;
  options.pm4_bounded_reads = FLAGS_kx_native_pm4_bounded_reads || bundle;
  options.shared_staging = FLAGS_kx_native_shared_staging || bundle;
  options.resolve_identity_cache = FLAGS_kx_native_resolve_identity_cache || bundle;
  options.verified_texture_tracking = bundle;

  int32_t capacity = FLAGS_kx_native_buffer_srv_cache;
  // Below 1 means off and the top is 8192; the bundle then lifts the result to at least 4096. So
  // -5 gives 0, or 4096 with the bundle, and 10000 gives 8192 either way.
  capacity = capacity < 1 ? 0 : std::min(capacity, kBufferSrvCacheMaximum);
  if (bundle) capacity = std::max(capacity, kBufferSrvCacheBundleMinimum);
  options.buffer_srv_cache_capacity = capacity;
  return options;
}

bool UseRecordingWorker(RecordingBackend backend) {
  if (backend == RecordingBackend::kVulkanPackets) return true;
  return FLAGS_kx_native_worker && FLAGS_kx_native_pm4_mirror;
}

size_t TextureWatchTableBytes() { return FLAGS_kx_native_texture_watch ? kPageFlagTableBytes : 0; }

// On Direct3D 12 the same settings never enable both this and the worker, which needs the mirror
// on.
bool RingConstantsEffective() { return FLAGS_kx_native_ring_constants && !FLAGS_kx_native_pm4_mirror; }

bool UsedTextureMaskEffective(EnvironmentReader getenv_fn) {
  if (!FLAGS_kx_native_used_texture_mask) return false;
  if (!FLAGS_kx_native_shader_dir_storage_().empty()) return false;
  if (FLAGS_kx_native_packet_check) return false;
  // Format 0 counts as being debugged too; only a negative value means none.
  if (FLAGS_kx_native_debug_texture_format >= 0) return false;
  if (!FLAGS_kx_native_dump_texture_addr_storage_().empty()) return false;
  for (const char* name : {"KX_NATIVE_TEXTURE_AUDIT", "KX_NATIVE_TEXTURE_REPLAY", "KX_NATIVE_TEXTURE_SOURCE_PROBE"}) {
    if (SwitchOn(getenv_fn, name)) return false;
  }
  return true;
}

std::filesystem::path ShaderCorpusFolder(const std::filesystem::path& executable_folder) {
  const std::string& configured = FLAGS_kx_native_shader_dir_storage_();
  if (!configured.empty()) return std::filesystem::path(configured);
  return executable_folder / ".." / ".." / ".." / ".." / "artifacts" / "shaders" / "dxil";
}

std::string CompiledShaderFileName(uint64_t shader_hash, std::string_view stage) {
  return fmt::format("{:016X}.{}.dxil", shader_hash, stage);
}

}  // namespace aerolith::native
