/*
 * Builds and tears down the Direct3D 12 objects behind GPU emulation, and records state changes,
 * barriers and descriptor bindings for them. SetupContext creates the caches in dependency order,
 * and ReleaseEverything drops them and resets the counters, also after a setup that stopped
 * halfway. Commands go into a deferred list, with barriers batched until SubmitBarriers.
 * Descriptors come from one large bindless heap or from pools of bindful heaps, a choice made once
 * during setup. Writes to shader constant registers reach InvalidateRegisterRange, which marks
 * what has to be uploaded or requested again. Transient descriptors and released resources carry
 * the current submission number.
 */
#include "graphics/d3d12/command_processor.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "d3d12/event.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/d3d12/pipeline_creation.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/texture/cache.h"
#include "ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"
#include "ui/d3d12/d3d12_util.h"

namespace ziv::graphics::d3d12 {

using Microsoft::WRL::ComPtr;
using ui::d3d12::D3D12DescriptorHeapPool;
using ui::d3d12::D3D12Provider;
using ui::d3d12::D3D12UploadBufferPool;

namespace {

// The register blocks are half-open: each End is one past the last register. Float constants take
// 0x800 registers, which is 256 four-component vectors for the vertex stage from 0x4000 and 256
// for the pixel stage from 0x4400. Fetch constants take 0xC0 = 192 registers, and bool and loop
// constants 0x28 = 40.
constexpr uint32_t kFloatConstantsFirst = 0x4000;
constexpr uint32_t kPixelFloatConstantsFirst = 0x4400;
constexpr uint32_t kFloatConstantsEnd = 0x4800;
constexpr uint32_t kFetchConstantsFirst = 0x4800;
constexpr uint32_t kFetchConstantsEnd = 0x48C0;
constexpr uint32_t kBoolLoopConstantsFirst = 0x4900;
constexpr uint32_t kBoolLoopConstantsEnd = 0x4928;

// Root CBVs hold a GPU address directly in the root signature, so they need no descriptor in a
// heap. All of them use register space 0.
D3D12_ROOT_PARAMETER RootCbv(uint32_t shader_register, D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameter.Descriptor.ShaderRegister = shader_register;
  parameter.Descriptor.RegisterSpace = 0;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

// Keeps the pointer to the ranges, not a copy. The array must stay alive and in place until the
// root signature has been serialized.
D3D12_ROOT_PARAMETER RootTable(const D3D12_DESCRIPTOR_RANGE* ranges, uint32_t count,
                               D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = count;
  parameter.DescriptorTable.pDescriptorRanges = ranges;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

// The count is in 32-bit values, not bytes. The constants are visible to all stages, which also
// covers the compute pipelines that use them here.
D3D12_ROOT_PARAMETER RootConstants(uint32_t count, uint32_t shader_register) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameter.Constants.ShaderRegister = shader_register;
  parameter.Constants.Num32BitValues = count;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return parameter;
}

// The offset counts descriptors from the start of the table, so ranges of one table can be placed
// apart from each other or on top of each other.
D3D12_DESCRIPTOR_RANGE Range(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t count, uint32_t base_register, uint32_t space,
                             uint32_t offset) {
  return {type, count, base_register, space, offset};
}

}  // namespace

// Packs a bindful layout into 31 bits: pixel textures in bits 0-7, pixel samplers in 8-14, vertex
// textures in 15-22, vertex samplers in 23-29 and tessellation in bit 30. With 2 pixel textures
// and 1 pixel sampler the key is 0x102, or 0x40000102 when tessellated. Texture counts must stay
// below 256 and sampler counts below 128, since higher bits are masked off and two layouts would
// then share a key.
uint32_t BindfulRootSignatureKey(uint32_t pixel_textures, uint32_t pixel_samplers, uint32_t vertex_textures,
                                 uint32_t vertex_samplers, bool tessellated) {
  return (pixel_textures & 0xFF) | ((pixel_samplers & 0x7F) << 8) | ((vertex_textures & 0xFF) << 15) |
         ((vertex_samplers & 0x7F) << 23) | (tessellated ? 1u << 30 : 0u);
}

// Gives the root parameter indices of the optional tables. The order of these four tests must stay
// the same as in FillBindfulRootSignatureLayout, which appends its tables in the same sequence. An
// absent table takes no index, so the ones after it move down.
BindfulExtraParameters GetBindfulExtraParameters(uint32_t pixel_textures, uint32_t pixel_samplers,
                                                 uint32_t vertex_textures, uint32_t vertex_samplers) {
  BindfulExtraParameters p;
  if (pixel_textures) p.pixel_textures = p.count++;
  if (pixel_samplers) p.pixel_samplers = p.count++;
  if (vertex_textures) p.vertex_textures = p.count++;
  if (vertex_samplers) p.vertex_samplers = p.count++;
  return p;
}

D3D12CommandProcessor::D3D12CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state,
                                             D3D12CommandProcessorDependencies dependencies)
    : CommandProcessor(graphics_system, kernel_state), dependencies_(std::move(dependencies)) {
  readback_memexport_override_name_ = "d3d12_readback_memexport";
  // The range cache must start out with no entry that could match a real fetch constant, so that
  // the first vertex buffer request is not skipped.
  ResetVertexFetchRangeCache();
}

// Waits for the GPU as ShutdownContext does when the owner did not call it.
D3D12CommandProcessor::~D3D12CommandProcessor() { ShutdownContext(); }

// Adds the render path once the render target cache exists, and the scale when either axis is
// above 1, for example "Direct3D 12 - ROV 2x2". Before setup and after shutdown both caches are
// null and the plain name is returned.
std::string D3D12CommandProcessor::GetBackendName() const {
  std::string name = "Direct3D 12";
  if (render_target_cache_) {
    name += render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock ? " - ROV" : " - RTV/DSV";
  }
  if (texture_cache_ &&
      (texture_cache_->draw_resolution_scale_x() > 1 || texture_cache_->draw_resolution_scale_y() > 1)) {
    name += " " + std::to_string(texture_cache_->draw_resolution_scale_x()) + "x" +
            std::to_string(texture_cache_->draw_resolution_scale_y());
  }
  return name;
}

// The vertex range cache is forgotten at once, while for the Direct3D 12 caches this override just
// leaves a request flag. Destroying their objects here could pull them from under commands that
// are already recorded.
void D3D12CommandProcessor::ClearCaches() {
  CommandProcessor::ClearCaches();
  ResetVertexFetchRangeCache();
  cache_clear_requested_ = true;
}

void D3D12CommandProcessor::InvalidateGpuMemory() {
  if (shared_memory_) shared_memory_->InvalidateAllPages();
}

void D3D12CommandProcessor::InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                                                    bool blocking) {
  CommandProcessor::InitializeShaderStorage(cache_root, title_id, blocking);
  if (pipeline_cache_) pipeline_cache_->InitializeShaderStorage(cache_root, title_id, blocking);
}

// Makes the guest memory behind the vertex buffers that the shader fetches from available in
// shared memory. Two levels of caching keep this cheap for each draw: a bit per fetch constant
// says that its registers have not changed since the last check, and the stored range says that a
// rewritten constant still describes the same memory. False means that the vertex data cannot be
// relied on.
bool D3D12CommandProcessor::RequestVertexBuffers(const Shader& vertex_shader) {
  if (!shared_memory_) return false;
  const uint32_t(&used)[3] = vertex_shader.constant_register_map().vertex_fetch_bitmap;
  for (uint32_t word = 0; word < 3; ++word) {
    // Visits the set bits from lowest to highest: bits & (bits - 1) clears the lowest one. Bit 6
    // of word 2 gives index 70, whose in-sync flag is bit 6 of the second 64-bit word.
    for (uint32_t bits = used[word]; bits; bits &= bits - 1) {
      const uint32_t index = 32 * word + uint32_t(std::countr_zero(bits));
      const uint64_t bit = uint64_t(1) << (index & 63);
      if (vertex_fetch_in_sync_[index >> 6] & bit) continue;
      // Each vertex fetch constant is two registers wide, so constant 70 starts 140 registers into
      // the fetch block.
      const uint32_t* fetch = &register_file_->values[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * index];
      // The low two bits of the first word are the constant's type. Type 3 is accepted, type 1 is
      // accepted when the flag allows it, and types 0 and 2 are refused. A refusal returns before
      // the in-sync bit is set, so the constant is checked again next time.
      switch (fetch[0] & 3) {
        case 3:
          break;
        case 1:
          if (FLAGS_gpu_allow_invalid_fetch_constants) break;
          ZIV_WARN(GpuLog(),
                   "Vertex fetch constant {} ({:08X} {:08X}) has \"invalid\" type! This is incorrect behavior, but "
                   "you can try bypassing this by launching with --gpu_allow_invalid_fetch_constants=true.",
                   index, fetch[0], fetch[1]);
          return false;
        default:
          ZIV_WARN(GpuLog(), "Vertex fetch constant {} ({:08X} {:08X}) is completely invalid!", index, fetch[0],
                   fetch[1]);
          return false;
      }
      // The address is in bytes with the type bits cleared. The mask on the second word keeps a
      // byte size that is a multiple of 4, at most 0x3FFFFFC.
      const uint32_t address = fetch[0] & ~uint32_t(3), size = fetch[1] & 0x3FFFFFC;
      // Size and address are packed as dword counts. Address 0x1000 with size 0x40 gives 0x10 in
      // the upper half and 0x400 in the lower. The size part is at most 0xFFFFFF, so no real range
      // can equal the all-ones value that ResetVertexFetchRangeCache stores.
      const uint64_t range = uint64_t(size >> 2) << 32 | (address >> 2);
      if (vertex_fetch_ranges_[index] != range) {
        if (!shared_memory_->RequestRange(address, size)) {
          ZIV_ERROR(GpuLog(), "Failed to request vertex buffer at 0x{:08X} (size {}) in the shared memory", address,
                    size);
          return false;
        }
        // Stored after the request has succeeded, so a failed range is requested again at the next
        // draw instead of being taken for present.
        vertex_fetch_ranges_[index] = range;
      }
      vertex_fetch_in_sync_[index >> 6] |= bit;
    }
  }
  return true;
}

