// Per-draw system constants, constant buffers, shared-memory, texture and sampler bindings of the Direct3D 12 command
// processor.
#include <bit>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shader.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/gpu_log.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

namespace ziv::graphics::d3d12 {

namespace {

// Root parameter indices of the two layouts.
struct RootParameters {
  // Each field holds the root parameter slot for one kind of binding. UpdateBindings picks one of
  // the two instances below and uses it both to clear and to test bits in root_parameters_bound_,
  // so each index must match the root signature in use and stay below 32.
  uint32_t fetch, vertex_float, pixel_float, system, bool_loop, shared_memory;
};
// Slots 3 and 4 are skipped here because the bindless layout puts the pixel and vertex descriptor
// index buffers there, which moves system, bool_loop and shared_memory up by two compared with the
// bindful layout.
constexpr RootParameters kBindlessParameters = {0, 1, 2, 5, 6, 7};
// Texture and sampler tables have no fixed slot in this layout. GetBindfulExtraParameters derives
// their indices from the binding counts of both shaders.
constexpr RootParameters kBindfulParameters = {0, 1, 2, 3, 4, 5};
constexpr uint32_t kBindlessPixelDescriptorIndices = 3;
constexpr uint32_t kBindlessVertexDescriptorIndices = 4;
constexpr uint32_t kBindlessSamplerHeap = 8;
constexpr uint32_t kBindlessViewHeap = 9;

// Counts the float constants a shader uses, one bit per constant. A bitmap of {0x21, 0x8, 0, 0}
// marks constants 0, 5 and 67 and gives 3, so the packed buffer takes 48 bytes.
uint32_t FloatConstantCount(const uint64_t (&bitmap)[4]) {
  uint32_t count = 0;
  for (uint64_t word : bitmap) count += uint32_t(std::popcount(word));
  return count;
}

}  // namespace

// Refreshes the CPU copy in system_constants_ and only flags the buffer when the fill reports a
// change. The upload itself waits for UpdateBindings, so this has to run before it for a draw to
// see the new values.
void D3D12CommandProcessor::UpdateSystemConstants(const SystemConstantsInput& input,
                                                  const SystemConstantsSources& sources) {
  if (FillSystemConstants(*register_file_, input, sources, system_constants_)) {
    cbuffer_bindings_[kCbufferSystem].up_to_date = false;
  }
}

// Forgets what earlier frames uploaded or wrote, so the next UpdateBindings uploads its constant
// buffers and fills its descriptors again. The reset values are chosen to fail the comparisons
// made there.
void D3D12CommandProcessor::OnFrameOpenedForBindings() {
  for (CbufferBinding& binding : cbuffer_bindings_) binding.up_to_date = false;
  std::memset(bound_float_constants_, 0, sizeof(bound_float_constants_));
  // -1 matches neither 0 nor 1, so the first draw rebinds shared memory whichever view it asks
  // for.
  shared_memory_bound_as_uav_ = -1;
  // UINT64_MAX is also the value that signals a failed descriptor request, so any heap index from
  // a successful request differs from it and counts as a new heap.
  bindful_view_heap_index_ = UINT64_MAX;
  bindful_sampler_heap_index_ = UINT64_MAX;
  for (BindfulStageBindings& stage : bindful_stages_) stage.textures_written = stage.samplers_written = false;
}

// Reserves space for one constant buffer and records its GPU address in the binding. The caller
// must fill the returned memory and clear the matching root parameter bit, since the address has
// moved and the slot number depends on the layout. On null the binding stays out of date, so a
// later draw tries again.
uint8_t* D3D12CommandProcessor::UploadConstants(uint32_t size, CbufferIndex index) {
  if (!constant_buffer_pool_) return nullptr;
  CbufferBinding& binding = cbuffer_bindings_[index];
  // Direct3D 12 requires constant buffer view addresses to be multiples of 256, hence the 256 in
  // this request.
  uint8_t* mapping = constant_buffer_pool_->Request(submission_current_, size, 256, &binding.upload_buffer,
                                                    &binding.upload_offset, &binding.address);
  if (mapping) {
    binding.up_to_date = true;
  }
  return mapping;
}

// Writes both shared-memory tables back to back at the start of a new view heap. Each table has
// the same shape, an SRV, a UAV and, with edram_rov_used(), an EDRAM UAV, so one root parameter
// can point at either. The view a table doesn't use is filled with a null descriptor.
void D3D12CommandProcessor::WriteBindfulSharedMemoryTables(D3D12_CPU_DESCRIPTOR_HANDLE cpu,
                                                           D3D12_GPU_DESCRIPTOR_HANDLE gpu) {
  const bool interlock = edram_rov_used();
  const uint32_t table_size = interlock ? 3 : 2;
  // Table 0 reads shared memory, table 1 writes it (memory export).
  ID3D12Device* device = provider_->GetDevice();
  // With table_size 3, table 0 takes descriptors 0 to 2 and table 1 takes 3 to 5. With table_size
  // 2 they are 0 to 1 and 2 to 3.
  auto at = [&](uint32_t i) { return provider_->OffsetViewDescriptor(cpu, i); };
  D3D12_SHADER_RESOURCE_VIEW_DESC null_srv = {};
  null_srv.Format = DXGI_FORMAT_R32_TYPELESS;
  null_srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  null_srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  null_srv.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  D3D12_UNORDERED_ACCESS_VIEW_DESC null_uav = {};
  null_uav.Format = DXGI_FORMAT_R32_TYPELESS;
  null_uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  null_uav.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
  shared_memory_->WriteRawSRVDescriptor(at(0));
  device->CreateUnorderedAccessView(nullptr, nullptr, &null_uav, at(1));
  device->CreateShaderResourceView(nullptr, &null_srv, at(table_size));
  shared_memory_->WriteRawUAVDescriptor(at(table_size + 1));
  if (interlock && render_target_cache_) {
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(at(2), 2);
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(at(table_size + 2), 2);
  }
  bindful_shared_memory_tables_[0] = gpu;
  bindful_shared_memory_tables_[1] = provider_->OffsetViewDescriptor(gpu, table_size);
  // Both handles now point into the new heap, so the table must be bound again even if the read or
  // write choice is unchanged.
  root_parameters_bound_ &= ~(1u << kBindfulParameters.shared_memory);
}

// Works in two passes: first it finds which stages have changed textures or samplers, then it
// requests heap space and writes just those, or all of them when the heap changes. Stage 0 is
// vertex and stage 1 is pixel throughout. It only stores table handles and clears root parameter
// bits; UpdateBindings does the binding afterwards.
bool D3D12CommandProcessor::UpdateBindfulDescriptors(const D3D12Shader* vertex_shader,
                                                     const D3D12Shader* pixel_shader) {
  const D3D12Shader* const shaders[2] = {vertex_shader, pixel_shader};
  uint32_t texture_counts[2] = {}, sampler_counts[2] = {};
  bool textures_stale[2] = {}, samplers_stale[2] = {};
  for (uint32_t s = 0; s < 2; ++s) {
    const D3D12Shader* shader = shaders[s];
    // A missing pixel shader leaves its counts at zero, so the later steps skip that stage.
    if (!shader) continue;
    BindfulStageBindings& stage = bindful_stages_[s];
    const auto& samplers = shader->sampler_bindings();
    sampler_counts[s] = uint32_t(samplers.size());
    if (sampler_counts[s] && texture_cache_) {
      if (stage.sampler_layout_uid != shader->sampler_binding_layout_user_uid() ||
          stage.samplers.size() != samplers.size()) {
        stage.sampler_layout_uid = shader->sampler_binding_layout_user_uid();
        stage.samplers.assign(samplers.size(), SamplerKey{});
        // Set explicitly because a newly computed key may equal the default SamplerKey, in which
        // case the comparison below would not notice the layout change.
        samplers_stale[s] = true;
      }
      for (size_t i = 0; i < samplers.size(); ++i) {
        const SamplerKey key = texture_cache_->ComputeSamplerKey(samplers[i]);
        if (key != stage.samplers[i]) {
          stage.samplers[i] = key;
          samplers_stale[s] = true;
        }
      }
    }
    const auto& textures = shader->texture_bindings_for_host();
    texture_counts[s] = uint32_t(textures.size());
    if (texture_counts[s] && texture_cache_) {
      // The order matters: the size test comes before SrvKeysMatchBindings so that the stored key
      // array has one entry per texture when it is read.
      textures_stale[s] =
          stage.texture_layout_uid != shader->texture_binding_layout_user_uid() ||
          stage.srv_keys.size() != textures.size() ||
          !texture_cache_->SrvKeysMatchBindings(stage.srv_keys.data(), textures.data(), textures.size());
    }
  }
  // The arguments go pixel first, while the local arrays are indexed vertex first.
  const BindfulExtraParameters extra =
      GetBindfulExtraParameters(texture_counts[1], sampler_counts[1], texture_counts[0], sampler_counts[0]);
  const uint32_t texture_parameters[2] = {extra.vertex_textures, extra.pixel_textures};
  const uint32_t sampler_parameters[2] = {extra.vertex_samplers, extra.pixel_samplers};
  // The captures are by reference, so textures_written is read at each call. Clearing it after a
  // heap change makes the same test return true for every stage that has textures.
  auto needs_textures = [&](uint32_t s) {
    return texture_counts[s] && (textures_stale[s] || !bindful_stages_[s].textures_written);
  };
  auto needs_samplers = [&](uint32_t s) {
    return sampler_counts[s] && (samplers_stale[s] || !bindful_stages_[s].samplers_written);
  };

  // Views: the shared-memory tables and every texture on a new heap, else only the textures that changed.
  const uint32_t table_size = edram_rov_used() ? 3 : 2;
  // Two sizes are passed: what this draw must add to the current heap, and what a fresh heap must
  // hold. With 2 unchanged vertex textures, 3 changed pixel textures and table_size 2, they are 3
  // and 2 + 3 + 4 = 9.
  uint32_t partial = 0;
  for (uint32_t s = 0; s < 2; ++s) partial += needs_textures(s) ? texture_counts[s] : 0;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  const uint64_t view_heap_index = RequestViewBindfulDescriptors(
      bindful_view_heap_index_, partial, texture_counts[0] + texture_counts[1] + 2 * table_size, cpu, gpu);
  if (view_heap_index == UINT64_MAX) {
    ZIV_ERROR(GpuLog(), "Failed to allocate view descriptors");
    return false;
  }
  uint32_t next = 0;
  // Tables written to the previous heap can't be used with the new one, so both stages are marked
  // unwritten and the shared-memory tables are written first. In the example above, vertex
  // textures then start at descriptor 4 and pixel textures at 6.
  if (view_heap_index != bindful_view_heap_index_) {
    bindful_view_heap_index_ = view_heap_index;
    for (BindfulStageBindings& stage : bindful_stages_) stage.textures_written = false;
    WriteBindfulSharedMemoryTables(cpu, gpu);
    next = 2 * table_size;
  }
  for (uint32_t s = 0; s < 2; ++s) {
    if (!needs_textures(s)) continue;
    BindfulStageBindings& stage = bindful_stages_[s];
    const auto& textures = shaders[s]->texture_bindings_for_host();
    for (uint32_t i = 0; i < texture_counts[s]; ++i) {
      texture_cache_->WriteBindingSrvDescriptor(textures[i], provider_->OffsetViewDescriptor(cpu, next + i));
    }
    // The handle must be taken before next advances, as it marks the first descriptor of this
    // stage's table.
    stage.texture_table = provider_->OffsetViewDescriptor(gpu, next);
    next += texture_counts[s];
    stage.texture_layout_uid = shaders[s]->texture_binding_layout_user_uid();
    // Remembers what the descriptors were written from, so a later draw with the same layout and
    // keys can reuse the table.
    stage.srv_keys.resize(textures.size());
    texture_cache_->StoreSrvKeysOfBindings(stage.srv_keys.data(), textures.data(), textures.size());
    stage.textures_written = true;
    root_parameters_bound_ &= ~(1u << texture_parameters[s]);
  }

  // Samplers, the same way in the sampler pool.
  if (sampler_counts[0] + sampler_counts[1]) {
    partial = 0;
    for (uint32_t s = 0; s < 2; ++s) partial += needs_samplers(s) ? sampler_counts[s] : 0;
    const uint64_t sampler_heap_index = RequestSamplerBindfulDescriptors(
        bindful_sampler_heap_index_, partial, sampler_counts[0] + sampler_counts[1], cpu, gpu);
    if (sampler_heap_index == UINT64_MAX) {
      ZIV_ERROR(GpuLog(), "Failed to allocate sampler descriptors");
      return false;
    }
    if (sampler_heap_index != bindful_sampler_heap_index_) {
      bindful_sampler_heap_index_ = sampler_heap_index;
      for (BindfulStageBindings& stage : bindful_stages_) stage.samplers_written = false;
    }
    // Sampler heaps carry no shared tables at the front, so writing starts at offset 0 even in a
    // new heap.
    next = 0;
    for (uint32_t s = 0; s < 2; ++s) {
      if (!needs_samplers(s)) continue;
      BindfulStageBindings& stage = bindful_stages_[s];
      for (uint32_t i = 0; i < sampler_counts[s]; ++i) {
        texture_cache_->WriteSamplerDescriptor(stage.samplers[i], provider_->OffsetSamplerDescriptor(cpu, next + i));
      }
      stage.sampler_table = provider_->OffsetSamplerDescriptor(gpu, next);
      next += sampler_counts[s];
      stage.samplers_written = true;
      root_parameters_bound_ &= ~(1u << sampler_parameters[s]);
    }
  }
  return true;
}

// Brings root bindings up to date for one draw. Each step that changes an address or table clears
// its bit in root_parameters_bound_, and the last step records binding commands only for clear
// bits, so an unchanged draw records few or none. Returns false when a shader is unsupported, or
// an upload or descriptor request fails, before any root buffer or table is bound.
bool D3D12CommandProcessor::UpdateBindings(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                           ID3D12RootSignature* root_signature, bool shared_memory_is_uav) {
  if (!vertex_shader || !shared_memory_) return false;
  const bool bindless = bindless_resources_used_;
  for (const D3D12Shader* shader : {vertex_shader, pixel_shader}) {
    if (bindless && shader && (!shader->texture_bindings_for_host().empty() || !shader->sampler_bindings().empty())) {
      ZIV_ERROR(GpuLog(), "Texture and sampler bindings of guest shaders cannot be bound yet");
      return false;
    }
  }
  const RootParameters& parameters = bindless ? kBindlessParameters : kBindfulParameters;
  const RegisterFile& regs = *register_file_;

  // 1. Root signature.
  if (root_signature != current_graphics_root_signature_) {
    SetGraphicsRootSignatureDirect(root_signature);
  }
  // Direct3D 12 drops root arguments when a different root signature is set, so no earlier binding
  // can be kept.
  if (root_bindings_stale_ || root_signature != bindings_root_signature_) {
    bindings_root_signature_ = root_signature;
    root_parameters_bound_ = 0;
    root_bindings_stale_ = false;
  }

  // 2. Float-constant maps.
  const uint64_t(&vertex_bitmap)[4] = vertex_shader->constant_register_map().float_bitmap;
  // Constants are packed in bitmap order, so a different map changes the buffer layout even when
  // no register was written.
  if (std::memcmp(bound_float_constants_[0], vertex_bitmap, sizeof(vertex_bitmap)) != 0) {
    std::memcpy(bound_float_constants_[0], vertex_bitmap, sizeof(vertex_bitmap));
    if (vertex_shader->constant_register_map().float_count) {
      cbuffer_bindings_[kCbufferVertexFloat].up_to_date = false;
    }
  }
  if (pixel_shader) {
    const uint64_t(&pixel_bitmap)[4] = pixel_shader->constant_register_map().float_bitmap;
    if (std::memcmp(bound_float_constants_[1], pixel_bitmap, sizeof(pixel_bitmap)) != 0) {
      std::memcpy(bound_float_constants_[1], pixel_bitmap, sizeof(pixel_bitmap));
      if (pixel_shader->constant_register_map().float_count) {
        cbuffer_bindings_[kCbufferPixelFloat].up_to_date = false;
      }
    }
  } else {
    // Clearing the map makes the next pixel shader that uses float constants compare as different
    // and upload its own set.
    std::memset(bound_float_constants_[1], 0, sizeof(bound_float_constants_[1]));
  }
  SetUsedFloatConstants(bound_float_constants_[0], bound_float_constants_[1]);
  // Register writes since the last upload (tracked by the register invalidation).
  if (constant_buffers_stale_ & kStaleVertexFloatConstants) cbuffer_bindings_[kCbufferVertexFloat].up_to_date = false;
  if (constant_buffers_stale_ & kStalePixelFloatConstants) cbuffer_bindings_[kCbufferPixelFloat].up_to_date = false;
  if (constant_buffers_stale_ & kStaleBoolLoopConstants) cbuffer_bindings_[kCbufferBoolLoop].up_to_date = false;
  if (constant_buffers_stale_ & kStaleFetchConstants) cbuffer_bindings_[kCbufferFetch].up_to_date = false;
  // The flags can be dropped here because they now live on in up_to_date, which stays false if an
  // upload below fails.
  constant_buffers_stale_ = 0;

  // 3. Uploads.
  if (!cbuffer_bindings_[kCbufferSystem].up_to_date) {
    uint8_t* mapping = UploadConstants(sizeof(DxbcSystemConstants), kCbufferSystem);
    if (!mapping) return false;
    std::memcpy(mapping, &system_constants_, sizeof(DxbcSystemConstants));
    root_parameters_bound_ &= ~(1u << parameters.system);
  }
  auto upload_float_constants = [&](CbufferIndex index, const uint64_t(&bitmap)[4], uint32_t first_register, bool fill,
                                    uint32_t root_parameter) {
    if (cbuffer_bindings_[index].up_to_date) return true;
    // Without a pixel shader nothing is copied, but the minimum of one 16-byte constant below
    // still gives the root parameter a real address.
    const uint32_t count = fill ? FloatConstantCount(bitmap) : 0;
    uint8_t* mapping = UploadConstants(16 * std::max(count, 1u), index);
    if (!mapping) return false;
    if (fill) {
      for (uint32_t word = 0; word < 4; ++word) {
        // Visits set bits from lowest to highest, as bits & (bits - 1) clears the lowest one. Bit
        // 3 of word 1 is constant 64 + 3 = 67, read from first_register + 268, because each
        // constant spans four registers.
        for (uint64_t bits = bitmap[word]; bits; bits &= bits - 1) {
          const uint32_t constant = 64 * word + uint32_t(std::countr_zero(bits));
          std::memcpy(mapping, &regs.values[first_register + 4 * constant], 16);
          mapping += 16;
        }
      }
    }
    root_parameters_bound_ &= ~(1u << root_parameter);
    return true;
  };
  // Pixel constants start at register constant 256, so bit 0 of the pixel map refers to that one
  // and not to constant 0.
  if (!upload_float_constants(kCbufferVertexFloat, bound_float_constants_[0], reg::SHADER_CONSTANT_000_X, true,
                              parameters.vertex_float) ||
      !upload_float_constants(kCbufferPixelFloat, bound_float_constants_[1], reg::SHADER_CONSTANT_256_X,
                              pixel_shader != nullptr, parameters.pixel_float)) {
    return false;
  }
  if (!cbuffer_bindings_[kCbufferBoolLoop].up_to_date) {
    // 160 bytes cover 40 consecutive 32-bit registers, copied whole without packing.
    uint8_t* mapping = UploadConstants(160, kCbufferBoolLoop);
    if (!mapping) return false;
    std::memcpy(mapping, &regs.values[reg::SHADER_CONSTANT_BOOL_000_031], 160);
    root_parameters_bound_ &= ~(1u << parameters.bool_loop);
  }
  if (!cbuffer_bindings_[kCbufferFetch].up_to_date) {
    // 768 bytes cover 192 consecutive 32-bit registers.
    uint8_t* mapping = UploadConstants(768, kCbufferFetch);
    if (!mapping) return false;
    std::memcpy(mapping, &regs.values[reg::SHADER_CONSTANT_FETCH_00_0], 768);
    root_parameters_bound_ &= ~(1u << parameters.fetch);
  }

  // 4. Shared memory.
  if (shared_memory_bound_as_uav_ != int8_t(shared_memory_is_uav)) {
    shared_memory_bound_as_uav_ = int8_t(shared_memory_is_uav);
    root_parameters_bound_ &= ~(1u << parameters.shared_memory);
  }

  // 7/8. Descriptors: without textures and samplers, the index buffers hold one unused entry.
  if (bindless) {
    for (CbufferIndex index : {kCbufferVertexDescriptorIndices, kCbufferPixelDescriptorIndices}) {
      // The content is constant, so after the first upload these buffers are reused until
      // OnFrameOpenedForBindings marks them out of date.
      if (cbuffer_bindings_[index].up_to_date) continue;
      uint8_t* mapping = UploadConstants(4, index);
      if (!mapping) return false;
      std::memset(mapping, 0, 4);
      root_parameters_bound_ &= ~(1u << (index == kCbufferVertexDescriptorIndices ? kBindlessVertexDescriptorIndices
                                                                                  : kBindlessPixelDescriptorIndices));
    }
  } else if (!UpdateBindfulDescriptors(vertex_shader, pixel_shader)) {
    return false;
  }

  // 9. Root parameters not bound since they changed.
  auto bind_cbuffer = [&](uint32_t parameter, CbufferIndex index) {
    if (root_parameters_bound_ & (1u << parameter)) return;
    deferred_command_list_.D3DSetGraphicsRootConstantBufferView(parameter, cbuffer_bindings_[index].address);
    root_parameters_bound_ |= 1u << parameter;
  };
  auto bind_table = [&](uint32_t parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    if (root_parameters_bound_ & (1u << parameter)) return;
    deferred_command_list_.D3DSetGraphicsRootDescriptorTable(parameter, handle);
    root_parameters_bound_ |= 1u << parameter;
  };
  bind_cbuffer(parameters.fetch, kCbufferFetch);
  bind_cbuffer(parameters.vertex_float, kCbufferVertexFloat);
  bind_cbuffer(parameters.pixel_float, kCbufferPixelFloat);
  bind_cbuffer(parameters.system, kCbufferSystem);
  bind_cbuffer(parameters.bool_loop, kCbufferBoolLoop);
  if (bindless) {
    // System view 0 reads shared memory, 2 (null SRV then shared-memory UAV) writes it.
    bind_table(parameters.shared_memory,
               provider_->OffsetViewDescriptor(view_bindless_heap_gpu_start_, shared_memory_is_uav ? 2 : 0));
    bind_cbuffer(kBindlessPixelDescriptorIndices, kCbufferPixelDescriptorIndices);
    bind_cbuffer(kBindlessVertexDescriptorIndices, kCbufferVertexDescriptorIndices);
    bind_table(kBindlessSamplerHeap, sampler_bindless_heap_gpu_start_);
    bind_table(kBindlessViewHeap, view_bindless_heap_gpu_start_);
  } else {
    bind_table(parameters.shared_memory, bindful_shared_memory_tables_[shared_memory_is_uav ? 1 : 0]);
    // Uses the same counts as UpdateBindfulDescriptors, so the slots bound here are the ones whose
    // bits it cleared.
    const BindfulExtraParameters extra =
        GetBindfulExtraParameters(pixel_shader ? uint32_t(pixel_shader->texture_bindings_for_host().size()) : 0,
                                  pixel_shader ? uint32_t(pixel_shader->sampler_bindings().size()) : 0,
                                  uint32_t(vertex_shader->texture_bindings_for_host().size()),
                                  uint32_t(vertex_shader->sampler_bindings().size()));
    // UINT32_MAX means the stage has no such table. It must be tested first, since the value is no
    // valid slot or shift count.
    if (extra.pixel_textures != UINT32_MAX) bind_table(extra.pixel_textures, bindful_stages_[1].texture_table);
    if (extra.pixel_samplers != UINT32_MAX) bind_table(extra.pixel_samplers, bindful_stages_[1].sampler_table);
    if (extra.vertex_textures != UINT32_MAX) bind_table(extra.vertex_textures, bindful_stages_[0].texture_table);
    if (extra.vertex_samplers != UINT32_MAX) bind_table(extra.vertex_samplers, bindful_stages_[0].sampler_table);
  }
  return true;
}

}  // namespace ziv::graphics::d3d12
