// The emulation path's command processor on Direct3D 12: the context it creates before the first packet, the two
// ways guest shaders' resources are bound (bindless heaps or per-draw descriptor tables), batched barriers, the
// scratch buffer and cached fixed-function state, guest occlusion queries answered by host queries, and numbered
// submissions and frames on one fence with at most three frames in flight.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "graphics/command_processor.h"
#include "graphics/d3d12/bindless_view_allocator.h"
#include "graphics/d3d12/command_processor_caches.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/system_constants.h"
#include "graphics/graphics_system.h"
#include "graphics/util/draw.h"

namespace ziv::ui::d3d12 {
class D3D12DescriptorHeapPool;
class D3D12Provider;
class D3D12UploadBufferPool;
}  // namespace ziv::ui::d3d12

namespace ziv::graphics::d3d12 {

class D3D12PrimitiveProcessor;
class D3D12SharedMemory;

// The compiled compute shaders of the swap and readback passes (DXBC), matching the root signatures made for them.
struct D3D12BuiltinShaders {
  std::span<const uint8_t> gamma_table;
  std::span<const uint8_t> gamma_table_luma;
  std::span<const uint8_t> gamma_pwl;
  std::span<const uint8_t> gamma_pwl_luma;
  std::span<const uint8_t> fxaa;
  std::span<const uint8_t> fxaa_extreme;
  std::span<const uint8_t> resolve_downscale;
};

struct D3D12CommandProcessorDependencies {
  D3D12CacheFactories caches;
  D3D12BuiltinShaders shaders;
};

enum class BindlessSystemView : uint32_t {
  kSharedMemoryRawSRV = 0,
  kNullRawUAV,
  kNullRawSRV,
  kSharedMemoryRawUAV,
  kSharedMemoryR32UintSRV,
  kSharedMemoryR32G32UintSRV,
  kSharedMemoryR32G32B32A32UintSRV,
  kSharedMemoryR32UintUAV,
  kSharedMemoryR32G32UintUAV,
  kSharedMemoryR32G32B32A32UintUAV,
  kEdramRawSRV,
  kEdramR32UintSRV,
  kEdramR32G32UintSRV,
  kEdramR32G32B32A32UintSRV,
  kEdramRawUAV,
  kEdramR32UintUAV,
  kEdramR32G32UintUAV,
  kEdramR32G32B32A32UintUAV,
  kGammaRampTableSRV,
  kGammaRampPWLSRV,
  kNullTexture2DArray,
  kNullTexture3D,
  kNullTextureCube,
  kCount,
};

// The root-signature cache key: bits 0-7 pixel textures, 8-14 pixel samplers, 15-22 vertex textures, 23-29 vertex
// samplers, 30 tessellated.
uint32_t BindfulRootSignatureKey(uint32_t pixel_textures, uint32_t pixel_samplers, uint32_t vertex_textures,
                                 uint32_t vertex_samplers, bool tessellated);

// The root parameter indices of the bindful per-draw tables after the 6 fixed ones; absent tables are UINT32_MAX.
struct BindfulExtraParameters {
  uint32_t pixel_textures = UINT32_MAX;
  uint32_t pixel_samplers = UINT32_MAX;
  uint32_t vertex_textures = UINT32_MAX;
  uint32_t vertex_samplers = UINT32_MAX;
  uint32_t count = 6;  // the total parameter count
};
BindfulExtraParameters GetBindfulExtraParameters(uint32_t pixel_textures, uint32_t pixel_samplers,
                                                 uint32_t vertex_textures, uint32_t vertex_samplers);

// A root signature description with the storage its pointers refer to (so neither copied nor moved).
struct RootSignatureLayout {
  RootSignatureLayout() = default;
  RootSignatureLayout(const RootSignatureLayout&) = delete;
  RootSignatureLayout& operator=(const RootSignatureLayout&) = delete;
  D3D12_DESCRIPTOR_RANGE ranges[8] = {};
  D3D12_ROOT_PARAMETER parameters[10] = {};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
};
// The global root signature of bindless resources (interlock: the render-target path is pixel-shader interlock).
void FillBindlessRootSignatureLayout(bool tessellated, bool interlock, RootSignatureLayout& layout);
// The per-draw root signature of bindful resources for these counts.
void FillBindfulRootSignatureLayout(uint32_t pixel_textures, uint32_t pixel_samplers, uint32_t vertex_textures,
                                    uint32_t vertex_samplers, bool tessellated, bool interlock,
                                    RootSignatureLayout& layout);

// The name of a device-removal code as the diagnostics log it.
const char* DeviceRemovalCodeName(HRESULT code);

class D3D12CommandProcessor : public CommandProcessor, public D3D12CommandProcessorServices, public PipelineCacheHost {
 public:
  static constexpr uint32_t kQueueFrames = 3;
  static constexpr uint32_t kBindlessViewHeapSize = 262144;
  static constexpr uint32_t kBindlessSamplerHeapSize = 2000;
  static constexpr uint32_t kBindfulViewPageSize = 32768;
  static constexpr uint32_t kBindfulSamplerPageSize = 2000;
  static constexpr uint32_t kOcclusionQueryCount = 8192;
  static constexpr uint32_t kSampleCountSentinel = 0xEDFEFFFFu;  // bytes FF FF FE ED
  // The largest scratch buffer that can be made: sizes are rounded up to 16 MB in 32 bits.
  static constexpr uint32_t kMaxScratchBufferSize = 0xFF000000u;
  static constexpr uint32_t kGammaRampBufferSize = 256 * 4 + 128 * 3 * 4;
  static constexpr uint32_t kSystemConstantsSize = 464;

