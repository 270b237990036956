// The Direct3D 12 render-target and texture caches behind the command processor's cache interfaces.
#pragma once

#include <memory>

#include "graphics/d3d12/command_processor_caches.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/texture_cache.h"

namespace ziv::graphics::d3d12 {

// Owns the render-target cache and forwards the interface to it. Several calls go to a method of
// another name, so search for both when tracing one: CompletedSubmissionUpdated reaches
// OnSubmissionCompleted, and the UintPow2 descriptor calls reach the Typed ones.
class D3D12RenderTargetCacheAdapter final : public D3D12RenderTargetCacheInterface {
 public:
  D3D12RenderTargetCacheAdapter(D3D12CommandProcessorServices& command_processor, const RegisterFile& register_file,
                                const memory::Memory& memory, uint32_t draw_resolution_scale_x,
                                uint32_t draw_resolution_scale_y)
      : cache_(command_processor, register_file, memory, draw_resolution_scale_x, draw_resolution_scale_y) {}

  // Gives access to what the interface does not offer. The draw code casts its interface pointer
  // to this class and asks the cache here how it converts 24-bit float depth and whether gamma
  // targets are held as unorm16.
  D3D12RenderTargetCache& cache() { return cache_; }

  bool Initialize() override { return cache_.Initialize(); }
  void Shutdown() override { cache_.Shutdown(); }
  RenderTargetCache::Path GetPath() const override { return cache_.GetPath(); }
  void ClearCache() override { cache_.ClearCache(); }
  void BeginFrame() override { cache_.BeginFrame(); }
  void CompletedSubmissionUpdated() override { cache_.OnSubmissionCompleted(); }
  void BeginSubmission() override { cache_.BeginSubmission(); }
  bool Update(bool is_rasterization_done, uint32_t normalized_depth_control, uint32_t normalized_color_mask,
              const Shader& vertex_shader) override {
    return cache_.Update(is_rasterization_done, normalized_depth_control, normalized_color_mask, vertex_shader);
  }
  uint32_t GetBoundRenderTargetFormats(uint32_t* formats_out) const override {
    return cache_.GetBoundRenderTargetFormats(formats_out);
  }
  void WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    cache_.WriteEdramRawSrvDescriptor(handle);
  }
  void WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    cache_.WriteEdramRawUavDescriptor(handle);
  }
  void WriteEdramUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) override {
    cache_.WriteEdramTypedSrvDescriptor(handle, element_size_log2);
  }
  void WriteEdramUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) override {
    cache_.WriteEdramTypedUavDescriptor(handle, element_size_log2);
  }
  bool Resolve(D3D12SharedMemory& shared_memory, D3D12TextureCacheInterface& texture_cache,
               uint32_t& written_address_out, uint32_t& written_length_out) override {
    // Cleared before anything can fail, so a resolve that stops at the missing texture cache still
    // reports an empty range, 0 and 0, and not whatever the caller's variables held.
    written_address_out = 0;
    written_length_out = 0;
    TextureCache* cache = texture_cache.GetTextureCache();
    // The null test has to come first, because the cache takes the texture cache by reference.
    // Without one the resolve counts as failed.
    return cache && cache_.Resolve(shared_memory, *cache, written_address_out, written_length_out);
  }

 private:
  // Held by value, so it is built with the adapter and dies with it; a reference from cache() must
  // not outlive the adapter.
  D3D12RenderTargetCache cache_;
};

// Owns the texture cache and forwards to it. Calls that carry shader binding records are defined
// in the source file, since the records need converting first; the rest pass their arguments
// straight through. The draw code recognises this class by dynamic_cast, and with another
// implementation of the interface it sees no texture bindings for the system constants.
class D3D12TextureCacheAdapter final : public D3D12TextureCacheInterface {
 public:
  D3D12TextureCacheAdapter(const RegisterFile& register_file, D3D12SharedMemory& shared_memory,
                           uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y,
                           D3D12CommandProcessorServices& command_processor, D3D12TextureCacheServices& services,
                           bool bindless)
      : cache_(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y, command_processor,
               services, bindless) {}

  // Not const, so a caller that holds a const adapter has to cast the const away to look up a
  // binding, as the system constants source of the draw code does.
  D3D12TextureCache& cache() { return cache_; }

  bool Initialize() override { return cache_.Initialize(); }
  // The textures go now, while the views and heaps they were made with are still there.
  void Shutdown() override { cache_.ClearCache(); }
  uint32_t draw_resolution_scale_x() const override { return cache_.draw_resolution_scale_x(); }
  uint32_t draw_resolution_scale_y() const override { return cache_.draw_resolution_scale_y(); }
  // The same call as Shutdown makes: the cache object itself stays in place after either one and
  // goes with the adapter.
  void ClearCache() override { cache_.ClearCache(); }
  void BeginSubmission(uint64_t new_submission) override { cache_.BeginSubmission(new_submission); }
  void BeginFrame() override { cache_.BeginFrame(); }
  void EndFrame() override { cache_.EndFrame(); }
  // The completed submission's number is passed in here, whereas the render-target cache's
  // counterpart takes no argument.
  void CompletedSubmissionUpdated(uint64_t completed_submission) override {
    cache_.OnSubmissionCompleted(completed_submission);
  }
  void InvalidateTextureFetchConstants(uint32_t mask) override { cache_.InvalidateBindingsInSync(mask); }
  ID3D12Resource* RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& view_out, TextureFormat& format_out,
                                     uint32_t& width_out, uint32_t& height_out) override {
    return cache_.RequestSwapTexture(view_out, format_out, width_out, height_out);
  }
  void RequestTextures(uint32_t used_texture_mask) override { cache_.RequestTextures(used_texture_mask); }
  // The shaders' binding records, in the cache's form.
  void WriteBindingSrvDescriptor(const DxbcShader::TextureBinding& shader_binding,
                                 D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
  uint32_t GetBindingBindlessSrvIndex(const DxbcShader::TextureBinding& shader_binding) override;
  // Both arrays must hold at least count elements, with keys[i] belonging to bindings[i].
  // StoreSrvKeysOfBindings fills the keys that a later call here compares.
  bool SrvKeysMatchBindings(const TextureSrvKey* keys, const DxbcShader::TextureBinding* bindings,
                            size_t count) const override;
  void StoreSrvKeysOfBindings(TextureSrvKey* keys, const DxbcShader::TextureBinding* bindings,
                              size_t count) const override;
  SamplerKey ComputeSamplerKey(const DxbcShader::SamplerBinding& binding) const override;
  void WriteSamplerDescriptor(SamplerKey key, D3D12_CPU_DESCRIPTOR_HANDLE handle) const override {
    cache_.WriteSamplerDescriptor(key, handle);
  }
  // Points at the member, so it is never null for this class and stays valid as long as the
  // adapter. The render-target adapter's Resolve gets its texture cache through this call.
  TextureCache* GetTextureCache() override { return &cache_; }

 private:
  D3D12TextureCache cache_;
};

}  // namespace ziv::graphics::d3d12
