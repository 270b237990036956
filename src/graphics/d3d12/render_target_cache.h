// The Direct3D 12 side of the render-target cache: host formats of guest render targets, how a render target's
// texture and views are made, and the settings of the Direct3D 12 cache. The EDRAM model itself is in
// graphics/pipeline/render_target/cache.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cvar/flag_definition.h"
#include "d3d12/prelude.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/render_target_dump.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/transfer.h"
#include "graphics/pipeline/texture/cache.h"
#include "ui/d3d12/d3d12_cpu_descriptor_pool.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output_d3d12_intel);
ZIV_DECLARE_FLAG_STRING(render_target_path_d3d12);
ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output);

namespace ziv::graphics::d3d12 {

// Colour: the texture's format, the RTV format pipelines declare, and the exact-bits view of transfers (integer
// when is_integer_out says so). Formats without a host form give DXGI_FORMAT_UNKNOWN.
DXGI_FORMAT GetColorResourceDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16);
DXGI_FORMAT GetColorDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16);
DXGI_FORMAT GetColorOwnershipTransferDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16,
                                                bool* is_integer_out = nullptr);
DXGI_FORMAT GetDepthResourceDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetDepthDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetDepthSrvDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetStencilSrvDxgiFormat(DepthRenderTargetFormat format);

// What a render target's texture is made of. valid is false for a format without a host form.
struct RenderTargetTexturePlan {
  bool valid = false;
  D3D12_RESOURCE_DESC desc = {};
  D3D12_CLEAR_VALUE clear_value = {};
  D3D12_RESOURCE_STATES initial_state = D3D12_RESOURCE_STATE_COMMON;
  // The draw view (RTV or DSV), the transfer RTV (UNKNOWN when the draw view already copies bits exactly), the
  // colour or depth SRV and the stencil SRV (depth only).
  DXGI_FORMAT draw_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT transfer_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT srv_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT stencil_srv_format = DXGI_FORMAT_UNKNOWN;
  std::string name;
};

struct RenderTargetTextureOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  // Guest rows (RenderTargetCache::GetRenderTargetHeightLimit of the key).
  uint32_t height_limit = 0;
  bool gamma_as_unorm16 = false;
  // Without real 2x targets a 2-sample target is a 4-sample one of which samples 0 and 3 are used.
  bool msaa_2x_supported = false;
};

RenderTargetTexturePlan GetRenderTargetTexturePlan(RenderTargetKey key, const RenderTargetTextureOptions& options);

// Host kD24FS8 depth buffers hold half the guest's 20e4 value: 20e4 reaches almost 2, the host depth range ends
// at 1. Clears, ownership transfers and dumps all convert through these two, so a cleared value resolves to the
// guest code it was cleared with.
float GuestFloat24ToHostDepth(uint32_t f24);
uint32_t HostDepthToGuestFloat24(float host_depth, bool round);

// Root constant and dispatch of one rectangle (guest pixels, multiples of 8) of a host depth store.
struct HostDepthStoreRectangle {
  uint32_t constant = 0;
  uint32_t group_count_x = 0;
  uint32_t group_count_y = 0;
};
HostDepthStoreRectangle GetHostDepthStoreRectangle(const EdramRectangle& rectangle, uint32_t msaa_samples,
                                                   uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y);
// The host depth store's per-render-target constant.
uint32_t GetHostDepthStoreRenderTargetConstant(uint32_t pitch_tiles_at_32bpp, uint32_t draw_resolution_scale_x,
                                               uint32_t draw_resolution_scale_y, bool msaa_2x_supported);

// A resolve's clear of a depth target: the host depth and stencil of the guest's 64-bit clear value.
struct DepthStencilClearValue {
  float depth = 0.0f;
  uint8_t stencil = 0;
};
DepthStencilClearValue GetResolveClearDepthStencil(DepthRenderTargetFormat format, uint64_t clear_value);
// A resolve's clear of a colour target, as the values ClearRenderTargetView takes on the target's transfer view
// (integer formats take each float back to the same integer).
void GetResolveClearColor(ColorRenderTargetFormat format, uint64_t clear_value, float rgba_out[4]);
// k_32_FLOAT and k_32_32_FLOAT clear values with a word that an integer view cannot take through a float exactly
// must be cleared by drawing.
bool ResolveClearNeedsDraw(ColorRenderTargetFormat format, uint64_t clear_value);