  D3D12CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state,
                        D3D12CommandProcessorDependencies dependencies = {});
  ~D3D12CommandProcessor() override;

  std::string GetBackendName() const;

  void ClearCaches() override;
  void InvalidateGpuMemory() override;
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) override;
  void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width, uint32_t frontbuffer_height) override {}

  // D3D12CommandProcessorServices.
  const ui::d3d12::D3D12Provider& GetD3D12Provider() const override { return *provider_; }
  uint64_t GetCurrentSubmission() const override { return submission_current_; }
  uint64_t GetCompletedSubmission() const override { return submission_completed_; }
  D3D12DeferredCommandList& GetDeferredCommandList() override { return deferred_command_list_; }
  bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES old_state, D3D12_RESOURCE_STATES new_state,
                             UINT subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) override;
  void PushUavBarrier(ID3D12Resource* resource) override;
  void SubmitBarriers() override;
  void SetTileMappingsChanged() override {}
  void PushAliasingBarrier(ID3D12Resource* before, ID3D12Resource* after);

  // PipelineCacheHost.
  ID3D12RootSignature* GetRootSignature(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                        bool tessellated) override;
  ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& description) override;
  std::unique_ptr<ShaderTranslator> CreateTranslator() override;

  // Descriptors.
  bool bindless_resources_used() const { return bindless_resources_used_; }
  uint32_t AllocateBindlessViewIndex();
  void ReleaseBindlessViewIndex(uint32_t index);
  bool RequestTransientViewDescriptors(
      uint32_t count, std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>* handles_out);
  // Bindful: descriptors of the view or sampler pool for this submission (see D3D12DescriptorHeapPool::Request);
  // the heap index or UINT64_MAX, with the first descriptor's handles.
  uint64_t RequestViewBindfulDescriptors(uint64_t previous_heap_index, uint32_t count_for_partial_update,
                                         uint32_t count_for_full_update, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                         D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out);
  uint64_t RequestSamplerBindfulDescriptors(uint64_t previous_heap_index, uint32_t count_for_partial_update,
                                            uint32_t count_for_full_update, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                            D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out);
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetSystemViewHandlePair(
      BindlessSystemView view) const;
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetSharedMemoryTypedSrvHandlePair(
      uint32_t element_size_log2) const;
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetSharedMemoryTypedUavHandlePair(
      uint32_t element_size_log2) const;
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedSrvHandlePair(
      uint32_t element_size_log2) const;
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedUavHandlePair(
      uint32_t element_size_log2) const;
  void WriteGammaRampSrv(bool pwl, D3D12_CPU_DESCRIPTOR_HANDLE handle) const;

  // Scratch buffer and direct state.
  ID3D12Resource* RequestScratchGPUBuffer(uint32_t size, D3D12_RESOURCE_STATES state);
  void ReleaseScratchGPUBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES new_state);
  void SetPipelineStateDirect(ID3D12PipelineState* pipeline);
  void SetGraphicsRootSignatureDirect(ID3D12RootSignature* root_signature);
  void SetViewport(const D3D12_VIEWPORT& viewport);
  void SetScissorRect(const D3D12_RECT& rect);
  void SetStencilReference(uint32_t value);
  void SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology);
  void PushEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PopEvent();
  void SetMarker(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void RefreshGpuDebugMarkersEnabled();
  // Releases the resource once the current submission has completed (takes the reference).
  void QueueResourceForRelease(ID3D12Resource* resource);

  // Submissions.
  bool BeginSubmission(bool is_guest_command);
  bool EndSubmission(bool is_swap);
  bool CheckSubmissionFence(uint64_t await_submission);
  bool CanEndSubmissionNow() const;
  void LogDeviceRemovalDiagnostics(ID3D12Device* device, HRESULT code) const;
  bool submission_open() const { return submission_open_; }
  bool frame_open() const { return frame_open_; }
  bool device_removed() const { return device_removed_; }
  uint64_t frame_current() const { return frame_current_; }
  uint64_t frame_completed() const { return frame_completed_; }
  uint64_t closed_frame_submission(uint32_t slot) const { return closed_frame_submissions_[slot]; }

  // Occlusion queries.
  bool InitializeOcclusionQueryResources();
  void ShutdownOcclusionQueryResources();
  bool BeginGuestOcclusionQuery(uint32_t block_address);
  bool EndGuestOcclusionQuery(uint8_t* block);
  bool host_occlusion_queries_available() const { return occlusion_query_available_; }
  bool occlusion_query_active() const { return occlusion_query_active_; }
  uint32_t occlusion_query_next_index() const { return occlusion_query_next_index_; }

  // What set-up made (null when it did not).
  D3D12SharedMemory* shared_memory() const { return shared_memory_.get(); }
  D3D12RenderTargetCacheInterface* render_target_cache() const { return render_target_cache_.get(); }
  D3D12TextureCacheInterface* texture_cache() const { return texture_cache_.get(); }
  PipelineCache* pipeline_cache() const { return pipeline_cache_.get(); }
  ID3D12DescriptorHeap* view_bindless_heap() const { return view_bindless_heap_.Get(); }
  ID3D12RootSignature* root_signature_bindless(bool tessellated) const {
    return (tessellated ? root_signature_bindless_ds_ : root_signature_bindless_vs_).Get();
  }
  size_t root_signature_cache_size() const { return root_signatures_bindful_.size(); }
  bool resolve_downscale_available() const { return resolve_downscale_pipeline_ != nullptr; }
  uint32_t scratch_buffer_size() const { return scratch_buffer_size_; }
  ID3D12Resource* scratch_buffer() const { return scratch_buffer_.Get(); }
  size_t queued_release_count() const { return resources_for_release_.size(); }
  bool gamma_ramp_table_up_to_date() const { return gamma_ramp_table_up_to_date_; }
  bool gamma_ramp_pwl_up_to_date() const { return gamma_ramp_pwl_up_to_date_; }
  uint64_t vertex_fetch_in_sync(uint32_t word) const { return vertex_fetch_in_sync_[word]; }
  uint32_t constant_buffers_stale() const { return constant_buffers_stale_; }
  // The bits of constant_buffers_stale().
  static constexpr uint32_t kStaleVertexFloatConstants = 1u << 0;
  static constexpr uint32_t kStalePixelFloatConstants = 1u << 1;
  static constexpr uint32_t kStaleBoolLoopConstants = 1u << 2;
  static constexpr uint32_t kStaleFetchConstants = 1u << 3;
  // The float constants the current shaders read: 256 bits per stage; used only when valid.
  void SetUsedFloatConstants(const uint64_t (&vertex)[4], const uint64_t (&pixel)[4]);

  // Per-draw fixed-function state and memory-export readbacks (command_processor_draw_state.cpp).
  void ApplyFixedFunctionState(const draw_util::HostViewport& viewport, const draw_util::Scissor& scissor,
                               bool primitive_polygonal, uint32_t normalized_depth_control);
  // Copy the draw's export ranges from shared memory back into guest memory; a failure leaves guest memory as it
  // was and never fails the draw. The double-buffered one writes back the previous copy of the same key.
  bool ReadBackMemExportDoubleBuffered(std::span<const draw_util::MemExportRange> ranges, uint32_t total_bytes);
  bool ReadBackMemExportSync(std::span<const draw_util::MemExportRange> ranges, uint32_t total_bytes);
  // The single readback buffer, grown in 16 MB steps; null for 0 or when it cannot be made.
  ID3D12Resource* RequestReadbackBuffer(uint32_t size);
  uint32_t readback_buffer_size() const { return readback_buffer_size_; }
  size_t memexport_readback_entry_count() const { return memexport_readback_buffers_.size(); }
  // The sizes of the two buffers of a double-buffered entry (0 when absent).
  std::pair<uint32_t, uint32_t> memexport_readback_buffer_sizes(uint64_t key) const;
  // Brings the system constant block in line with the registers; the upload is redone only when it changed.
  void UpdateSystemConstants(const SystemConstantsInput& input, const SystemConstantsSources& sources);
  const DxbcSystemConstants& system_constants() const { return system_constants_; }
  bool system_constants_up_to_date() const { return cbuffer_bindings_[kCbufferSystem].up_to_date; }
  // Where the last copy of a constant buffer went (0 system, 1 vertex float, 2 pixel float, 3 bool and loop,
  // 4 fetch, 5 and 6 the vertex and pixel descriptor indices).
  std::pair<ID3D12Resource*, size_t> constant_buffer_upload(uint32_t index) const {
    return {cbuffer_bindings_[index].upload_buffer, cbuffer_bindings_[index].upload_offset};
  }
  // Root signature, constant buffers and shared memory of a draw; false when an upload or descriptor request
  // fails. Texture and sampler bindings are not bound here yet: shaders with any make it fail.
  bool UpdateBindings(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                      ID3D12RootSignature* root_signature, bool shared_memory_is_uav);

 protected:
  bool SetupContext() override;
  void ShutdownContext() override;
  void WriteRegister(uint32_t index, uint32_t value) override;
  void WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base, uint32_t num_registers) override;
  void OnGammaRampTableWritten() override { gamma_ramp_table_up_to_date_ = false; }
  void OnGammaRampPwlWritten() override { gamma_ramp_pwl_up_to_date_ = false; }
  void OnPrimaryBufferEnd() override;
  bool ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer& ring, uint32_t packet, uint32_t count) override;
  Shader* LoadShader(uint32_t stage, uint32_t guest_address, const uint32_t* host_address,
                     uint32_t dword_count) override;
  bool IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count, const IndexBufferInfo* index_buffer,
                 bool major_mode_explicit) override {
    return false;
  }
  bool IssueCopy() override { return false; }

 private:
  struct CommandAllocator {
    Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
    uint64_t last_usage_submission = 0;
  };
  struct OcclusionQuerySegment {
    uint32_t index;
  };

  void ResetVertexFetchRangeCache();
  void ResetSubmissionState();
  bool edram_rov_used() const;
  void InvalidateRegisterRange(uint32_t first, uint32_t count);
  ID3D12RootSignature* CreateBindlessRootSignature(bool tessellated) const;
  ID3D12RootSignature* CreateBindfulRootSignature(uint32_t pixel_textures, uint32_t pixel_samplers,
                                                  uint32_t vertex_textures, uint32_t vertex_samplers,
                                                  bool tessellated) const;
  bool SupportsUnboundedDescriptorRanges() const;
  void WriteSystemViews();
  bool CreateBuiltinPipelines();
  ID3D12PipelineState* CreateBuiltinPipeline(std::span<const uint8_t> shader, ID3D12RootSignature* root_signature);
  void ReleaseEverything();
  uint64_t RequestBindfulDescriptors(bool sampler, uint64_t previous_heap_index, uint32_t partial, uint32_t full,
                                     D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                     D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out);
  void PushText(D3D12DeferredCommandList::Command command, const char* format, va_list arguments);

  // Occlusion queries.
  void AbandonOcclusionQuery();
  bool BeginOcclusionQuerySegment();
  void EndOcclusionQuerySegment();
  uint32_t TakeOcclusionQueryIndex();

  D3D12CommandProcessorDependencies dependencies_;
  const ui::d3d12::D3D12Provider* provider_ = nullptr;

  bool cache_clear_requested_ = false;
  HANDLE fence_completion_event_ = nullptr;
  bool submission_open_ = false;
  uint64_t submission_current_ = 1;
  uint64_t submission_completed_ = 0;
  Microsoft::WRL::ComPtr<ID3D12Fence> submission_fence_;
  Microsoft::WRL::ComPtr<ID3D12Fence> queue_operations_since_submission_fence_;
  bool frame_open_ = false;
  uint64_t frame_current_ = 1;
  uint64_t frame_completed_ = 0;
  uint64_t closed_frame_submissions_[kQueueFrames] = {};
  bool device_removed_ = false;

  std::deque<CommandAllocator> command_allocator_writable_;
  std::deque<CommandAllocator> command_allocator_submitted_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> command_list_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList1> command_list_1_;
  D3D12DeferredCommandList deferred_command_list_{0x100000};

  bool gpu_debug_markers_enabled_ = false;
  bool bindless_resources_used_ = false;
  std::unique_ptr<D3D12SharedMemory> shared_memory_;
  std::unique_ptr<D3D12RenderTargetCacheInterface> render_target_cache_;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> constant_buffer_pool_;

  // Bindless.
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> view_bindless_heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE view_bindless_heap_cpu_start_ = {};
  D3D12_GPU_DESCRIPTOR_HANDLE view_bindless_heap_gpu_start_ = {};
  BindlessViewAllocator view_bindless_indices_{uint32_t(BindlessSystemView::kCount), kBindlessViewHeapSize};
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> sampler_bindless_heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE sampler_bindless_heap_cpu_start_ = {};
  D3D12_GPU_DESCRIPTOR_HANDLE sampler_bindless_heap_gpu_start_ = {};
  uint32_t sampler_bindless_heap_allocated_ = 0;
  // Bindful.
  std::unique_ptr<ui::d3d12::D3D12DescriptorHeapPool> view_bindful_heap_pool_;
  std::unique_ptr<ui::d3d12::D3D12DescriptorHeapPool> sampler_bindful_heap_pool_;
  ID3D12DescriptorHeap* view_heap_current_ = nullptr;
  ID3D12DescriptorHeap* sampler_heap_current_ = nullptr;
  std::unordered_map<uint32_t, Microsoft::WRL::ComPtr<ID3D12RootSignature>> root_signatures_bindful_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> root_signature_bindless_vs_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> root_signature_bindless_ds_;

  std::unique_ptr<D3D12PrimitiveProcessor> primitive_processor_;
  std::unique_ptr<PipelineCache> pipeline_cache_;
  std::unique_ptr<D3D12TextureCacheInterface> texture_cache_;

  // Gamma ramp, FXAA and resolve-downscale passes.
  Microsoft::WRL::ComPtr<ID3D12Resource> gamma_ramp_buffer_;
  D3D12_RESOURCE_STATES gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  Microsoft::WRL::ComPtr<ID3D12Resource> gamma_ramp_upload_buffer_;
  uint8_t* gamma_ramp_upload_mapping_ = nullptr;
  bool gamma_ramp_table_up_to_date_ = false;
  bool gamma_ramp_pwl_up_to_date_ = false;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> gamma_ramp_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> gamma_ramp_table_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> gamma_ramp_table_luma_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> gamma_ramp_pwl_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> gamma_ramp_pwl_luma_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> fxaa_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> fxaa_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> fxaa_extreme_pipeline_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> resolve_downscale_root_signature_;
  Microsoft::WRL::ComPtr<ID3D12PipelineState> resolve_downscale_pipeline_;

  // Barriers, releases and the scratch buffer.
  std::vector<D3D12_RESOURCE_BARRIER> barriers_;
  std::deque<std::pair<uint64_t, Microsoft::WRL::ComPtr<ID3D12Resource>>> resources_for_release_;
  Microsoft::WRL::ComPtr<ID3D12Resource> scratch_buffer_;
  uint32_t scratch_buffer_size_ = 0;
  D3D12_RESOURCE_STATES scratch_buffer_state_ = D3D12_RESOURCE_STATE_COMMON;
  bool scratch_buffer_used_ = false;

  // Occlusion queries: a guest query is one host query per submission it spans, summed at its end.
  Microsoft::WRL::ComPtr<ID3D12QueryHeap> occlusion_query_heap_;
  Microsoft::WRL::ComPtr<ID3D12Resource> occlusion_query_readback_buffer_;
  const uint8_t* occlusion_query_readback_mapping_ = nullptr;
  bool occlusion_query_available_ = false;
  uint32_t occlusion_query_next_index_ = 0;
  bool occlusion_query_active_ = false;
  uint32_t occlusion_query_active_address_ = 0;
  uint32_t occlusion_query_active_index_ = UINT32_MAX;  // the open host query; UINT32_MAX between submissions
  std::vector<uint32_t> occlusion_query_finished_segments_;

  // Memory-export readbacks: double-buffered entries by (first range start << 32 | total), and the one buffer
  // of synchronous readbacks.
  struct ReadbackEntry {
    Microsoft::WRL::ComPtr<ID3D12Resource> buffers[2];
    uint32_t sizes[2] = {};
    void* mappings[2] = {};
    uint64_t submissions[2] = {};
    uint32_t bytes[2] = {};
    uint32_t next = 0;
    uint64_t last_used_frame = 0;
  };
  static void ReleaseReadbackEntry(ReadbackEntry& entry);
  void TrimReadbackBufferMaps();
  void ReleaseReadbackBuffers();
  ID3D12Resource* CreateReadbackBuffer(uint64_t size) const;
  void CopyMemExportRanges(std::span<const draw_util::MemExportRange> ranges, ID3D12Resource* destination);
  void WriteBackMemExportRanges(std::span<const draw_util::MemExportRange> ranges, const uint8_t* source) const;
  std::map<uint64_t, ReadbackEntry> memexport_readback_buffers_;
  // Per-draw constant buffers and root bindings.
  enum CbufferIndex : uint32_t {
    kCbufferSystem,
    kCbufferVertexFloat,
    kCbufferPixelFloat,
    kCbufferBoolLoop,
    kCbufferFetch,
    kCbufferVertexDescriptorIndices,
    kCbufferPixelDescriptorIndices,
    kCbufferCount,
  };
  struct CbufferBinding {
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;
    ID3D12Resource* upload_buffer = nullptr;  // the pool page and offset of the copy
    size_t upload_offset = 0;
    bool up_to_date = false;
  };
  void OnFrameOpenedForBindings();
  uint8_t* UploadConstants(uint32_t size, CbufferIndex index);
  bool UpdateBindfulSharedMemoryTables();
  CbufferBinding cbuffer_bindings_[kCbufferCount];
  uint64_t bound_float_constants_[2][4] = {};
  ID3D12RootSignature* bindings_root_signature_ = nullptr;
  uint32_t root_parameters_bound_ = 0;
  int8_t shared_memory_bound_as_uav_ = -1;  // -1: nothing bound this frame
  uint64_t bindful_view_heap_index_ = UINT64_MAX;
  D3D12_GPU_DESCRIPTOR_HANDLE bindful_shared_memory_tables_[2] = {};
  Microsoft::WRL::ComPtr<ID3D12Resource> readback_buffer_;
  uint32_t readback_buffer_size_ = 0;
  float blend_factor_[4] = {};

  // Vertex-fetch range cache of the draw path.
  std::array<uint64_t, 96> vertex_fetch_ranges_{};
  uint64_t vertex_fetch_in_sync_[2] = {};

  // Cached direct state.
  ID3D12PipelineState* current_external_pipeline_ = nullptr;
  const void* current_guest_pipeline_ = nullptr;
  ID3D12RootSignature* current_graphics_root_signature_ = nullptr;
  bool root_bindings_stale_ = true;
  D3D12_VIEWPORT viewport_ = {};
  D3D12_RECT scissor_ = {};
  uint32_t stencil_reference_ = 0;
  D3D12_PRIMITIVE_TOPOLOGY primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  bool viewport_dirty_ = true;
  bool scissor_dirty_ = true;
  bool blend_factor_dirty_ = true;
  bool stencil_reference_dirty_ = true;
  uint32_t constant_buffers_stale_ = 0;
  bool used_float_constants_valid_ = false;
  uint64_t used_float_constants_[2][4] = {};
  alignas(16) DxbcSystemConstants system_constants_ = {};
};

class D3D12GraphicsSystem : public GraphicsSystem {
 public:
  explicit D3D12GraphicsSystem(D3D12CommandProcessorDependencies dependencies = {})
      : dependencies_(std::move(dependencies)) {}
  ~D3D12GraphicsSystem() override;

  static bool IsAvailable();
  std::string GetBackendName() const override;

 protected:
  std::unique_ptr<ui::GraphicsProvider> CreateProvider(ui::WindowedAppContext* app_context) override;
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
  const D3D12CommandProcessorDependencies& dependencies() const { return dependencies_; }

 private:
  D3D12CommandProcessorDependencies dependencies_;
};

}  // namespace ziv::graphics::d3d12