// Fills the ranges with all ones, which no fetch constant can produce, and clears the in-sync
// bits. Both are needed: with the bits left set, RequestVertexBuffers would skip the constants
// without looking at the ranges.
void D3D12CommandProcessor::ResetVertexFetchRangeCache() {
  std::memset(vertex_fetch_ranges_.data(), 0xFF, sizeof(vertex_fetch_ranges_));
  vertex_fetch_in_sync_[0] = vertex_fetch_in_sync_[1] = 0;
}

// Creates everything in dependency order and returns false at the first required object that
// fails. Nothing is undone here: what was created so far stays in the members, where
// ReleaseEverything tests for null before using it.
bool D3D12CommandProcessor::SetupContext() {
  ResetVertexFetchRangeCache();
  gpu_debug_markers_enabled_ = IsGpuDebugMarkersEnabled();

  // The cast gives null when the graphics system runs on a different kind of provider, which the
  // check below reports together with a missing device or guest memory.
  provider_ = graphics_system_ ? dynamic_cast<const D3D12Provider*>(graphics_system_->GetProvider()) : nullptr;
  if (!provider_ || !provider_->GetDevice() || !memory_ || !register_file_) {
    ZIV_ERROR(GpuLog(), "The Direct3D 12 command processor has no Direct3D 12 device or guest memory");
    return false;
  }
  ID3D12Device* device = provider_->GetDevice();

  // An auto-reset event that starts unsignaled: a wait that it satisfies also resets it, so it can
  // serve the next fence wait without a ResetEvent call.
  fence_completion_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!fence_completion_event_) {
    ZIV_ERROR(GpuLog(), "Failed to create the fence completion event");
    return false;
  }
  // The fence starts at 0, which matches submission_completed_ being 0 and the first submission
  // being number 1 in ReleaseEverything.
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&submission_fence_)))) {
    ZIV_ERROR(GpuLog(), "Failed to create the submission fence");
    return false;
  }
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&queue_operations_since_submission_fence_)))) {
    ZIV_ERROR(GpuLog(), "Failed to create the fence for awaiting queue operations done since the latest submission");
    return false;
  }

  CommandAllocator first;
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&first.allocator)))) {
    ZIV_ERROR(GpuLog(), "Failed to create a command allocator");
    return false;
  }
  // The allocator is kept as writable, because the list below is created on it but nothing has
  // been recorded or submitted yet.
  command_allocator_writable_.push_back(first);
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, first.allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&command_list_)))) {
    ZIV_ERROR(GpuLog(), "Failed to create the graphics command list");
    return false;
  }
  // A new command list is open for recording. It is closed here because Reset, which starts a
  // recording, demands a closed list.
  command_list_->Close();
  // The result is not checked on purpose of flow: where the runtime lacks this interface,
  // command_list_1_ stays null and setup goes on.
  command_list_.As(&command_list_1_);

  // Bindless needs both the flag and at least resource binding tier 2. The choice is final for
  // this context, since the heaps, root signatures, caches and translator are all built for one of
  // the two modes.
  bindless_resources_used_ =
      FLAGS_d3d12_bindless && provider_->GetResourceBindingTier() >= D3D12_RESOURCE_BINDING_TIER_2;
  // The tier alone is not taken as proof: a real root signature with an unbounded range is tried,
  // and a refusal falls back to bindful resources.
  if (bindless_resources_used_ && !SupportsUnboundedDescriptorRanges()) {
    ZIV_WARN(GpuLog(),
             "Bindless resources are not available: the Direct3D 12 device refuses unbounded descriptor ranges, "
             "using bindful resources");
    bindless_resources_used_ = false;
  }

  // The scale may be reduced twice, first from the configuration and then by the optional device
  // limit. The warning prints the final value, and both the render target cache and the texture
  // cache receive it, so they agree on the size of the host surfaces.
  uint32_t scale_x = 1, scale_y = 1;
  bool scale_changed = !TextureCache::GetConfigResolutionScale(scale_x, scale_y);
  if (dependencies_.caches.limit_resolution_scale &&
      dependencies_.caches.limit_resolution_scale(*provider_, scale_x, scale_y)) {
    scale_changed = true;
  }
  if (scale_changed) {
    ZIV_WARN(GpuLog(),
             "The requested draw resolution scale is not supported by the device or the emulator, reducing to {}x{}",
             scale_x, scale_y);
  }

  // Shared memory comes before the other caches, because the primitive processor, the texture
  // cache and the system views take it as an input.
  shared_memory_ = std::make_unique<D3D12SharedMemory>(*this, *memory_);
  if (!shared_memory_->Initialize()) {
    ZIV_ERROR(GpuLog(), "Failed to initialize shared memory");
    return false;
  }

  // An unset factory leaves the pointer null and is reported like a failed initialization. This
  // cache must exist before the root signatures and the pipeline cache, since edram_rov_used()
  // asks it for the render path.
  if (dependencies_.caches.render_target_cache) {
    render_target_cache_ = dependencies_.caches.render_target_cache(*register_file_, *memory_, scale_x, scale_y, *this,
                                                                    bindless_resources_used_);
  }
  if (!render_target_cache_ || !render_target_cache_->Initialize()) {
    ZIV_ERROR(GpuLog(), "Failed to initialize the render target cache");
    return false;
  }

  constant_buffer_pool_ = std::make_unique<D3D12UploadBufferPool>(*provider_, 2097152);

  if (bindless_resources_used_) {
    D3D12_DESCRIPTOR_HEAP_DESC view_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kBindlessViewHeapSize,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(device->CreateDescriptorHeap(&view_desc, IID_PPV_ARGS(&view_bindless_heap_)))) {
      ZIV_ERROR(GpuLog(), "Failed to create the bindless CBV/SRV/UAV descriptor heap");
      return false;
    }
    // The heap starts are stored once, and later handles are computed from them by index.
    view_bindless_heap_->GetCPUDescriptorHandleForHeapStart(&view_bindless_heap_cpu_start_);
    view_bindless_heap_->GetGPUDescriptorHandleForHeapStart(&view_bindless_heap_gpu_start_);
    // Returns the allocator to its first index after the fixed system views, as no descriptor in
    // the new heap has an owner yet.
    view_bindless_indices_.Reset();
    D3D12_DESCRIPTOR_HEAP_DESC sampler_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kBindlessSamplerHeapSize,
                                               D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(device->CreateDescriptorHeap(&sampler_desc, IID_PPV_ARGS(&sampler_bindless_heap_)))) {
      ZIV_ERROR(GpuLog(), "Failed to create the bindless sampler descriptor heap");
      return false;
    }
    sampler_bindless_heap_->GetCPUDescriptorHandleForHeapStart(&sampler_bindless_heap_cpu_start_);
    sampler_bindless_heap_->GetGPUDescriptorHandleForHeapStart(&sampler_bindless_heap_gpu_start_);
    sampler_bindless_heap_allocated_ = 0;
  } else {
    view_bindful_heap_pool_ =
        std::make_unique<D3D12DescriptorHeapPool>(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kBindfulViewPageSize);
    sampler_bindful_heap_pool_ =
        std::make_unique<D3D12DescriptorHeapPool>(device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kBindfulSamplerPageSize);
  }
  // Bindless mode needs two root signatures in total, differing in whether the vertex-stage
  // parameters are visible to the vertex or the domain shader. Bindful ones depend on the shaders'
  // binding counts and are created on demand in GetRootSignature.
  if (bindless_resources_used_) {
    root_signature_bindless_vs_.Attach(CreateBindlessRootSignature(false));
    if (!root_signature_bindless_vs_) {
      ZIV_ERROR(GpuLog(),
                "Failed to create the global root signature for bindless resources, the version for use without "
                "tessellation");
      return false;
    }
    root_signature_bindless_ds_.Attach(CreateBindlessRootSignature(true));
    if (!root_signature_bindless_ds_) {
      ZIV_ERROR(GpuLog(),
                "Failed to create the global root signature for bindless resources, the version for use with "
                "tessellation");
      return false;
    }
  }

  primitive_processor_ = std::make_unique<D3D12PrimitiveProcessor>(*this, *register_file_, *memory_, *shared_memory_);
  if (!primitive_processor_->Initialize()) {
    ZIV_ERROR(GpuLog(), "Failed to initialize the geometric primitive processor");
    return false;
  }

  if (dependencies_.caches.texture_cache) {
    texture_cache_ = dependencies_.caches.texture_cache(*register_file_, *shared_memory_, scale_x, scale_y, *this,
                                                        *this, bindless_resources_used_);
  }
  // A cache that failed to initialize is dropped, so the null test below covers this case and a
  // missing factory alike.
  if (texture_cache_ && !texture_cache_->Initialize()) texture_cache_.reset();
  if (!texture_cache_) {
    ZIV_ERROR(GpuLog(), "Failed to initialize the texture cache");
    return false;
  }

  // Takes the binding mode and the render path as fixed values, so both must be settled by this
  // point.
  pipeline_cache_ = std::make_unique<PipelineCache>(*this, bindless_resources_used_, edram_rov_used(),
                                                    FLAGS_async_shader_compilation);
  if (!pipeline_cache_->Initialize()) {
    ZIV_ERROR(GpuLog(), "Failed to initialize the graphics pipeline cache");
    return false;
  }

  // Nothing is in the new buffer yet, so both ramps are marked as outdated to have them uploaded
  // before use.
  gamma_ramp_table_up_to_date_ = false;
  gamma_ramp_pwl_up_to_date_ = false;
  {
    CD3DX12_HEAP_PROPERTIES default_heap(D3D12_HEAP_TYPE_DEFAULT);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(kGammaRampBufferSize);
    // The tracked state is also the one the buffer is created with. Later transitions start from
    // this value, so the two must not drift apart.
    gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    if (FAILED(device->CreateCommittedResource(&default_heap, provider_->GetHeapFlagCreateNotZeroed(), &desc,
                                               gamma_ramp_buffer_state_, nullptr, IID_PPV_ARGS(&gamma_ramp_buffer_)))) {
      ZIV_ERROR(GpuLog(), "Failed to create the gamma ramp buffer");
      return false;
    }
    CD3DX12_HEAP_PROPERTIES upload_heap(D3D12_HEAP_TYPE_UPLOAD);
    // Room for kQueueFrames copies of the ramp data, so that each frame in flight can have its own
    // part and the CPU need not overwrite what the GPU still reads.
    CD3DX12_RESOURCE_DESC upload_desc = CD3DX12_RESOURCE_DESC::Buffer(kGammaRampBufferSize * kQueueFrames);
    if (FAILED(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &upload_desc,
                                               D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                               IID_PPV_ARGS(&gamma_ramp_upload_buffer_)))) {
      ZIV_ERROR(GpuLog(), "Failed to create the gamma ramp upload buffer");
      return false;
    }
    // An empty read range tells Direct3D 12 that the CPU will not read through this mapping. The
    // buffer then stays mapped until ReleaseEverything.
    D3D12_RANGE no_read = {0, 0};
    void* mapping = nullptr;
    if (FAILED(gamma_ramp_upload_buffer_->Map(0, &no_read, &mapping))) {
      gamma_ramp_upload_mapping_ = nullptr;
      ZIV_ERROR(GpuLog(), "Failed to map the gamma ramp upload buffer");
      return false;
    }
    gamma_ramp_upload_mapping_ = static_cast<uint8_t*>(mapping);
  }

  if (!CreateBuiltinPipelines()) return false;

  // Has to run after shared memory, the render target cache and the gamma ramp buffer exist,
  // because the views describe their resources. Bindful mode has no such fixed heap.
  if (bindless_resources_used_) WriteSystemViews();

  // Missing occlusion queries do not fail the setup; the result is just remembered.
  occlusion_query_available_ = InitializeOcclusionQueryResources();

  system_constants_ = {};
  return true;
}