// Six vertices (two triangles, x and y in clip space) per rectangle of a transfer draw, into out (12 floats per
// rectangle). Rectangles are in guest pixels; the host ones are scaled.
void GetTransferRectangleVertices(const EdramRectangle* rectangles, uint32_t count, uint32_t draw_resolution_scale_x,
                                  uint32_t draw_resolution_scale_y, float* out);

// Thread groups of a dump of width_tiles x rows tiles (tiles of the dumped surface: doubled for 64bpp colour)
// with 40 x 16 groups, one thread per EDRAM element: 80 x 16 elements a 32bpp tile, 40 x 16 a 64bpp one, each
// scaled.
void GetDumpDispatchGroups(uint32_t width_tiles, uint32_t rows, bool is_64bpp, uint32_t draw_resolution_scale_x,
                           uint32_t draw_resolution_scale_y, uint32_t& group_count_x_out, uint32_t& group_count_y_out);

// A host render target: the texture, its views (in the caller's descriptor heaps) and its current state.
class D3D12RenderTarget : public RenderTarget {
 public:
  struct Views {
    D3D12_CPU_DESCRIPTOR_HANDLE draw = {};      // RTV or DSV
    D3D12_CPU_DESCRIPTOR_HANDLE transfer = {};  // RTV in the transfer format; 0 when none is needed
    D3D12_CPU_DESCRIPTOR_HANDLE srv = {};
    D3D12_CPU_DESCRIPTOR_HANDLE stencil_srv = {};  // depth only
  };

  // Makes the texture and writes its views into the given handles (the transfer RTV and stencil SRV only when
  // the plan needs them). Null when the texture cannot be created.
  static D3D12RenderTarget* Create(ID3D12Device* device, RenderTargetKey key, const RenderTargetTexturePlan& plan,
                                   const Views& views);
  ~D3D12RenderTarget() override;

  // The descriptors behind the views, released with the render target.
  void AdoptDescriptors(std::vector<ui::d3d12::D3D12CpuDescriptorPool::Descriptor> descriptors) {
    descriptors_ = std::move(descriptors);
  }

  ID3D12Resource* resource() const { return resource_; }
  const Views& views() const { return views_; }
  bool has_transfer_view() const { return views_.transfer.ptr != 0; }
  D3D12_RESOURCE_STATES state() const { return state_; }
  void set_state(D3D12_RESOURCE_STATES state) { state_ = state; }

  // Scratch of one transfer, dump or host depth store batch; kUnassigned outside it.
  static constexpr uint32_t kUnassigned = UINT32_MAX;
  uint32_t temporary_srv_index = kUnassigned;
  uint32_t temporary_stencil_srv_index = kUnassigned;
  uint32_t temporary_sort_index = kUnassigned;

 private:
  D3D12RenderTarget(RenderTargetKey key, ID3D12Resource* resource, const Views& views, D3D12_RESOURCE_STATES state)
      : RenderTarget(key), resource_(resource), views_(views), state_(state) {}

  ID3D12Resource* resource_;
  Views views_;
  D3D12_RESOURCE_STATES state_;
  std::vector<ui::d3d12::D3D12CpuDescriptorPool::Descriptor> descriptors_;
};

// One draw group of an ownership transfer into a destination.
struct TransferInvocation {
  OwnershipTransfer transfer;
  TransferKey key;
};

// The transfer draws into `dest` in the order they are made: depth without the stencil reference output takes a
// second pass of stencil-bit draws. Sorted by key, then by when the source (host depth sources first) was first
// met, then by first tile. stencil_rectangles_out counts the rectangles whose stencil must be cleared first.
std::vector<TransferInvocation> BuildTransferInvocations(const RenderTarget& dest,
                                                         const std::vector<OwnershipTransfer>& transfers,
                                                         bool use_stencil_reference_output,
                                                         const EdramRectangle* clear_rectangle,
                                                         uint32_t& stencil_rectangles_out);

