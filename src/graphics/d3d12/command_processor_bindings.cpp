// Per-draw system constants, constant buffers and shared-memory bindings of the Direct3D 12 command processor.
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
  uint32_t fetch, vertex_float, pixel_float, system, bool_loop, shared_memory;
};
constexpr RootParameters kBindlessParameters = {0, 1, 2, 5, 6, 7};
constexpr RootParameters kBindfulParameters = {0, 1, 2, 3, 4, 5};
constexpr uint32_t kBindlessPixelDescriptorIndices = 3;
constexpr uint32_t kBindlessVertexDescriptorIndices = 4;
constexpr uint32_t kBindlessSamplerHeap = 8;
constexpr uint32_t kBindlessViewHeap = 9;

uint32_t FloatConstantCount(const uint64_t (&bitmap)[4]) {
  uint32_t count = 0;
  for (uint64_t word : bitmap) count += uint32_t(std::popcount(word));
  return count;
}

}  // namespace

void D3D12CommandProcessor::UpdateSystemConstants(const SystemConstantsInput& input,
                                                  const SystemConstantsSources& sources) {
  if (FillSystemConstants(*register_file_, input, sources, system_constants_)) {
    cbuffer_bindings_[kCbufferSystem].up_to_date = false;
  }
}

void D3D12CommandProcessor::OnFrameOpenedForBindings() {
  for (CbufferBinding& binding : cbuffer_bindings_) binding.up_to_date = false;
  std::memset(bound_float_constants_, 0, sizeof(bound_float_constants_));
  shared_memory_bound_as_uav_ = -1;
  bindful_view_heap_index_ = UINT64_MAX;
}

uint8_t* D3D12CommandProcessor::UploadConstants(uint32_t size, CbufferIndex index) {
  if (!constant_buffer_pool_) return nullptr;
  CbufferBinding& binding = cbuffer_bindings_[index];
  uint8_t* mapping = constant_buffer_pool_->Request(submission_current_, size, 256, &binding.upload_buffer,
                                                    &binding.upload_offset, &binding.address);
  if (mapping) {
    binding.up_to_date = true;
  }
  return mapping;
}

bool D3D12CommandProcessor::UpdateBindfulSharedMemoryTables() {
  const bool interlock = edram_rov_used();
  const uint32_t table_size = interlock ? 3 : 2;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  const uint64_t heap_index = RequestViewBindfulDescriptors(bindful_view_heap_index_, 0, 2 * table_size, cpu, gpu);
  if (heap_index == UINT64_MAX) {
    ZIV_ERROR(GpuLog(), "Failed to allocate view descriptors");
    return false;
  }
  if (heap_index == bindful_view_heap_index_) return true;
  bindful_view_heap_index_ = heap_index;
  // A new heap: table 0 reads shared memory, table 1 writes it (memory export).
  ID3D12Device* device = provider_->GetDevice();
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
  root_parameters_bound_ &= ~(1u << kBindfulParameters.shared_memory);
  return true;
}

bool D3D12CommandProcessor::UpdateBindings(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                           ID3D12RootSignature* root_signature, bool shared_memory_is_uav) {
  if (!vertex_shader || !shared_memory_) return false;
  for (const D3D12Shader* shader : {vertex_shader, pixel_shader}) {
    if (shader && (!shader->texture_bindings_for_host().empty() || !shader->sampler_bindings().empty())) {
      ZIV_ERROR(GpuLog(), "Texture and sampler bindings of guest shaders cannot be bound yet");
      return false;
    }
  }
  const bool bindless = bindless_resources_used_;
  const RootParameters& parameters = bindless ? kBindlessParameters : kBindfulParameters;
  const RegisterFile& regs = *register_file_;

  // 1. Root signature.
  if (root_signature != current_graphics_root_signature_) {
    SetGraphicsRootSignatureDirect(root_signature);
  }
  if (root_bindings_stale_ || root_signature != bindings_root_signature_) {
    bindings_root_signature_ = root_signature;
    root_parameters_bound_ = 0;
    root_bindings_stale_ = false;
  }

  // 2. Float-constant maps.
  const uint64_t(&vertex_bitmap)[4] = vertex_shader->constant_register_map().float_bitmap;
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
    std::memset(bound_float_constants_[1], 0, sizeof(bound_float_constants_[1]));
  }
  SetUsedFloatConstants(bound_float_constants_[0], bound_float_constants_[1]);
  // Register writes since the last upload (tracked by the register invalidation).
  if (constant_buffers_stale_ & kStaleVertexFloatConstants) cbuffer_bindings_[kCbufferVertexFloat].up_to_date = false;
  if (constant_buffers_stale_ & kStalePixelFloatConstants) cbuffer_bindings_[kCbufferPixelFloat].up_to_date = false;
  if (constant_buffers_stale_ & kStaleBoolLoopConstants) cbuffer_bindings_[kCbufferBoolLoop].up_to_date = false;
  if (constant_buffers_stale_ & kStaleFetchConstants) cbuffer_bindings_[kCbufferFetch].up_to_date = false;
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
    const uint32_t count = fill ? FloatConstantCount(bitmap) : 0;
    uint8_t* mapping = UploadConstants(16 * std::max(count, 1u), index);
    if (!mapping) return false;
    if (fill) {
      for (uint32_t word = 0; word < 4; ++word) {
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
  if (!upload_float_constants(kCbufferVertexFloat, bound_float_constants_[0], reg::SHADER_CONSTANT_000_X, true,
                              parameters.vertex_float) ||
      !upload_float_constants(kCbufferPixelFloat, bound_float_constants_[1], reg::SHADER_CONSTANT_256_X,
                              pixel_shader != nullptr, parameters.pixel_float)) {
    return false;
  }
  if (!cbuffer_bindings_[kCbufferBoolLoop].up_to_date) {
    uint8_t* mapping = UploadConstants(160, kCbufferBoolLoop);
    if (!mapping) return false;
    std::memcpy(mapping, &regs.values[reg::SHADER_CONSTANT_BOOL_000_031], 160);
    root_parameters_bound_ &= ~(1u << parameters.bool_loop);
  }
  if (!cbuffer_bindings_[kCbufferFetch].up_to_date) {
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
      if (cbuffer_bindings_[index].up_to_date) continue;
      uint8_t* mapping = UploadConstants(4, index);
      if (!mapping) return false;
      std::memset(mapping, 0, 4);
      root_parameters_bound_ &= ~(1u << (index == kCbufferVertexDescriptorIndices ? kBindlessVertexDescriptorIndices
                                                                                  : kBindlessPixelDescriptorIndices));
    }
  } else if (!UpdateBindfulSharedMemoryTables()) {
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
  }
  return true;
}

}  // namespace ziv::graphics::d3d12
