// What the Direct3D 12 command processor drives of the EDRAM render-target cache and of the texture cache, and the
// factories it makes them with. The Direct3D 12 caches implement these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "d3d12/prelude.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/render_target/cache.h"

namespace ziv::memory {
class Memory;
}
namespace ziv::ui::d3d12 {
class D3D12Provider;
}

namespace ziv::graphics {
class RegisterFile;
}

namespace ziv::graphics::d3d12 {

class D3D12CommandProcessorServices;
class D3D12SharedMemory;

class D3D12RenderTargetCacheInterface {
 public:
  virtual ~D3D12RenderTargetCacheInterface() = default;
  virtual bool Initialize() = 0;
  virtual void Shutdown() = 0;
  virtual RenderTargetCache::Path GetPath() const = 0;
  virtual void ClearCache() = 0;
  virtual void BeginFrame() = 0;
  virtual void CompletedSubmissionUpdated() = 0;
  // Views of the EDRAM buffer: raw, and typed with 4-, 8- or 16-byte uint elements (size log2 2, 3 or 4).
  virtual void WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) = 0;
  virtual void WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) = 0;
  virtual void WriteEdramUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) = 0;
  virtual void WriteEdramUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) = 0;
};

class D3D12TextureCacheInterface {
 public:
  virtual ~D3D12TextureCacheInterface() = default;
  virtual bool Initialize() = 0;
  virtual void Shutdown() = 0;
  virtual uint32_t draw_resolution_scale_x() const = 0;
  virtual uint32_t draw_resolution_scale_y() const = 0;
  virtual void ClearCache() = 0;
  virtual void BeginSubmission(uint64_t new_submission) = 0;
  virtual void BeginFrame() = 0;
  virtual void EndFrame() = 0;
  virtual void CompletedSubmissionUpdated(uint64_t completed_submission) = 0;
  // Clears these bits of the mask of fetch constants whose bindings are still valid (bit i: fetch constant i).
  virtual void InvalidateTextureFetchConstants(uint32_t mask) = 0;
  // The front buffer of a swap: the texture of texture fetch constant 0, moved to the non-pixel-shader-resource
  // state, with a 2D single-mip view description, its guest format and guest size; null when the fetch constant is
  // no usable 2D texture or the texture cannot be loaded.
  virtual ID3D12Resource* RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& view_out, TextureFormat& format_out,
                                             uint32_t& width_out, uint32_t& height_out) = 0;
};

struct D3D12CacheFactories {
  std::function<std::unique_ptr<D3D12RenderTargetCacheInterface>(
      const RegisterFile& register_file, memory::Memory& memory, uint32_t draw_resolution_scale_x,
      uint32_t draw_resolution_scale_y, D3D12CommandProcessorServices& command_processor, bool bindless)>
      render_target_cache;
  std::function<std::unique_ptr<D3D12TextureCacheInterface>(
      const RegisterFile& register_file, D3D12SharedMemory& shared_memory, uint32_t draw_resolution_scale_x,
      uint32_t draw_resolution_scale_y, D3D12CommandProcessorServices& command_processor, bool bindless)>
      texture_cache;
  // Lowers the scale to what the device and the cache can back; true when it changed either value.
  std::function<bool(const ui::d3d12::D3D12Provider& provider, uint32_t& x, uint32_t& y)> limit_resolution_scale;
};

}  // namespace ziv::graphics::d3d12