// Returns null for missing bytecode or a missing root signature, so callers have one failure to
// test. The caller owns the returned reference, which is why the results go into ComPtr::Attach
// rather than an assignment that would add another reference.
ID3D12PipelineState* D3D12CommandProcessor::CreateBuiltinPipeline(std::span<const uint8_t> shader,
                                                                  ID3D12RootSignature* root_signature) {
  if (shader.empty() || !root_signature) return nullptr;
  return ui::d3d12::util::CreateComputePipeline(provider_->GetDevice(), shader.data(), shader.size(), root_signature);
}

// The gamma ramp and FXAA pipelines are required and fail the setup. The resolve downscale
// pipeline is optional and costs a warning at most.
bool D3D12CommandProcessor::CreateBuiltinPipelines() {
  const D3D12BuiltinShaders& shaders = dependencies_.shaders;

  // Gamma ramp: b0 two constants, u0 the target, t1 the front buffer, t0 the ramp.
  {
    // The layout object owns the arrays that its description points into, so it has to live until
    // the root signature is created.
    RootSignatureLayout layout;
    FillGammaRampRootSignatureLayout(layout);
    const D3D12_ROOT_SIGNATURE_DESC& desc = layout.desc;
    gamma_ramp_root_signature_.Attach(ui::d3d12::util::CreateRootSignature(*provider_, desc));
    if (!gamma_ramp_root_signature_) {
      ZIV_ERROR(GpuLog(), "Failed to create the gamma ramp application root signature");
      return false;
    }
    // The pipeline field is a reference to the member ComPtr, so Attach in the loop below fills
    // the member itself and not a copy in the table.
    struct {
      std::span<const uint8_t> shader;
      ComPtr<ID3D12PipelineState>& pipeline;
      const char* failure;
    } gamma[] = {
        {shaders.gamma_table, gamma_ramp_table_pipeline_,
         "Failed to create the 256-entry table gamma ramp application compute pipeline"},
        {shaders.gamma_table_luma, gamma_ramp_table_luma_pipeline_,
         "Failed to create the 256-entry table gamma ramp application compute pipeline with perceptual luma output"},
        {shaders.gamma_pwl, gamma_ramp_pwl_pipeline_,
         "Failed to create the PWL gamma ramp application compute pipeline"},
        {shaders.gamma_pwl_luma, gamma_ramp_pwl_luma_pipeline_,
         "Failed to create the PWL gamma ramp application compute pipeline with perceptual luma output"},
    };
    for (auto& entry : gamma) {
      entry.pipeline.Attach(CreateBuiltinPipeline(entry.shader, gamma_ramp_root_signature_.Get()));
      if (!entry.pipeline) {
        ZIV_ERROR(GpuLog(), "{}", entry.failure);
        return false;
      }
    }
  }

  // FXAA: b0 four constants, u0 the output, t0 the frame, a linear clamping sampler at s0.
  {
    RootSignatureLayout layout;
    FillFxaaRootSignatureLayout(layout);
    const D3D12_ROOT_SIGNATURE_DESC& desc = layout.desc;
    fxaa_root_signature_.Attach(ui::d3d12::util::CreateRootSignature(*provider_, desc));
    if (!fxaa_root_signature_) {
      ZIV_ERROR(GpuLog(), "Failed to create the FXAA root signature");
      return false;
    }
    fxaa_pipeline_.Attach(CreateBuiltinPipeline(shaders.fxaa, fxaa_root_signature_.Get()));
    if (!fxaa_pipeline_) {
      ZIV_ERROR(GpuLog(), "Failed to create the FXAA compute pipeline");
      return false;
    }
    fxaa_extreme_pipeline_.Attach(CreateBuiltinPipeline(shaders.fxaa_extreme, fxaa_root_signature_.Get()));
    if (!fxaa_extreme_pipeline_) {
      ZIV_ERROR(GpuLog(), "Failed to create the extreme-quality FXAA compute pipeline");
      return false;
    }
  }

  // Resolve downscale for readback: b0 five constants, t0 the source, u0 the destination. Optional, and only
  // scaled resolves need it: without its bytecode there is nothing to try.
  if (!shaders.resolve_downscale.empty()) {
    // The two ranges sit in separate tables, each at offset 0, so the source and destination
    // descriptors need not be neighbours in the heap.
    D3D12_DESCRIPTOR_RANGE source = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0);
    D3D12_DESCRIPTOR_RANGE uav = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0);
    D3D12_ROOT_PARAMETER parameters[] = {RootConstants(5, 0), RootTable(&source, 1, D3D12_SHADER_VISIBILITY_ALL),
                                         RootTable(&uav, 1, D3D12_SHADER_VISIBILITY_ALL)};
    D3D12_ROOT_SIGNATURE_DESC desc = {3, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    resolve_downscale_root_signature_.Attach(ui::d3d12::util::CreateRootSignature(*provider_, desc));
    if (resolve_downscale_root_signature_) {
      resolve_downscale_pipeline_.Attach(
          CreateBuiltinPipeline(shaders.resolve_downscale, resolve_downscale_root_signature_.Get()));
    }
    // Drops both when either is missing, so the pipeline is never present without its root
    // signature and one null test on it is enough for users.
    if (!resolve_downscale_root_signature_ || !resolve_downscale_pipeline_) {
      resolve_downscale_pipeline_.Reset();
      resolve_downscale_root_signature_.Reset();
      ZIV_WARN(GpuLog(), "Failed to initialize D3D12 resolve-downscale readback pipeline");
    }
  }
  return true;
}

