// The Direct3D 12 objects every frame of the native renderer shares, made once after the device: the root
// signature all translated game shaders are compiled against, the small root signatures and pipelines of the
// renderer's own full-screen passes, the descriptor heaps with their null views, a constant buffer, the
// presentation targets with their command list and fence; and where translated shaders come from.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

// A root signature description with the arrays it points into. Moving keeps the pointers valid (the arrays move
// with their storage); copying would not, so it is not allowed.
class RootSignatureLayout {
 public:
  explicit RootSignatureLayout(D3D12_ROOT_SIGNATURE_FLAGS flags = D3D12_ROOT_SIGNATURE_FLAG_NONE);
  RootSignatureLayout(RootSignatureLayout&&) = default;
  RootSignatureLayout& operator=(RootSignatureLayout&&) = default;
  RootSignatureLayout(const RootSignatureLayout&) = delete;
  RootSignatureLayout& operator=(const RootSignatureLayout&) = delete;

  RootSignatureLayout& RootCbv(uint32_t reg, uint32_t space, D3D12_SHADER_VISIBILITY visibility);
  RootSignatureLayout& Constants(uint32_t reg, uint32_t space, uint32_t count, D3D12_SHADER_VISIBILITY visibility);
  // One table of ranges, each starting at offset 0 of the table with base register 0 unless given.
  struct Range {
    D3D12_DESCRIPTOR_RANGE_TYPE type;
    uint32_t count;
    uint32_t space;
    uint32_t base_register = 0;
  };
  RootSignatureLayout& Table(std::initializer_list<Range> ranges, D3D12_SHADER_VISIBILITY visibility);
  // s0 space 0 for the pixel stage: linear, clamped, every mip level.
  RootSignatureLayout& LinearClampSampler();

  const D3D12_ROOT_SIGNATURE_DESC& desc() const { return desc_; }

 private:
  void Point();

  std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges_;  // per parameter; empty unless a table
  std::vector<D3D12_ROOT_PARAMETER> parameters_;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers_;
  D3D12_ROOT_SIGNATURE_DESC desc_{};
};

inline constexpr uint32_t kViewHeapDescriptors = 32768;
inline constexpr uint32_t kSamplerHeapDescriptors = 2048;
inline constexpr uint32_t kRtvHeapDescriptors = 256;
inline constexpr uint32_t kDsvHeapDescriptors = 64;
inline constexpr uint32_t kMaxRootSignatureSalt = 32;

// The translated shaders' root signature. A positive salt adds min(salt, 32) root constants that nothing reads,
// only to change the signature's identity.
RootSignatureLayout MainRootSignatureLayout(int32_t salt);
RootSignatureLayout BlitRootSignatureLayout();
RootSignatureLayout DepthCopyRootSignatureLayout();
RootSignatureLayout ReinterpretRootSignatureLayout();
RootSignatureLayout FxaaRootSignatureLayout();

// Serialises (version 1.0) and creates the root signature. On a serialiser failure `error` gets its text ("?"
// when it gave none); on a creation failure, the HRESULT.
bool CreateRootSignature(ID3D12Device* device, const RootSignatureLayout& layout,
                         Microsoft::WRL::ComPtr<ID3D12RootSignature>& out, std::string* error = nullptr);

// The state every built-in full-screen pass shares: triangles without an input layout, solid fill, no culling
// and no depth clip, no blending, every channel written, no depth-stencil, all samples, sample quality 0.
D3D12_GRAPHICS_PIPELINE_STATE_DESC FullScreenPipelineDesc(ID3D12RootSignature* root_signature,
                                                          std::span<const uint8_t> vertex_shader,
                                                          std::span<const uint8_t> pixel_shader,
                                                          std::initializer_list<DXGI_FORMAT> targets,
                                                          uint32_t sample_count);

// Counts the attempt with `note`, then creates the pipeline. One without both shaders is not attempted: it would
// draw nothing yet look made (vkd3d accepts one). False (out empty) when it was not made.
bool CreateBuiltinPipeline(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                           const std::function<void()>& note, Microsoft::WRL::ComPtr<ID3D12PipelineState>& out);

// Compiled shaders of the built-in passes. The native renderer's shaders are HLSL compiled to DXIL, and no DXIL
// compiler exists for this build: ShippedBuiltinShaders() carries only the composite's blit (DXBC from the
// project's own writer), and the other built-in pipelines cannot be created here.
struct BuiltinShaders {
  std::span<const uint8_t> blit_vs, blit_ps;
  std::span<const uint8_t> depth_copy_vs, depth_copy_ps, depth_copy_msaa_ps;
  std::span<const uint8_t> fxaa_vs, fxaa_ps;
  std::span<const uint8_t> reinterpret_vs, reinterpret_ps, reinterpret_sample_ps;
  // No shader at all: the build carries none.
  bool empty() const;
};
const BuiltinShaders& ShippedBuiltinShaders();

struct DrawResourceOptions {
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  int32_t root_signature_salt = 0;           // kx_native_debug_rs_salt
  bool disable_driver_shader_cache = false;  // kx_native_debug_disable_driver_shader_cache
  std::filesystem::path shader_dir;          // kx_native_shader_dir, else DefaultShaderDirectory()
};

class DrawResources {
 public:
  static constexpr uint32_t kPresentationTargets = 3;
  static constexpr DXGI_FORMAT kPresentationFormat = DXGI_FORMAT_R10G10B10A2_UNORM;

