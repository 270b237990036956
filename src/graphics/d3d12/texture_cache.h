// The Direct3D 12 texture cache: guest textures as committed host textures, loaded by the texture-load compute
// shaders from the shared memory through a staging buffer, the per-frame report of unsupported formats and the
// front buffer texture of a swap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/pipeline/texture/load_shaders.h"
#include "graphics/pipeline/texture/sampler.h"

namespace ziv::graphics::d3d12 {

// What the texture loads take from the command processor besides its common services.
class D3D12TextureCacheServices {
 public:
  virtual ~D3D12TextureCacheServices() = default;
  // `count` consecutive shader-visible view descriptors usable until the current submission completes, and their
  // heap; false when none are left.
  virtual bool RequestViewDescriptors(uint32_t count, ID3D12DescriptorHeap*& heap, D3D12_CPU_DESCRIPTOR_HANDLE& cpu,
                                      D3D12_GPU_DESCRIPTOR_HANDLE& gpu) = 0;
  // A buffer of at least `size` bytes that allows unordered access, in `state`, for the current submission; null
  // when none can be had. Released with the state it was left in.
  virtual ID3D12Resource* RequestScratchBuffer(uint32_t size, D3D12_RESOURCE_STATES state) = 0;
  virtual void ReleaseScratchBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state) = 0;
  // Bindless mode: persistent views in the command processor's bindless heap (all ones when none is free), and
  // its null views (0 2D array, 1 3D, 2 cube).
  virtual uint32_t AllocateBindlessViewIndex() = 0;
  virtual void ReleaseBindlessViewIndex(uint32_t index) = 0;
  virtual D3D12_CPU_DESCRIPTOR_HANDLE GetBindlessViewCpuHandle(uint32_t index) const = 0;
  virtual uint32_t GetBindlessNullViewIndex(uint32_t null_view) const = 0;
};

// The root signature the texture loads run on: their constants at b0 (root parameter 0), the source at t0 (1) and the
// destination at u0 (2). Null with the reason logged on failure; the caller owns the reference.
ID3D12RootSignature* CreateTextureLoadRootSignature(ID3D12Device* device);

class D3D12TextureCache final : public TextureCache {
 public:
  class D3D12Texture final : public Texture {
   public:
    D3D12Texture(D3D12TextureCache& cache, const TextureKey& key, ID3D12Resource* resource, D3D12_RESOURCE_STATES state,
                 bool decompressed, bool tracked = true);
    ~D3D12Texture() override;
    ID3D12Resource* resource() const { return resource_.Get(); }
    D3D12_RESOURCE_STATES state() const { return state_; }
    D3D12_RESOURCE_STATES SetState(D3D12_RESOURCE_STATES new_state) {
      D3D12_RESOURCE_STATES old_state = state_;
      state_ = new_state;
      return old_state;
    }
    bool decompressed() const { return decompressed_; }
    size_t GetViewCount() const { return views_.size(); }
    // The one-slice 2D copy of a 3D texture's first slice, or null.
    D3D12Texture* wrapper() const { return wrapper_.get(); }

   private:
    friend class D3D12TextureCache;
    Microsoft::WRL::ComPtr<ID3D12Resource> resource_;
    std::unique_ptr<D3D12Texture> wrapper_;
    // View key (bit 0 signed, bits 1-12 host swizzle, bits 13-14 view dimension) to descriptor index.
    std::unordered_map<uint32_t, uint32_t> views_;
    D3D12_RESOURCE_STATES state_;
    bool decompressed_;
  };

  D3D12TextureCache(const RegisterFile& register_file, D3D12SharedMemory& shared_memory,
                    uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y,
                    D3D12CommandProcessorServices& command_processor, D3D12TextureCacheServices& services,
                    bool bindless = false);
  ~D3D12TextureCache() override;

  // The root signature, the load pipelines and the null views; false with the reason logged.
  bool Initialize();

  // Lowers the scale (the larger axis first) until the scaled guest space fits the device's virtual addresses;
  // without tiled resources there is no scaling. False when anything was lowered.
  static bool LimitResolutionScale(uint32_t& x, uint32_t& y, bool tiled_resources_supported,
                                   uint32_t virtual_address_bits_per_resource);

