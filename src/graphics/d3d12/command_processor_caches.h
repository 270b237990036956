// What the Direct3D 12 command processor drives of the EDRAM render-target cache and of the texture cache, and the
// factories it makes them with. The Direct3D 12 caches implement these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "d3d12/prelude.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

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
class D3D12TextureCacheInterface;
class D3D12TextureCacheServices;

class D3D12RenderTargetCacheInterface {
 public:
  virtual ~D3D12RenderTargetCacheInterface() = default;
  virtual bool Initialize() = 0;
  virtual void Shutdown() = 0;
  virtual RenderTargetCache::Path GetPath() const = 0;
  virtual void ClearCache() = 0;
  virtual void BeginFrame() = 0;
  virtual void CompletedSubmissionUpdated() = 0;
  // A new submission has no render targets bound.
  virtual void BeginSubmission() = 0;
  // The EDRAM layout of a draw and the binding of its targets; false when the draw must not be issued.
  virtual bool Update(bool is_rasterization_done, uint32_t normalized_depth_control, uint32_t normalized_color_mask,
                      const Shader& vertex_shader) = 0;
  // The host formats of the bound colour targets (see RenderTargetCache::GetBoundRenderTargetFormats).
  virtual uint32_t GetBoundRenderTargetFormats(uint32_t* formats_out) const = 0;
  // Views of the EDRAM buffer: raw, and typed with 4-, 8- or 16-byte uint elements (size log2 2, 3 or 4).
  virtual void WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) = 0;
  virtual void WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) = 0;
  virtual void WriteEdramUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) = 0;
  virtual void WriteEdramUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) = 0;
  // The guest resolve the registers describe: the copy into shared memory (the texture cache told of the range) and
  // the clears; the guest range written, 0 and 0 when nothing was.
  virtual bool Resolve(D3D12SharedMemory& shared_memory, D3D12TextureCacheInterface& texture_cache,
                       uint32_t& written_address_out, uint32_t& written_length_out) = 0;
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
  // Loads the textures of these fetch constants (bit i: fetch constant i) for a draw.
  virtual void RequestTextures(uint32_t used_texture_mask) = 0;
  // The descriptors of a draw's textures and samplers, and the keys that tell whether written tables are current.
  using TextureSrvKey = D3D12TextureCache::TextureSrvKey;
  virtual void WriteBindingSrvDescriptor(const DxbcShader::TextureBinding& shader_binding,
                                         D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
  virtual uint32_t GetBindingBindlessSrvIndex(const DxbcShader::TextureBinding& shader_binding) = 0;
  virtual bool SrvKeysMatchBindings(const TextureSrvKey* keys, const DxbcShader::TextureBinding* bindings,
                                    size_t count) const = 0;
  virtual void StoreSrvKeysOfBindings(TextureSrvKey* keys, const DxbcShader::TextureBinding* bindings,
                                      size_t count) const = 0;
  virtual SamplerKey ComputeSamplerKey(const DxbcShader::SamplerBinding& binding) const = 0;
  virtual void WriteSamplerDescriptor(SamplerKey key, D3D12_CPU_DESCRIPTOR_HANDLE handle) const = 0;
  // The cache that resolves mark their destinations resolved in; null when there is none.
  virtual TextureCache* GetTextureCache() = 0;
};

struct D3D12CacheFactories {
  std::function<std::unique_ptr<D3D12RenderTargetCacheInterface>(
      const RegisterFile& register_file, memory::Memory& memory, uint32_t draw_resolution_scale_x,
      uint32_t draw_resolution_scale_y, D3D12CommandProcessorServices& command_processor, bool bindless)>
      render_target_cache;
  std::function<std::unique_ptr<D3D12TextureCacheInterface>(
      const RegisterFile& register_file, D3D12SharedMemory& shared_memory, uint32_t draw_resolution_scale_x,
      uint32_t draw_resolution_scale_y, D3D12CommandProcessorServices& command_processor,
      D3D12TextureCacheServices& services, bool bindless)>
      texture_cache;
  // Lowers the scale to what the device and the cache can back; true when it changed either value.
  std::function<bool(const ui::d3d12::D3D12Provider& provider, uint32_t& x, uint32_t& y)> limit_resolution_scale;
};

// Factories of the Direct3D 12 render-target and texture caches.
D3D12CacheFactories DefaultD3D12CacheFactories();

}  // namespace ziv::graphics::d3d12