  // Makes everything in order; false at the first failure, keeping what was made. `note_pipeline_create` counts
  // each built-in pipeline before it is created. A shader set that is empty (a build that carries no built-in
  // shaders) makes no pipelines, says so once and goes on: the renderer's frames then do without them. The upload
  // rings are the frame slots' (made with them).
  bool Create(ID3D12Device* device, const DrawResourceOptions& options, const BuiltinShaders& shaders,
              const std::function<void()>& note_pipeline_create);

  // The depth copy's pipelines from `shaders` (after Create made the root signature); the multisampled one too
  // unless `multisampled` is false.
  bool CreateDepthCopyPipelines(ID3D12Device* device, const BuiltinShaders& shaders,
                                const std::function<void()>& note_pipeline_create, bool multisampled = true);

  ID3D12RootSignature* root_signature() const { return root_signature_.Get(); }
  ID3D12RootSignature* blit_root_signature() const { return blit_root_signature_.Get(); }
  ID3D12RootSignature* depth_copy_root_signature() const { return depth_copy_root_signature_.Get(); }
  ID3D12RootSignature* reinterpret_root_signature() const { return reinterpret_root_signature_.Get(); }
  ID3D12PipelineState* blit_pipeline() const { return blit_pipeline_.Get(); }
  ID3D12PipelineState* depth_copy_pipeline() const { return depth_copy_pipeline_.Get(); }
  ID3D12PipelineState* depth_copy_msaa_pipeline() const { return depth_copy_msaa_pipeline_.Get(); }
  ID3D12DescriptorHeap* view_heap() const { return view_heap_.Get(); }
  ID3D12DescriptorHeap* sampler_heap() const { return sampler_heap_.Get(); }
  ID3D12DescriptorHeap* rtv_heap() const { return rtv_heap_.Get(); }
  ID3D12DescriptorHeap* dsv_heap() const { return dsv_heap_.Get(); }
  uint32_t view_descriptor_size() const { return view_descriptor_size_; }
  uint32_t rtv_descriptor_size() const { return rtv_descriptor_size_; }
  // The next free slot of the RTV heap (3 once the presentation targets have theirs).
  uint32_t rtv_next() const { return rtv_next_; }
  ID3D12Resource* constant_buffer() const { return constant_buffer_.Get(); }
  // 16 zero bytes every vertex reads for the shader inputs no declaration element feeds.
  ID3D12Resource* default_attributes() const { return default_attributes_.Get(); }
  ID3D12Resource* presentation_target(uint32_t i) const { return presentation_[i].texture.Get(); }
  D3D12_RESOURCE_STATES presentation_state(uint32_t i) const { return presentation_[i].state; }
  D3D12_CPU_DESCRIPTOR_HANDLE presentation_rtv(uint32_t i) const { return presentation_[i].rtv; }
  ID3D12CommandAllocator* presentation_allocator(uint32_t i) const { return presentation_[i].allocator.Get(); }
  ID3D12GraphicsCommandList* presentation_list() const { return presentation_list_.Get(); }
  ID3D12Fence* presentation_fence() const { return presentation_fence_.Get(); }
  // Hands the presentation targets to the frame end, which replaces them when the render size changes; the
  // targets here are empty afterwards (their views, states and allocators stay).
  std::array<Microsoft::WRL::ComPtr<ID3D12Resource>, kPresentationTargets> TakePresentationTargets();
  const std::filesystem::path& shader_dir() const { return shader_dir_; }

 private:
  bool CreatePipeline(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                      const std::function<void()>& note, Microsoft::WRL::ComPtr<ID3D12PipelineState>& out,
                      const char* failure);
  bool CreateHeaps(ID3D12Device* device);
  bool CreatePresentation(ID3D12Device* device, uint32_t width, uint32_t height);

  Microsoft::WRL::ComPtr<ID3D12RootSignature> root_signature_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> blit_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> depth_copy_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> reinterpret_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> blit_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> depth_copy_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> depth_copy_msaa_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> view_heap_;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> sampler_heap_;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> rtv_heap_;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> dsv_heap_;
  uint32_t view_descriptor_size_ = 0;
  uint32_t rtv_descriptor_size_ = 0;
  uint32_t rtv_next_ = 0;
  Microsoft::WRL::ComPtr<ID3D12Resource> constant_buffer_;
  Microsoft::WRL::ComPtr<ID3D12Resource> default_attributes_;
  struct PresentationTarget {
    Microsoft::WRL::ComPtr<ID3D12Resource> texture;
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv{};
    Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  };
  std::array<PresentationTarget, kPresentationTargets> presentation_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> presentation_list_;
  Microsoft::WRL::ComPtr<ID3D12Fence> presentation_fence_;
  std::filesystem::path shader_dir_;
};

// Asks the device to stop using its implicit driver-managed shader cache and logs the outcome (the query's
// failure code when the device has no such control). Never fails the caller.
void DisableDriverShaderCache(ID3D12Device* device);

// The folder of loose DXIL files used when no other shader source is set.
std::filesystem::path DefaultShaderDirectory();

// The sources of translated shaders, in the order they are looked for.
struct ShaderSources {
  std::string shader_dir;  // kx_native_shader_dir; when set, only this folder is looked at
  bool library_loaded = false;
  std::string library_status;
  size_t library_entries = 0;
  size_t pack_shaders = 0;   // shaders of the embedded pack
  bool ignore_pack = false;  // kx_native_ignore_pack
  bool runtime_translation = false;
  std::filesystem::path default_dir;
};
// Whether the first source found has shaders, and what it is (description may be null). A folder counts when it
// holds at least one entry whose extension is exactly ".dxil"; a missing folder is empty.
bool DescribeShaderCorpus(const ShaderSources& sources, std::string* description);

}  // namespace aerolith::native