// Can run twice, first from the owner and then from the destructor. After the first run the fence
// is null, so the second skips the wait and releases members that are already empty. The fence
// check comes before the release because submitted work may still use these objects.
void D3D12CommandProcessor::ShutdownContext() {
  if (submission_fence_) CheckSubmissionFence(submission_current_);
  ResetVertexFetchRangeCache();
  ReleaseEverything();
}

// Releases roughly in reverse order of creation, so that the users of an object go before the
// object. It accepts any partly built state and ends with counters and pointers as a fresh setup
// expects them.
void D3D12CommandProcessor::ReleaseEverything() {
  ShutdownOcclusionQueryResources();
  ReleaseReadbackBuffers();
  scratch_buffer_.Reset();
  scratch_buffer_size_ = 0;
  scratch_buffer_used_ = false;
  // Drops the resources regardless of the submission they were queued for, which is valid only
  // once the GPU has finished with them.
  resources_for_release_.clear();
  barriers_.clear();

  fxaa_input_texture_.Reset();
  fxaa_input_texture_last_submission_ = 0;
  fxaa_extreme_pipeline_.Reset();
  fxaa_pipeline_.Reset();
  fxaa_root_signature_.Reset();
  resolve_downscale_pipeline_.Reset();
  resolve_downscale_root_signature_.Reset();
  gamma_ramp_pwl_luma_pipeline_.Reset();
  gamma_ramp_pwl_pipeline_.Reset();
  gamma_ramp_table_luma_pipeline_.Reset();
  gamma_ramp_table_pipeline_.Reset();
  gamma_ramp_root_signature_.Reset();
  // The mapping pointer doubles as the flag that the upload buffer exists and is mapped. Unmap has
  // to come before the buffer is released.
  if (gamma_ramp_upload_mapping_) {
    gamma_ramp_upload_buffer_->Unmap(0, nullptr);
    gamma_ramp_upload_mapping_ = nullptr;
  }
  gamma_ramp_upload_buffer_.Reset();
  gamma_ramp_buffer_.Reset();

  // The texture cache, pipeline cache and primitive processor go first, while the shared memory
  // and command processor state handed to them at creation still exist.
  if (texture_cache_) texture_cache_->Shutdown();
  texture_cache_.reset();
  if (pipeline_cache_) pipeline_cache_->Shutdown();
  pipeline_cache_.reset();
  if (primitive_processor_) primitive_processor_->Shutdown();
  primitive_processor_.reset();

  root_signature_bindless_ds_.Reset();
  root_signature_bindless_vs_.Reset();
  root_signatures_bindful_.clear();

  view_bindless_indices_.Reset();
  sampler_bindless_heap_allocated_ = 0;
  sampler_bindless_heap_.Reset();
  view_bindless_heap_.Reset();
  sampler_bindful_heap_pool_.reset();
  view_bindful_heap_pool_.reset();
  // These are plain pointers without a reference of their own, so they must not outlive the heaps
  // released just above.
  view_heap_current_ = sampler_heap_current_ = nullptr;

  constant_buffer_pool_.reset();
  // Shared memory is the last of the caches to go, mirroring its place as the first one created.
  if (render_target_cache_) render_target_cache_->Shutdown();
  render_target_cache_.reset();
  if (shared_memory_) shared_memory_->Shutdown();
  shared_memory_.reset();

  deferred_command_list_.Reset();
  command_list_1_.Reset();
  command_list_.Reset();
  command_allocator_submitted_.clear();
  command_allocator_writable_.clear();

  // Numbering starts again at 1 with 0 as completed, because the next setup creates a fence whose
  // value is 0. With the old numbers kept, the new fence would appear to be far behind.
  submission_open_ = false;
  submission_current_ = 1;
  submission_completed_ = 0;
  frame_open_ = false;
  frame_current_ = 1;
  frame_completed_ = 0;
  std::fill(std::begin(closed_frame_submissions_), std::end(closed_frame_submissions_), 0);
  queue_operations_since_submission_fence_.Reset();
  submission_fence_.Reset();
  // Closed after both fences are released, and set to null so that a second call does not close
  // the handle again.
  if (fence_completion_event_) {
    CloseHandle(fence_completion_event_);
    fence_completion_event_ = nullptr;
  }
}

// ---- Root signatures and descriptors ----

bool D3D12CommandProcessor::SupportsUnboundedDescriptorRanges() const {
  // A descriptor count of UINT_MAX declares an unbounded range.
  D3D12_DESCRIPTOR_RANGE range = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT_MAX, 0, 1, 0);
  D3D12_ROOT_PARAMETER parameter = RootTable(&range, 1, D3D12_SHADER_VISIBILITY_ALL);
  D3D12_ROOT_SIGNATURE_DESC desc = {1, &parameter, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  // Tests the feature by using it: serialization checks the description, and creation shows
  // whether the device takes it. The resulting root signature is dropped on return.
  ComPtr<ID3DBlob> blob, error;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error))) return false;
  ComPtr<ID3D12RootSignature> root_signature;
  return SUCCEEDED(provider_->GetDevice()->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                               IID_PPV_ARGS(&root_signature)));
}

// Writes a description whose pointers lead into the layout itself, to its parameters and ranges.
// The layout must therefore not be copied or moved between this call and the creation of the root
// signature. The order of parameters is a contract with the code that binds them.
void FillBindlessRootSignatureLayout(bool tessellated, bool interlock, RootSignatureLayout& layout) {
  // With tessellation the vertex-stage parameters are made visible to the domain shader instead.
  // The pixel parameters may reuse the same registers, since their visibility differs.
  const D3D12_SHADER_VISIBILITY vertex = tessellated ? D3D12_SHADER_VISIBILITY_DOMAIN : D3D12_SHADER_VISIBILITY_VERTEX;
  D3D12_DESCRIPTOR_RANGE* ranges = layout.ranges;
  // The first table is a pair of neighbouring descriptors, t0 at offset 0 and u0 at offset 1, so
  // whoever binds it must place an SRV directly before a UAV.
  ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0);
  ranges[1] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1);
  ranges[2] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, UINT_MAX, 0, 0, 0);
  uint32_t view_ranges = 0;
  // The interlock path adds u1 to the view table, at descriptor 15 from the table's start. The
  // running count then keeps the ranges contiguous, with 4 of them in use instead of 3.
  if (interlock) ranges[3 + view_ranges++] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 1, 0, 15);
  // Spaces 1 to 3 all begin at descriptor 20, so they overlap on purpose of indexing: element n in
  // any of the three is descriptor 20 + n of the table. Shaders can thus declare differently typed
  // arrays over the same descriptors.
  for (uint32_t space = 1; space <= 3; ++space) {
    ranges[3 + view_ranges++] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT_MAX, 0, space, 20);
  }
  D3D12_ROOT_PARAMETER* p = layout.parameters;
  p[0] = RootCbv(3, D3D12_SHADER_VISIBILITY_ALL);    // fetch constants
  p[1] = RootCbv(1, vertex);                         // float constants
  p[2] = RootCbv(1, D3D12_SHADER_VISIBILITY_PIXEL);  // float constants
  p[3] = RootCbv(4, D3D12_SHADER_VISIBILITY_PIXEL);  // descriptor indices
  p[4] = RootCbv(4, vertex);                         // descriptor indices
  p[5] = RootCbv(0, D3D12_SHADER_VISIBILITY_ALL);    // system constants
  p[6] = RootCbv(2, D3D12_SHADER_VISIBILITY_ALL);    // bool and loop constants
  p[7] = RootTable(&ranges[0], 2, D3D12_SHADER_VISIBILITY_ALL);
  p[8] = RootTable(&ranges[2], 1, D3D12_SHADER_VISIBILITY_ALL);
  p[9] = RootTable(&ranges[3], view_ranges, D3D12_SHADER_VISIBILITY_ALL);
  layout.desc = {10, p, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
}