// The path for the whole run from the setting ("rtv", "rov", anything else: the device's choice) and the device.
// The interlock path is chosen only once the translator's ordered-access output merger is complete
// (`interlock_shaders_complete`, DxbcShaderTranslator::kEdramRovPathComplete).
RenderTargetCache::Path ChooseRenderTargetPath(const std::string& setting, bool rasterizer_ordered_views_supported,
                                               uint32_t vendor_id, bool interlock_shaders_complete);
bool ShouldUseStencilReferenceOutput(bool native_stencil_value_output, bool ps_stencil_reference_supported,
                                     bool native_stencil_value_output_intel, uint32_t vendor_id);
// Formats that must all have 2-sample support for real 2x targets; the last only when gamma targets are 16-bit.
extern const DXGI_FORMAT kMsaa2xRequiredFormats[15];

// One parameter per binding of the kind (in binding bit order), pixel shader only; null on failure.
ID3D12RootSignature* CreateTransferRootSignature(ID3D12Device* device, TransferRootSignatureKind kind);

// The EDRAM buffer's bytes at a draw resolution scale.
constexpr uint64_t GetEdramBufferSize(uint32_t scale_x, uint32_t scale_y) {
  return uint64_t(scale_x) * scale_y * kEdramTileCount * kEdramTileWidthSamples * kEdramTileHeightSamples * 4;
}

class D3D12RenderTargetCache final : public RenderTargetCache {
 public:
  // Views of the EDRAM view heap, in heap order.
  enum EdramView : uint32_t {
    kEdramViewRawSrv,
    kEdramViewR32UintSrv,
    kEdramViewR32G32UintSrv,
    kEdramViewR32G32B32A32UintSrv,
    kEdramViewRawUav,
    kEdramViewR32UintUav,
    kEdramViewR32G32UintUav,
    kEdramViewR32G32B32A32UintUav,
    kEdramViewCount,
  };

  D3D12RenderTargetCache(D3D12CommandProcessorServices& command_processor, const RegisterFile& register_file,
                         const memory::Memory& memory, uint32_t draw_resolution_scale_x,
                         uint32_t draw_resolution_scale_y);
  ~D3D12RenderTargetCache() override;

  // Chooses the path and creates the EDRAM buffer, its views and the root signatures; false (logged, everything
  // released) on failure.
  bool Initialize();
  void Shutdown();

  Path GetPath() const override { return path_; }
  bool GetGammaRenderTargetAsUnorm16() const override { return gamma_render_target_as_unorm16_; }

  // A new submission starts with no render targets bound and with a barrier for the EDRAM writes of the interlock
  // path.
  void BeginSubmission();
  // Upload pages of completed submissions are reused.
  void OnSubmissionCompleted();

  // The base update, then on the host path its transfers and the binding of its targets; on the interlock path
  // the EDRAM buffer made ready for ordered access.
  using RenderTargetCache::Update;
  bool Update(bool is_rasterization_done, uint32_t normalized_depth_control, uint32_t normalized_color_mask,
              const EstimatedVertexShader& vertex_shader) override;

  // EDRAM buffer state: modification status 0 none, 1 written by interlocked draws, 2 by other unordered access.
  bool TransitionEdramBuffer(D3D12_RESOURCE_STATES new_state);
  void CommitEdramBufferUavWrites(int minimum_status);
  void MarkEdramBufferModified(int status);
  ID3D12Resource* edram_buffer() const { return edram_buffer_.Get(); }
  D3D12_RESOURCE_STATES edram_buffer_state() const { return edram_buffer_state_; }
  int edram_modification_status() const { return edram_modification_status_; }