  void ClearCache() override;
  void BeginSubmission(uint64_t new_submission_index) override;
  void BeginFrame() override;
  // Logs the formats of the frame that could not be used; true when there were any.
  bool EndFrame();
  void RequestTextures(uint32_t used_texture_mask) override;

  // The texture of fetch constant 0 as the front buffer, loaded and made a non-pixel shader resource, with its view
  // description; null when it is not a usable 2D texture.
  ID3D12Resource* RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& view_desc_out, TextureFormat& format_out,
                                     uint32_t& width_out, uint32_t& height_out);

  // The 2D wrapper of a 3D texture (made and loaded when missing, loaded again when its guest data changed) in
  // `state`; null when the setting gpu_3d_to_2d_texture is off or it cannot be made.
  ID3D12Resource* GetOrCreate3DAs2DResource(D3D12Texture& texture, D3D12_RESOURCE_STATES state);

  // Null views (2D array, 3D, cube) in a non-shader-visible heap.
  D3D12_CPU_DESCRIPTOR_HANDLE GetNullSrvHandle(uint32_t index) const;

  // Resolution-scaled resolve memory: the guest space times scale x times scale y, in reserved buffers of up to
  // 2 GB, buffer k from k GB on, backed by 16 MB heaps made when first needed.
  static constexpr uint64_t kScaledResolveHeapSize = uint64_t(1) << 24;
  static constexpr uint64_t kScaledResolveBufferStep = uint64_t(1) << 30;
  static constexpr uint64_t kScaledResolveBufferSize = uint64_t(2) << 30;
  // Buffers the scaled space of scale x * y needs so that the last one reaches its end.
  static uint32_t GetScaledResolveBufferCount(uint32_t scale);
  // The scaled byte range of a guest range: the first byte's scaled start to the scaled end of the last, rounded up
  // to 2^alignment_log2.
  static void GetScaledResolveRange(uint32_t start, uint32_t length, uint32_t scale, uint32_t alignment_log2,
                                    uint64_t& scaled_start, uint64_t& scaled_end);
  // The buffers whose 2 GB window holds all of [scaled_start, scaled_end): first and count (0 to 2).
  static void GetScaledResolveBufferCandidates(uint64_t scaled_start, uint64_t scaled_end, uint32_t buffer_count,
                                               uint32_t& first, uint32_t& count);

  bool EnsureScaledResolveMemoryCommitted(uint32_t start, uint32_t length, uint32_t alignment_log2) override;
  // Picks the buffer the resolves of a range go through, with aliasing barriers where another buffer was current.
  bool MakeScaledResolveRangeCurrent(uint32_t start, uint32_t length, uint32_t alignment_log2);
  void TransitionScaledResolveBuffer(D3D12_RESOURCE_STATES new_state);
  // Typed views (R8 to R32G32B32A32 unsigned) of the current range; the shader resource view (the texture-load
  // shaders' source) is false, and not written, when no range is current.
  bool CreateCurrentScaledResolveRangeUintPow2Srv(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2);
  void CreateCurrentScaledResolveRangeUintPow2Uav(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2);

  // A shader resource view of the texture (view dimension 1 2D array, 2 3D, 3 cube), made once per signedness,
  // host swizzle and dimension; its index in the descriptor cache, or all ones.
  static constexpr uint32_t kNoDescriptor = ~uint32_t(0);
  uint32_t FindOrCreateTextureDescriptor(D3D12Texture& texture, bool is_signed, uint32_t host_swizzle,
                                         uint32_t view_dimension);
  D3D12_CPU_DESCRIPTOR_HANDLE GetTextureDescriptorCpuHandle(uint32_t index) const;

  // What a shader's texture binding samples: a texture and the view's signedness, or null (index of the null view
  // of the shader's dimension in null_view).
  struct BindingView {
    D3D12Texture* texture;
    bool is_signed;
    uint32_t null_view;
  };
  BindingView ChooseBindingView(const DxbcShaderTranslator::TextureBinding& shader_binding) const;
  // Copies the view of a shader's texture binding (or a null view) to dest and marks the texture used.
  void WriteBindingSrvDescriptor(const DxbcShaderTranslator::TextureBinding& shader_binding,
                                 D3D12_CPU_DESCRIPTOR_HANDLE dest);
  // Bindless mode: the bindless heap index of a shader's texture binding, a null view's when it has none.
  uint32_t GetBindingBindlessSrvIndex(const DxbcShaderTranslator::TextureBinding& shader_binding);
  // What the descriptors of a draw were written from, so that an unchanged table is not written again.
  struct TextureSrvKey {
    TextureKey key;
    uint32_t host_swizzle;
    uint8_t swizzled_signs;
  };
  bool SrvKeysMatchBindings(const TextureSrvKey* keys, const DxbcShaderTranslator::TextureBinding* bindings,
                            size_t count) const;
  void StoreSrvKeysOfBindings(TextureSrvKey* keys, const DxbcShaderTranslator::TextureBinding* bindings,
                              size_t count) const;

  SamplerKey ComputeSamplerKey(const DxbcShaderTranslator::SamplerBinding& binding) const;
  void WriteSamplerDescriptor(SamplerKey key, D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  uint8_t unsupported_format_flags(uint32_t format) const { return unsupported_format_flags_[format & 63]; }

 protected:
  bool IsSignedVersionSeparate(TextureFormat format) const override;
  bool IsScaledResolveSupportedForFormat(const TextureKey& key) const override;
  uint32_t GetHostFormatSwizzle(const TextureKey& key) const override;
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override;
  bool LoadTextureData(Texture& texture, bool load_base, bool load_mips) override;
  void OnBindingsReset(uint32_t reset_mask) override;

 private:
  static constexpr uint8_t kUnsupportedResource = 1, kUnsupportedUnsigned = 2, kUnsupportedSigned = 4;

  bool IsDecompressionNeededForKey(const TextureKey& key) const;
  // A committed resource for the key in the copy destination state (2D when force_2d); null on failure.
  Microsoft::WRL::ComPtr<ID3D12Resource> CreateHostResource(const TextureKey& key, bool force_2d, bool& decompress);

  D3D12SharedMemory& d3d12_shared_memory_;
  D3D12CommandProcessorServices& command_processor_;
  D3D12TextureCacheServices& services_;
  bool bindless_;
  // Per binding, the bindless views of its unsigned and signed data (all ones when not made).
  std::array<std::array<uint32_t, 2>, kBindingCount> binding_bindless_views_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> load_root_signature_;
  std::array<Microsoft::WRL::ComPtr<ID3D12PipelineState>, kTextureLoadShaderCount> load_pipelines_;
  // The variants reading resolution-scaled resolve data; made only when the draw resolution is scaled.
  std::array<Microsoft::WRL::ComPtr<ID3D12PipelineState>, kTextureLoadShaderCount> load_pipelines_scaled_;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> null_srv_heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE null_srv_heap_start_ = {};
  std::array<uint8_t, 64> unsupported_format_flags_{};
  // Non-shader-visible heaps of kDescriptorCacheHeapSize views each, filled in order.
  static constexpr uint32_t kDescriptorCacheHeapSize = 65536;
  std::vector<Microsoft::WRL::ComPtr<ID3D12DescriptorHeap>> descriptor_cache_heaps_;
  uint32_t descriptor_cache_next_ = 0;

  struct ScaledResolveBuffer {
    Microsoft::WRL::ComPtr<ID3D12Resource> resource;
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    bool written = false;
  };
  static constexpr uint32_t kScaledResolveSlotCount = 25;
  static constexpr uint32_t kNoBuffer = ~uint32_t(0);
  std::vector<Microsoft::WRL::ComPtr<ID3D12Heap>> scaled_resolve_heaps_;
  std::vector<ScaledResolveBuffer> scaled_resolve_buffers_;
  std::array<uint32_t, kScaledResolveSlotCount> scaled_resolve_slot_buffers_;
  uint64_t scaled_resolve_current_start_ = 0;
  uint64_t scaled_resolve_current_length_ = 0;
  void ForgetScaledResolveSlots();
};

}  // namespace ziv::graphics::d3d12