// Five CBVs and the shared table are always there, followed by up to four tables for the textures
// and samplers that the shaders use. The ranges depend on the counts, which is why each
// combination gets its own key. As with the bindless layout, the description points into the
// layout object.
void FillBindfulRootSignatureLayout(uint32_t pixel_textures, uint32_t pixel_samplers, uint32_t vertex_textures,
                                    uint32_t vertex_samplers, bool tessellated, bool interlock,
                                    RootSignatureLayout& layout) {
  const D3D12_SHADER_VISIBILITY vertex = tessellated ? D3D12_SHADER_VISIBILITY_DOMAIN : D3D12_SHADER_VISIBILITY_VERTEX;
  D3D12_DESCRIPTOR_RANGE* ranges = layout.ranges;
  ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0);
  ranges[1] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1);
  // The third descriptor of the shared table, u1, is declared here but takes part only with
  // interlock, where the table has 3 ranges instead of 2.
  ranges[2] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 1, 0, 2);
  ranges[3] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, pixel_textures, 1, 0, 0);
  // Textures start at t1 because t0 belongs to the shared table. Pixel and vertex textures can
  // both use t1 and up, as their tables have different shader visibility.
  ranges[4] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, pixel_samplers, 0, 0, 0);
  ranges[5] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, vertex_textures, 1, 0, 0);
  ranges[6] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, vertex_samplers, 0, 0, 0);
  D3D12_ROOT_PARAMETER* p = layout.parameters;
  p[0] = RootCbv(3, D3D12_SHADER_VISIBILITY_ALL);
  p[1] = RootCbv(1, vertex);
  p[2] = RootCbv(1, D3D12_SHADER_VISIBILITY_PIXEL);
  p[3] = RootCbv(0, D3D12_SHADER_VISIBILITY_ALL);
  p[4] = RootCbv(2, D3D12_SHADER_VISIBILITY_ALL);
  p[5] = RootTable(&ranges[0], interlock ? 3 : 2, D3D12_SHADER_VISIBILITY_ALL);
  // A table is appended only for a nonzero count, as Direct3D 12 does not accept an empty range.
  // With 3 pixel textures and 1 vertex sampler, the textures become parameter 6, the sampler
  // parameter 7, and the total is 8. GetBindfulExtraParameters has to follow the same order.
  uint32_t count = 6;
  if (pixel_textures) p[count++] = RootTable(&ranges[3], 1, D3D12_SHADER_VISIBILITY_PIXEL);
  if (pixel_samplers) p[count++] = RootTable(&ranges[4], 1, D3D12_SHADER_VISIBILITY_PIXEL);
  if (vertex_textures) p[count++] = RootTable(&ranges[5], 1, vertex);
  if (vertex_samplers) p[count++] = RootTable(&ranges[6], 1, vertex);
  layout.desc = {count, p, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
}

// Gives false while there is no render target cache, so anything built from this answer must be
// created after that cache.
bool D3D12CommandProcessor::edram_rov_used() const {
  return render_target_cache_ && render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
}

// The caller receives the reference and has to take it over with Attach.
ID3D12RootSignature* D3D12CommandProcessor::CreateBindlessRootSignature(bool tessellated) const {
  RootSignatureLayout layout;
  FillBindlessRootSignatureLayout(tessellated, edram_rov_used(), layout);
  return ui::d3d12::util::CreateRootSignature(*provider_, layout.desc);
}

ID3D12RootSignature* D3D12CommandProcessor::CreateBindfulRootSignature(uint32_t pixel_textures, uint32_t pixel_samplers,
                                                                       uint32_t vertex_textures,
                                                                       uint32_t vertex_samplers,
                                                                       bool tessellated) const {
  RootSignatureLayout layout;
  FillBindfulRootSignatureLayout(pixel_textures, pixel_samplers, vertex_textures, vertex_samplers, tessellated,
                                 edram_rov_used(), layout);
  return ui::d3d12::util::CreateRootSignature(*provider_, layout.desc);
}

// Returns a pointer that stays owned by this class: one of the two global signatures in bindless
// mode, otherwise an entry of the map, created at first use. Shader pairs with equal binding
// counts and the same tessellation setting share one signature, whatever textures they sample.
ID3D12RootSignature* D3D12CommandProcessor::GetRootSignature(const D3D12Shader* vertex_shader,
                                                             const D3D12Shader* pixel_shader, bool tessellated) {
  if (bindless_resources_used_) {
    return (tessellated ? root_signature_bindless_ds_ : root_signature_bindless_vs_).Get();
  }
  // An absent shader, such as a missing pixel shader, counts as having no bindings.
  const uint32_t pixel_textures = pixel_shader ? uint32_t(pixel_shader->texture_bindings_for_host().size()) : 0;
  const uint32_t pixel_samplers = pixel_shader ? uint32_t(pixel_shader->sampler_bindings().size()) : 0;
  const uint32_t vertex_textures = vertex_shader ? uint32_t(vertex_shader->texture_bindings_for_host().size()) : 0;
  const uint32_t vertex_samplers = vertex_shader ? uint32_t(vertex_shader->sampler_bindings().size()) : 0;
  const uint32_t key =
      BindfulRootSignatureKey(pixel_textures, pixel_samplers, vertex_textures, vertex_samplers, tessellated);
  auto found = root_signatures_bindful_.find(key);
  if (found != root_signatures_bindful_.end()) return found->second.Get();
  ComPtr<ID3D12RootSignature> root_signature;
  root_signature.Attach(
      CreateBindfulRootSignature(pixel_textures, pixel_samplers, vertex_textures, vertex_samplers, tessellated));
  // A failure is not put in the map, so the next request for the same counts tries again.
  if (!root_signature) {
    ZIV_ERROR(GpuLog(),
              "Failed to create a root signature with {} pixel textures, {} pixel samplers, {} vertex textures and {} "
              "vertex samplers",
              pixel_textures, pixel_samplers, vertex_textures, vertex_samplers);
    return nullptr;
  }
  return root_signatures_bindful_.emplace(key, std::move(root_signature)).first->second.Get();
}

// Collects the settings that are common to all pipelines, while the description carries what
// differs for each. The render path and scale come from the same sources as in CreateTranslator,
// so shaders and pipelines agree on them.
ID3D12PipelineState* D3D12CommandProcessor::CreateD3D12Pipeline(const PipelineRuntimeDescription& description) {
  PipelineCreationContext context;
  context.device = provider_->GetDevice();
  context.edram_rov_used = edram_rov_used();
  context.native_2x_msaa = FLAGS_native_2x_msaa;
  if (texture_cache_) {
    context.draw_resolution_scale_x = texture_cache_->draw_resolution_scale_x();
    context.draw_resolution_scale_y = texture_cache_->draw_resolution_scale_y();
  }
  context.depth_float24_convert_in_pixel_shader = FLAGS_depth_float24_convert_in_pixel_shader;
  context.depth_float24_round = FLAGS_depth_float24_round;
  // The formats of the render-target cache's host targets. A gamma colour format reaches a description only when
  // the cache keeps it as 16-bit unorm: otherwise its targets are the 8-bit format's.
  context.get_depth_format = [](uint32_t float24) {
    return GetDepthDxgiFormat(float24 ? DepthRenderTargetFormat::kD24FS8 : DepthRenderTargetFormat::kD24S8);
  };
  context.get_color_format = [](uint32_t guest_format) {
    return GetColorDxgiFormat(ColorRenderTargetFormat(guest_format), true);
  };
  return d3d12::CreateD3D12Pipeline(description, context);
}

// The translated code depends on the binding mode, render path and scale, so a translator must be
// created after these are settled. Without a texture cache the scale is taken as 1x1.
std::unique_ptr<ShaderTranslator> D3D12CommandProcessor::CreateTranslator() {
  return std::make_unique<DxbcShaderTranslator>(provider_->GetAdapterVendorID(), bindless_resources_used_,
                                                edram_rov_used(), false, FLAGS_native_2x_msaa,
                                                texture_cache_ ? texture_cache_->draw_resolution_scale_x() : 1,
                                                texture_cache_ ? texture_cache_->draw_resolution_scale_y() : 1);
}

// Gives null until the pipeline cache exists. The cache is asked by the shader's code and length,
// not by its guest address.
Shader* D3D12CommandProcessor::LoadShader(uint32_t stage, uint32_t guest_address, const uint32_t* host_address,
                                          uint32_t dword_count) {
  if (!pipeline_cache_) return nullptr;
  return pipeline_cache_->LoadShader(ShaderType(stage), host_address, dword_count);
}

// Gives kInvalidIndex when no released index is left and the heap is used up, so the result must
// be checked before a descriptor is written to it.
uint32_t D3D12CommandProcessor::AllocateBindlessViewIndex() { return view_bindless_indices_.Allocate(); }

// The index goes straight back to the free list and may be handed out by the very next allocation.
// The owner has to hold it until no pending submission reads the descriptor.
void D3D12CommandProcessor::ReleaseBindlessViewIndex(uint32_t index) { view_bindless_indices_.Release(index); }

bool D3D12CommandProcessor::RequestTransientViewDescriptors(
    uint32_t count, std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>* handles_out) {
  // Nothing requested counts as success, and the output array is not touched.
  if (!count) return true;
  if (bindless_resources_used_) {
    std::vector<uint32_t> indices(count);
    // The allocator gives all the indices or none, so there is nothing to return on failure. They
    // may be scattered, for example 40, 7 and 8, which is why each handle is computed from its own
    // index.
    if (!view_bindless_indices_.AllocateTransient(count, submission_current_, indices.data())) return false;
    for (uint32_t i = 0; i < count; ++i) {
      handles_out[i] = {provider_->OffsetViewDescriptor(view_bindless_heap_cpu_start_, indices[i]),
                        provider_->OffsetViewDescriptor(view_bindless_heap_gpu_start_, indices[i])};
    }
    return true;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  // Bindful descriptors come as one run, so handle i is the start plus i. Passing an invalid
  // previous heap index and the same count twice asks for the full set wherever it lands.
  if (RequestViewBindfulDescriptors(D3D12DescriptorHeapPool::kHeapIndexInvalid, count, count, cpu, gpu) ==
      D3D12DescriptorHeapPool::kHeapIndexInvalid) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    handles_out[i] = {provider_->OffsetViewDescriptor(cpu, i), provider_->OffsetViewDescriptor(gpu, i)};
  }
  return true;
}