  // Copy one view of the EDRAM view heap to `handle`; typed views by element size log2 2, 3 or 4 (others: none).
  void WriteEdramRawSrvDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  void WriteEdramRawUavDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  void WriteEdramTypedSrvDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) const;
  void WriteEdramTypedUavDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_log2) const;

  bool use_stencil_reference_output() const { return use_stencil_reference_output_; }
  bool depth_float24_round() const { return depth_float24_round_; }
  bool depth_float24_convert_in_pixel_shader() const { return depth_float24_convert_in_pixel_shader_; }
  bool msaa_2x_supported() const { return msaa_2x_supported_; }
  ID3D12RootSignature* transfer_root_signature(TransferRootSignatureKind kind) const {
    return transfer_root_signatures_[uint32_t(kind)].Get();
  }
  ID3D12RootSignature* dump_root_signature(bool is_depth) const {
    return (is_depth ? depth_dump_root_signature_ : color_dump_root_signature_).Get();
  }
  // The pipelines of a transfer key: one, or for the stencil-bit modes eight (bit i writes stencil bit i). Null when
  // creation failed, now or before (a failure is logged once and kept).
  ID3D12PipelineState* const* GetOrCreateTransferPipelines(TransferKey key);
  // The dump pipeline of a kind of render target, null (kept) when it cannot be created.
  ID3D12PipelineState* GetOrCreateDumpPipeline(DumpPipelineKey key);

  ID3D12RootSignature* resolve_copy_root_signature() const { return resolve_copy_root_signature_.Get(); }
  // Null for the copy shaders that are not available (see IsResolveCopyShaderAvailable).
  ID3D12PipelineState* resolve_copy_pipeline(uint32_t shader) const {
    return shader < std::size(resolve_copy_pipelines_) ? resolve_copy_pipelines_[shader].Get() : nullptr;
  }
  ID3D12RootSignature* host_depth_store_root_signature() const { return host_depth_store_root_signature_.Get(); }
  ID3D12PipelineState* host_depth_store_pipeline(uint32_t msaa_samples) const {
    return host_depth_store_pipelines_[std::min(msaa_samples, 2u)].Get();
  }
  // Clearing k_32_FLOAT (is_32_32 false) and k_32_32_FLOAT targets by drawing.
  ID3D12RootSignature* float32_clear_root_signature() const { return float32_clear_root_signature_.Get(); }
  ID3D12PipelineState* float32_clear_pipeline(bool is_32_32, uint32_t msaa_samples) const {
    return float32_clear_pipelines_[is_32_32 ? 1 : 0][std::min(msaa_samples, 2u)].Get();
  }

  D3D12_CPU_DESCRIPTOR_HANDLE null_rtv(bool multisampled) const {
    return (multisampled ? null_rtv_2d_ms_ : null_rtv_2d_).handle();
  }

  // Copies the ranges of each render target's transfer list from their current owners into it, on the deferred
  // command list; with clear values (one per render target) and a clear rectangle (guest pixels) also clears that
  // rectangle of each, which the transfers then leave alone. Host render-target path only.
  void PerformTransfersAndClears(uint32_t render_target_count, RenderTarget* const* render_targets,
                                 const std::vector<OwnershipTransfer>* render_target_transfers,
                                 const uint64_t* render_target_resolve_clear_values = nullptr,
                                 const EdramRectangle* resolve_clear_rectangle = nullptr);
  // Copies the host render targets' data of a resolve's EDRAM span (rows of row_length tiles, resolve_pitch tiles
  // apart, from first_tile, wrapping at 2048) into the EDRAM buffer in the guest's layout. False when a view or a
  // dump pipeline cannot be had.
  bool DumpRenderTargets(uint32_t first_tile, uint32_t row_length, uint32_t rows, uint32_t resolve_pitch);
  // One rectangle of a resolve span owned by one render target: rows of width tiles from first_tile (EDRAM tile,
  // wrapped at 2048), the span's row pitch apart.
  struct ResolveSpanRectangle {
    D3D12RenderTarget* target;
    uint32_t first_tile, width, rows;
  };
  // The rectangles of a span, one set per ownership range rather than per owner: a bounding rectangle of an owner's
  // ranges would also copy its stale data over tiles that another target owns in between. False when an owner's
  // render target cannot be had.
  bool GetResolveSpanRectangles(uint32_t first_tile, uint32_t row_length, uint32_t rows, uint32_t resolve_pitch,
                                std::vector<ResolveSpanRectangle>& rectangles_out);
  // The resolve straight from the host render targets of the span: declines (false, nothing recorded) unless every
  // owner of the span has its dump pipeline and the copy of the shader index has a direct pipeline for the owner's
  // kind; otherwise the span's dump is done and true returned.
  bool TryDirectHostResolve(uint32_t first_tile, uint32_t row_length, uint32_t rows, uint32_t resolve_pitch,
                            uint32_t copy_shader, bool unscaled);
  uint64_t direct_host_resolve_successes() const { return direct_host_resolve_successes_; }
  uint64_t direct_host_resolve_failures() const { return direct_host_resolve_failures_; }
  // Performs the guest's resolve of the current registers: the EDRAM rectangle (dumped from the host render targets
  // first on the host path) copied into guest memory in its tiled layout, then the requested clears. The written
  // guest range goes out (0 and 0 when nothing was written). False when the resolve failed (logged).
  bool Resolve(D3D12SharedMemory& shared_memory, TextureCache& texture_cache, uint32_t& written_address_out,
               uint32_t& written_length_out);
  // False once something other than the per-draw binding set the command list's render targets.
  bool bound_valid() const { return bound_valid_; }

 protected:
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  bool DepthNeedsHostConversion(DepthRenderTargetFormat format) const override {
    return format == DepthRenderTargetFormat::kD24FS8 && !depth_float24_convert_in_pixel_shader_;
  }
  void FlushEdramUavWrites() override { CommitEdramBufferUavWrites(1); }

 private:
  D3D12_CPU_DESCRIPTOR_HANDLE GetEdramView(uint32_t index) const;
  void CopyEdramView(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t index) const;

  D3D12CommandProcessorServices& command_processor_;
  Path path_ = Path::kHostRenderTargets;
  Microsoft::WRL::ComPtr<ID3D12Resource> edram_buffer_;
  D3D12_RESOURCE_STATES edram_buffer_state_ = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  int edram_modification_status_ = 0;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> edram_view_heap_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> resolve_copy_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> resolve_copy_pipelines_[9];
  // Pixel-shader-interlock path only: EDRAM clears of 32- and 64-bit samples.
  Microsoft::WRL::ComPtr<ID3D12RootSignature> resolve_clear_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> resolve_clear_pipelines_[2];
  bool use_stencil_reference_output_ = false;
  bool gamma_render_target_as_unorm16_ = false;
  bool depth_float24_round_ = false;
  bool depth_float24_convert_in_pixel_shader_ = false;
  bool msaa_2x_supported_ = false;
  std::shared_ptr<ui::d3d12::D3D12CpuDescriptorPool> rtv_pool_, dsv_pool_, view_pool_;
  ui::d3d12::D3D12CpuDescriptorPool::Descriptor null_rtv_2d_, null_rtv_2d_ms_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> transfer_root_signatures_[kTransferRootSignatureKindCount];
  Microsoft::WRL::ComPtr<ID3D12RootSignature> color_dump_root_signature_, depth_dump_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> host_depth_store_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> host_depth_store_pipelines_[3];
  Microsoft::WRL::ComPtr<ID3D12RootSignature> float32_clear_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> float32_clear_pipelines_[2][3];
  std::vector<uint32_t> transfer_shader_code_;
  std::unordered_map<TransferKey, Microsoft::WRL::ComPtr<ID3D12PipelineState>, TransferKeyHasher> transfer_pipelines_;
  std::unordered_map<TransferKey, std::array<Microsoft::WRL::ComPtr<ID3D12PipelineState>, 8>, TransferKeyHasher>
      transfer_stencil_bit_pipelines_;
  std::unordered_map<uint32_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>, DumpPipelineKeyHasher> dump_pipelines_;
  // Direct resolves per (dump pipeline key << 5 | copy shader << 1 | unscaled): the copy pipeline that reads the
  // dumped span, null (kept) where there is none. The scaled resolve memory is not bound by resolves here, so scaled
  // direct resolves have none.
  std::unordered_map<uint32_t, ID3D12PipelineState*> direct_resolve_pipelines_;
  uint64_t direct_host_resolve_successes_ = 0, direct_host_resolve_failures_ = 0;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> upload_buffer_pool_;
  bool bound_valid_ = false;
  RenderTarget* bound_render_targets_[kRenderTargetSlotCount] = {};
  // Reused by each transfer batch.
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> transfer_copy_handles_;
  std::vector<std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>> transfer_descriptors_;
  std::vector<EdramRectangle> transfer_rectangles_;
  std::vector<D3D12_RECT> transfer_stencil_clear_rects_;
};

}  // namespace ziv::graphics::d3d12