// Unlike RequestTransientViewDescriptors, this gives consecutive descriptors that can serve as one
// table, and reports the heap they are in. In bindless mode a count of 0 is a failure, since the
// allocator has no first index to give for an empty run. The outputs hold useful values only when
// the result is true.
bool D3D12CommandProcessor::RequestViewDescriptors(uint32_t count, ID3D12DescriptorHeap*& heap,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE& cpu, D3D12_GPU_DESCRIPTOR_HANDLE& gpu) {
  if (bindless_resources_used_) {
    const uint32_t first = view_bindless_indices_.AllocateTransientRange(count, submission_current_);
    if (first == BindlessViewAllocator::kInvalidIndex) return false;
    heap = view_bindless_heap_.Get();
    cpu = provider_->OffsetViewDescriptor(view_bindless_heap_cpu_start_, first);
    gpu = provider_->OffsetViewDescriptor(view_bindless_heap_gpu_start_, first);
  } else {
    if (RequestViewBindfulDescriptors(D3D12DescriptorHeapPool::kHeapIndexInvalid, count, count, cpu, gpu) ==
        D3D12DescriptorHeapPool::kHeapIndexInvalid) {
      return false;
    }
    heap = view_heap_current_;
  }
  view_heap_current_ = heap;
  // Forgets the sampler heap while recording the view heap as current. In bindful mode the next
  // sampler request then sees a different heap and records both heaps again.
  sampler_heap_current_ = nullptr;
  return true;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12CommandProcessor::GetBindlessViewCpuHandle(uint32_t index) const {
  return provider_->OffsetViewDescriptor(view_bindless_heap_cpu_start_, index);
}

// Shared path for view and sampler heaps. The pool picks the heap and a position in it, tagged
// with the current submission, and the position becomes a pair of handles. The returned heap index
// is meant to be passed back as the previous one next time; on failure it is kHeapIndexInvalid and
// the handles are left as they were.
uint64_t D3D12CommandProcessor::RequestBindfulDescriptors(bool sampler, uint64_t previous_heap_index, uint32_t partial,
                                                          uint32_t full, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                                          D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out) {
  D3D12DescriptorHeapPool* pool = sampler ? sampler_bindful_heap_pool_.get() : view_bindful_heap_pool_.get();
  if (!pool) return D3D12DescriptorHeapPool::kHeapIndexInvalid;
  uint32_t index = 0;
  const uint64_t heap_index = pool->Request(submission_current_, previous_heap_index, partial, full, index);
  if (heap_index == D3D12DescriptorHeapPool::kHeapIndexInvalid) return heap_index;
  // A reference to the member, so the assignment below updates the tracked heap of the requested
  // kind.
  ID3D12DescriptorHeap*& current = sampler ? sampler_heap_current_ : view_heap_current_;
  if (pool->GetLastRequestHeap() != current) {
    current = pool->GetLastRequestHeap();
    // Both heaps are passed although one has changed, because the Direct3D 12 call replaces the
    // whole set and would unbind the one left out.
    deferred_command_list_.D3DSetDescriptorHeaps(view_heap_current_, sampler_heap_current_);
  }
  // Descriptor sizes depend on the device and the heap type. At position 10 with a size of 32
  // bytes, both handles lie 320 bytes past their heap start.
  const uint32_t size = sampler ? provider_->GetSamplerDescriptorSize() : provider_->GetViewDescriptorSize();
  cpu_handle_out = D3D12Provider::OffsetDescriptor(pool->GetLastRequestHeapCPUStart(), size, index);
  gpu_handle_out = D3D12Provider::OffsetDescriptor(pool->GetLastRequestHeapGPUStart(), size, index);
  return heap_index;
}

uint64_t D3D12CommandProcessor::RequestViewBindfulDescriptors(uint64_t previous_heap_index,
                                                              uint32_t count_for_partial_update,
                                                              uint32_t count_for_full_update,
                                                              D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                                              D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out) {
  return RequestBindfulDescriptors(false, previous_heap_index, count_for_partial_update, count_for_full_update,
                                   cpu_handle_out, gpu_handle_out);
}

uint64_t D3D12CommandProcessor::RequestSamplerBindfulDescriptors(uint64_t previous_heap_index,
                                                                 uint32_t count_for_partial_update,
                                                                 uint32_t count_for_full_update,
                                                                 D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                                                 D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out) {
  return RequestBindfulDescriptors(true, previous_heap_index, count_for_partial_update, count_for_full_update,
                                   cpu_handle_out, gpu_handle_out);
}

// A system view's enum value is its index in the bindless heap, so these handles have meaning in
// bindless mode only. WriteSystemViews uses the same mapping to fill the descriptors.
std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> D3D12CommandProcessor::GetSystemViewHandlePair(
    BindlessSystemView view) const {
  return {provider_->OffsetViewDescriptor(view_bindless_heap_cpu_start_, uint32_t(view)),
          provider_->OffsetViewDescriptor(view_bindless_heap_gpu_start_, uint32_t(view))};
}

namespace {
// Steps from the 32-bit view to its wider neighbours: log2 of 2 (4 bytes) gives +0, 3 (8 bytes)
// gives +1 and 4 (16 bytes) gives +2. The enum must therefore keep the three sizes consecutive and
// ascending. Any other value ends up at the 32-bit view.
BindlessSystemView TypedView(BindlessSystemView first, uint32_t element_size_log2) {
  return BindlessSystemView(uint32_t(first) + (element_size_log2 == 4 ? 2 : element_size_log2 == 3 ? 1 : 0));
}
}  // namespace

std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>
D3D12CommandProcessor::GetSharedMemoryTypedSrvHandlePair(uint32_t element_size_log2) const {
  return GetSystemViewHandlePair(TypedView(BindlessSystemView::kSharedMemoryR32UintSRV, element_size_log2));
}
std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>
D3D12CommandProcessor::GetSharedMemoryTypedUavHandlePair(uint32_t element_size_log2) const {
  return GetSystemViewHandlePair(TypedView(BindlessSystemView::kSharedMemoryR32UintUAV, element_size_log2));
}
std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> D3D12CommandProcessor::GetEdramTypedSrvHandlePair(
    uint32_t element_size_log2) const {
  return GetSystemViewHandlePair(TypedView(BindlessSystemView::kEdramR32UintSRV, element_size_log2));
}
std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> D3D12CommandProcessor::GetEdramTypedUavHandlePair(
    uint32_t element_size_log2) const {
  return GetSystemViewHandlePair(TypedView(BindlessSystemView::kEdramR32UintUAV, element_size_log2));
}

// Both ramps live in one buffer with 4-byte elements. The table takes elements 0 to 255, bytes 0
// to 1023. The PWL data follows from element 256, byte 1024, with 128 * 3 = 384 elements, up to
// byte 2560. The upload has to use the same offsets.
void D3D12CommandProcessor::WriteGammaRampSrv(bool pwl, D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  if (pwl) {
    desc.Format = DXGI_FORMAT_R16G16_UINT;
    desc.Buffer.FirstElement = 256;
    desc.Buffer.NumElements = 128 * 3;
  } else {
    desc.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
    desc.Buffer.FirstElement = 0;
    desc.Buffer.NumElements = 256;
  }
  provider_->GetDevice()->CreateShaderResourceView(gamma_ramp_buffer_.Get(), &desc, handle);
}

// Fills the fixed descriptors at the start of the bindless heap once during setup. They refer to
// the current buffers, so recreating one of those would require writing its views again.
void D3D12CommandProcessor::WriteSystemViews() {
  ID3D12Device* device = provider_->GetDevice();
  auto cpu = [&](BindlessSystemView view) { return GetSystemViewHandlePair(view).first; };
  // Direct3D 12 accepts a null resource if the description says what kind of view it is; reads
  // through it then give zero and writes are discarded. Such a view can fill a table slot that has
  // no real buffer.
  D3D12_SHADER_RESOURCE_VIEW_DESC null_raw_srv = {};
  null_raw_srv.Format = DXGI_FORMAT_R32_TYPELESS;
  null_raw_srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  null_raw_srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  null_raw_srv.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  device->CreateShaderResourceView(nullptr, &null_raw_srv, cpu(BindlessSystemView::kNullRawSRV));
  D3D12_UNORDERED_ACCESS_VIEW_DESC null_raw_uav = {};
  null_raw_uav.Format = DXGI_FORMAT_R32_TYPELESS;
  null_raw_uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  null_raw_uav.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
  device->CreateUnorderedAccessView(nullptr, nullptr, &null_raw_uav, cpu(BindlessSystemView::kNullRawUAV));
  D3D12_SHADER_RESOURCE_VIEW_DESC null_texture = {};
  null_texture.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  // All four components are forced to 0, so alpha also reads as 0 and not as 1.
  null_texture.Shader4ComponentMapping = D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(
      D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0, D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0,
      D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0, D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0);
  null_texture.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  null_texture.Texture2DArray.MipLevels = 1;
  null_texture.Texture2DArray.ArraySize = 1;
  device->CreateShaderResourceView(nullptr, &null_texture, cpu(BindlessSystemView::kNullTexture2DArray));
  null_texture.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
  // The dimension-specific parts share storage in a union, so the new part is cleared first to
  // remove values left from the 2D array.
  null_texture.Texture3D = {};
  null_texture.Texture3D.MipLevels = 1;
  device->CreateShaderResourceView(nullptr, &null_texture, cpu(BindlessSystemView::kNullTexture3D));
  null_texture.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
  null_texture.TextureCube = {};
  null_texture.TextureCube.MipLevels = 1;
  device->CreateShaderResourceView(nullptr, &null_texture, cpu(BindlessSystemView::kNullTextureCube));

  shared_memory_->WriteRawSRVDescriptor(cpu(BindlessSystemView::kSharedMemoryRawSRV));
  // Writes the views for element sizes of 2 to the power of 2, 3 and 4, which is 4, 8 and 16
  // bytes, in the order that TypedView counts on. The three loops below do the same.
  for (uint32_t i = 0; i < 3; ++i) {
    shared_memory_->WriteUintPow2SRVDescriptor(
        cpu(BindlessSystemView(uint32_t(BindlessSystemView::kSharedMemoryR32UintSRV) + i)), 2 + i);
  }
  shared_memory_->WriteRawUAVDescriptor(cpu(BindlessSystemView::kSharedMemoryRawUAV));
  for (uint32_t i = 0; i < 3; ++i) {
    shared_memory_->WriteUintPow2UAVDescriptor(
        cpu(BindlessSystemView(uint32_t(BindlessSystemView::kSharedMemoryR32UintUAV) + i)), 2 + i);
  }
  render_target_cache_->WriteEdramRawSRVDescriptor(cpu(BindlessSystemView::kEdramRawSRV));
  for (uint32_t i = 0; i < 3; ++i) {
    render_target_cache_->WriteEdramUintPow2SRVDescriptor(
        cpu(BindlessSystemView(uint32_t(BindlessSystemView::kEdramR32UintSRV) + i)), 2 + i);
  }
  render_target_cache_->WriteEdramRawUAVDescriptor(cpu(BindlessSystemView::kEdramRawUAV));
  for (uint32_t i = 0; i < 3; ++i) {
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(
        cpu(BindlessSystemView(uint32_t(BindlessSystemView::kEdramR32UintUAV) + i)), 2 + i);
  }
  WriteGammaRampSrv(false, cpu(BindlessSystemView::kGammaRampTableSRV));
  WriteGammaRampSrv(true, cpu(BindlessSystemView::kGammaRampPWLSRV));
}

// ---- Barriers, scratch buffer and direct state ----

bool D3D12CommandProcessor::PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES old_state,
                                                  D3D12_RESOURCE_STATES new_state, UINT subresource) {
  // Direct3D 12 rejects a transition between equal states, so none is queued. The result tells the
  // caller whether a barrier was added.
  if (old_state == new_state) return false;
  barriers_.push_back(CD3DX12_RESOURCE_BARRIER::Transition(resource, old_state, new_state, subresource));
  return true;
}

void D3D12CommandProcessor::PushAliasingBarrier(ID3D12Resource* before, ID3D12Resource* after) {
  barriers_.push_back(CD3DX12_RESOURCE_BARRIER::Aliasing(before, after));
}

void D3D12CommandProcessor::PushUavBarrier(ID3D12Resource* resource) {
  barriers_.push_back(CD3DX12_RESOURCE_BARRIER::UAV(resource));
}

// Records the pending barriers as one batch. It has to run before a command that depends on them,
// because until then they exist only in this vector. With nothing pending it records nothing.
void D3D12CommandProcessor::SubmitBarriers() {
  if (barriers_.empty()) return;
  deferred_command_list_.D3DResourceBarrier(UINT(barriers_.size()), barriers_.data());
  barriers_.clear();
}

// Takes over the caller's reference: Attach adds none, so callers pass a detached pointer. The
// entry carries the current submission number, since commands recorded up to now may still use the
// resource.
void D3D12CommandProcessor::QueueResourceForRelease(ID3D12Resource* resource) {
  ComPtr<ID3D12Resource> owned;
  owned.Attach(resource);
  resources_for_release_.emplace_back(submission_current_, std::move(owned));
}

// Lends out one shared buffer to one user at a time, from here until ReleaseScratchGPUBuffer. It
// grows when a request is larger and does not shrink. The result is null outside a submission, for
// size 0, while the buffer is lent out, or when creation fails.
ID3D12Resource* D3D12CommandProcessor::RequestScratchGPUBuffer(uint32_t size, D3D12_RESOURCE_STATES state) {
  if (!submission_open_ || !size || scratch_buffer_used_) return nullptr;
  if (scratch_buffer_ && scratch_buffer_size_ >= size) {
    // The transition is just queued, so the caller must submit the barriers before using the
    // buffer.
    PushTransitionBarrier(scratch_buffer_.Get(), scratch_buffer_state_, state);
    scratch_buffer_state_ = state;
    scratch_buffer_used_ = true;
    return scratch_buffer_.Get();
  }
  // Beyond this the 16 MB rounding wraps in 32 bits.
  if (size > kMaxScratchBufferSize) {
    ZIV_ERROR(GpuLog(), "Failed to create a {} MB scratch GPU buffer", (uint64_t(size) + 0xFFFFF) >> 20);
    return nullptr;
  }
  // Rounds up to a multiple of 16 MB, so that slightly larger requests do not each create a new
  // buffer: 1 byte becomes 0x1000000 and 0x1000001 becomes 0x2000000.
  const uint32_t new_size = (size + 0xFFFFFFu) & 0xFF000000u;
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(new_size, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ComPtr<ID3D12Resource> buffer;
  if (FAILED(provider_->GetDevice()->CreateCommittedResource(&heap, provider_->GetHeapFlagCreateNotZeroed(), &desc,
                                                             state, nullptr, IID_PPV_ARGS(&buffer)))) {
    ZIV_ERROR(GpuLog(), "Failed to create a {} MB scratch GPU buffer", new_size >> 20);
    return nullptr;
  }
  // The old buffer is given up after the new one exists, so a failed creation leaves it usable. It
  // is queued rather than released because earlier commands may still refer to it.
  if (scratch_buffer_) QueueResourceForRelease(scratch_buffer_.Detach());
  scratch_buffer_ = std::move(buffer);
  scratch_buffer_size_ = new_size;
  scratch_buffer_state_ = state;
  scratch_buffer_used_ = true;
  return scratch_buffer_.Get();
}

// The given state is the one the caller left the buffer in. It is recorded without a barrier, and
// the next request transitions from it, so a wrong value would lead to a wrong barrier.
void D3D12CommandProcessor::ReleaseScratchGPUBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES new_state) {
  scratch_buffer_used_ = false;
  if (buffer && buffer == scratch_buffer_.Get()) scratch_buffer_state_ = new_state;
}

// Binds a pipeline that does not come from a guest draw. Clearing the guest pipeline notes that it
// is no longer the one bound on the list.
void D3D12CommandProcessor::SetPipelineStateDirect(ID3D12PipelineState* pipeline) {
  if (pipeline == current_external_pipeline_) return;
  current_external_pipeline_ = pipeline;
  current_guest_pipeline_ = nullptr;
  deferred_command_list_.D3DSetPipelineState(pipeline);
}

void D3D12CommandProcessor::SetGraphicsRootSignatureDirect(ID3D12RootSignature* root_signature) {
  if (root_signature != current_graphics_root_signature_) {
    current_graphics_root_signature_ = root_signature;
    deferred_command_list_.D3DSetGraphicsRootSignature(root_signature);
  }
  // Set even if the root signature did not change, since the caller is about to write its own root
  // arguments over those of the guest.
  root_bindings_stale_ = true;
}

// Records the viewport when it differs or when the dirty flag says that the stored copy does not
// describe the command list. The comparison is bytewise, so 0.0 and -0.0 count as different, which
// costs one extra command.
void D3D12CommandProcessor::SetViewport(const D3D12_VIEWPORT& viewport) {
  if (!viewport_dirty_ && std::memcmp(&viewport, &viewport_, sizeof(viewport)) == 0) return;
  deferred_command_list_.RSSetViewport(viewport);
  viewport_ = viewport;
  viewport_dirty_ = false;
}

void D3D12CommandProcessor::SetScissorRect(const D3D12_RECT& rect) {
  if (!scissor_dirty_ && std::memcmp(&rect, &scissor_, sizeof(rect)) == 0) return;
  deferred_command_list_.RSSetScissorRect(rect);
  scissor_ = rect;
  scissor_dirty_ = false;
}

// Needs the dirty flag because any 32-bit value, 0 included, may be a real reference, so none can
// stand for unknown.
void D3D12CommandProcessor::SetStencilReference(uint32_t value) {
  if (!stencil_reference_dirty_ && value == stencil_reference_) return;
  deferred_command_list_.D3DOMSetStencilRef(value);
  stencil_reference_ = value;
  stencil_reference_dirty_ = false;
}

// There is no dirty flag here, so the stored topology must be one that is not requested whenever
// the list's topology is unknown, or the command would be skipped.
void D3D12CommandProcessor::SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) {
  if (topology == primitive_topology_) return;
  primitive_topology_ = topology;
  deferred_command_list_.D3DIASetPrimitiveTopology(topology);
}

// Formats into a fixed buffer, so text beyond 255 characters is cut off. Any command other than
// kPixBeginEvent is recorded as a marker.
void D3D12CommandProcessor::PushText(D3D12DeferredCommandList::Command command, const char* format, va_list arguments) {
  char text[256];
  std::vsnprintf(text, sizeof(text), format, arguments);
  if (command == D3D12DeferredCommandList::Command::kPixBeginEvent) {
    deferred_command_list_.PixBeginEvent(text);
  } else {
    deferred_command_list_.PixSetMarker(text);
  }
}

void D3D12CommandProcessor::PushEvent(const char* format, ...) {
  // Returns before the arguments are formatted, so disabled markers cost no more than this test.
  if (!gpu_debug_markers_enabled_) return;
  va_list arguments;
  va_start(arguments, format);
  PushText(D3D12DeferredCommandList::Command::kPixBeginEvent, format, arguments);
  va_end(arguments);
}

// Must be paired with PushEvent under the same flag value.
void D3D12CommandProcessor::PopEvent() {
  if (gpu_debug_markers_enabled_) deferred_command_list_.PixEndEvent();
}

void D3D12CommandProcessor::SetMarker(const char* format, ...) {
  if (!gpu_debug_markers_enabled_) return;
  va_list arguments;
  va_start(arguments, format);
  PushText(D3D12DeferredCommandList::Command::kPixSetMarker, format, arguments);
  va_end(arguments);
}

// Should be called when no event is open: a change between PushEvent and PopEvent would leave a
// begin without an end, or the reverse.
void D3D12CommandProcessor::RefreshGpuDebugMarkersEnabled() { gpu_debug_markers_enabled_ = IsGpuDebugMarkersEnabled(); }

// Stores one bit for each of the 256 float constants of a stage, vertex first and pixel second.
// InvalidateRegisterRange uses them to ignore writes to constants that the current shaders do not
// read.
void D3D12CommandProcessor::SetUsedFloatConstants(const uint64_t (&vertex)[4], const uint64_t (&pixel)[4]) {
  std::memcpy(used_float_constants_[0], vertex, sizeof(vertex));
  std::memcpy(used_float_constants_[1], pixel, sizeof(pixel));
  used_float_constants_valid_ = true;
}

// Marks what depends on the registers first to first + count - 1. The count must not be 0, or the
// last register would fall before the first. The range may span several blocks, so each block is
// tested on its own and the loops are clamped to its bounds.
void D3D12CommandProcessor::InvalidateRegisterRange(uint32_t first, uint32_t count) {
  const uint32_t last = first + count - 1;
  // Without valid usage masks there is nothing to compare a write with, so float constants are
  // passed over until SetUsedFloatConstants has run.
  if (first < kFloatConstantsEnd && last >= kFloatConstantsFirst && used_float_constants_valid_) {
    for (uint32_t r = std::max(first, kFloatConstantsFirst); r <= std::min(last, kFloatConstantsEnd - 1); ++r) {
      // Register 0x4404 belongs to the pixel stage, and (0x404 >> 2) & 0xFF makes it constant 1
      // there. Register 0x43FC is vertex constant 255, bit 63 of mask word 3.
      const uint32_t stage = r >= kPixelFloatConstantsFirst;
      const uint32_t constant = ((r - kFloatConstantsFirst) >> 2) & 0xFF;
      if (used_float_constants_[stage][constant >> 6] & (uint64_t(1) << (constant & 63))) {
        constant_buffers_stale_ |= stage ? kStalePixelFloatConstants : kStaleVertexFloatConstants;
      }
    }
  }
  if (first < kBoolLoopConstantsEnd && last >= kBoolLoopConstantsFirst) {
    constant_buffers_stale_ |= kStaleBoolLoopConstants;
  }
  if (first < kFetchConstantsEnd && last >= kFetchConstantsFirst) {
    constant_buffers_stale_ |= kStaleFetchConstants;
    const uint32_t fetch_first = std::max(first, kFetchConstantsFirst) - kFetchConstantsFirst;
    const uint32_t fetch_last = std::min(last, kFetchConstantsEnd - 1) - kFetchConstantsFirst;
    if (texture_cache_) {
      // The 192 fetch registers are read in two ways, as 32 texture constants of 6 registers or as
      // 96 vertex constants of 2. A write to 0x4807, offset 7, therefore touches texture constant
      // 1 and vertex constant 3.
      const uint32_t texture_first = fetch_first / 6, texture_last = std::min(fetch_last / 6, 31u);
      uint32_t mask = 0;
      for (uint32_t i = texture_first; i <= texture_last; ++i) mask |= 1u << i;
      texture_cache_->InvalidateTextureFetchConstants(mask);
    }
    const uint32_t vertex_first = fetch_first / 2, vertex_last = std::min(fetch_last / 2, 95u);
    // Clearing the bit makes RequestVertexBuffers read the constant again. The stored range is
    // kept, so rewriting the same address and size does not lead to another memory request.
    for (uint32_t i = vertex_first; i <= vertex_last; ++i) vertex_fetch_in_sync_[i >> 6] &= ~(uint64_t(1) << (i & 63));
  }
}

// The base class stores the value first, and then one range test filters out registers that hold
// no shader constants. The gap between the fetch and bool blocks passes this test but matches no
// block in InvalidateRegisterRange.
void D3D12CommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  CommandProcessor::WriteRegister(index, value);
  if (index >= kFloatConstantsFirst && index < kBoolLoopConstantsEnd) InvalidateRegisterRange(index, 1);
}

// Fast path for uploads of shader constants from guest memory: values are stored directly and the
// range is invalidated once, instead of register by register.
void D3D12CommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                     uint32_t num_registers) {
  if (!num_registers) return;
  // Computed in 64 bits so that a large start and count cannot wrap around and appear to lie
  // within a block.
  const uint64_t end = uint64_t(start_index) + num_registers;
  // The whole run must lie within one constant block, because the direct store skips the base
  // class. A run that crosses a block edge or touches other registers goes through the base
  // method.
  const bool one_block = (start_index >= kFloatConstantsFirst && end <= kFloatConstantsEnd) ||
                         (start_index >= kFetchConstantsFirst && end <= kFetchConstantsEnd) ||
                         (start_index >= kBoolLoopConstantsFirst && end <= kBoolLoopConstantsEnd);
  if (!one_block) {
    CommandProcessor::WriteRegistersFromMemory(start_index, base, num_registers);
    return;
  }
  uint32_t* values = &register_file_->values[start_index];
  for (uint32_t i = 0; i < num_registers; ++i) {
    // Guest data is big-endian: bytes 11 22 33 44 load as 0x44332211 on the host and are swapped
    // to 0x11223344. The memcpy avoids assumptions about the alignment of the source.
    uint32_t word;
    std::memcpy(&word, base + i, 4);
    // Guest threads read registers through the window while this thread writes them.
    __atomic_store_n(&values[i], __builtin_bswap32(word), __ATOMIC_RELAXED);
  }
  // Comes after the stores, so that the stale flags are raised once the new values are in place.
  InvalidateRegisterRange(start_index, num_registers);
}

// ---- The graphics system ----

D3D12GraphicsSystem::~D3D12GraphicsSystem() = default;

bool D3D12GraphicsSystem::IsAvailable() { return D3D12Provider::IsD3D12APIAvailable(); }

// With no command processor, or one of another type, the cast gives null and the name comes
// without render path and scale.
std::string D3D12GraphicsSystem::GetBackendName() const {
  auto* processor = dynamic_cast<D3D12CommandProcessor*>(command_processor());
  return processor ? processor->GetBackendName() : "Direct3D 12";
}

std::unique_ptr<ui::GraphicsProvider> D3D12GraphicsSystem::CreateProvider(ui::WindowedAppContext* app_context) {
  return D3D12Provider::Create();
}

// The dependencies are copied into the processor, since its constructor takes them by value, so
// the graphics system keeps its own set and can create another processor later.
std::unique_ptr<CommandProcessor> D3D12GraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<D3D12CommandProcessor>(this, kernel_state(), dependencies_);
}

}  // namespace ziv::graphics::d3d12
