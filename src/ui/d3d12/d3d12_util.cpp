/*
 * Wraps the Direct3D 12 calls that build root signatures, compute pipelines and buffer views. The
 * creation functions log the HRESULT and return null on failure, and otherwise pass a raw
 * reference to the caller. The view functions fill a zeroed description and write the descriptor
 * straight to the given CPU handle; they return nothing, so a bad range is not reported to the
 * caller.
 */
#include "ui/d3d12/d3d12_util.h"

#include <string_view>

#include "base/logging.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::ui::d3d12::util {

using Microsoft::WRL::ComPtr;

ID3D12RootSignature* CreateRootSignature(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc) {
  ComPtr<ID3DBlob> blob, error;
  HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error);
  if (FAILED(hr)) {
    std::string_view text;
    // The serializer fills the error blob only when it has a message, so the text may stay empty
    // while the HRESULT is still logged.
    if (error) text = {static_cast<const char*>(error->GetBufferPointer()), error->GetBufferSize()};
    ZIV_ERROR(log::core(), "D3D12: failed to serialize a root signature (0x{:08X}): {}", uint32_t(hr), text);
    return nullptr;
  }
  ID3D12RootSignature* root_signature = nullptr;
  // The serialized blob is needed only during this call and is freed with its ComPtr; the new
  // object does not depend on it.
  hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_signature));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to create a root signature (0x{:08X})", uint32_t(hr));
    return nullptr;
  }
  return root_signature;
}

ID3D12RootSignature* CreateRootSignature(const D3D12Provider& provider, const D3D12_ROOT_SIGNATURE_DESC& desc) {
  return CreateRootSignature(provider.GetDevice(), desc);
}

// The pipeline must be used with a root signature compatible with the one given here. The bytecode
// is referenced by pointer, so it has to stay valid until the call returns.
ID3D12PipelineState* CreateComputePipeline(ID3D12Device* device, const void* shader, size_t shader_size,
                                           ID3D12RootSignature* root_signature) {
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature;
  desc.CS = {shader, shader_size};
  ID3D12PipelineState* pipeline = nullptr;
  HRESULT hr = device->CreateComputePipelineState(&desc, IID_PPV_ARGS(&pipeline));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to create a compute pipeline (0x{:08X})", uint32_t(hr));
    return nullptr;
  }
  return pipeline;
}

void CreateBufferRawSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer, uint32_t size,
                        uint64_t offset) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = DXGI_FORMAT_R32_TYPELESS;
  desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  // Zero is not a valid component mapping, so the zeroed description cannot be left as it is here.
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // Raw views count 32-bit words, so bytes are divided by 4: offset 256 and size 1024 become first
  // element 64 and 256 elements.
  desc.Buffer.FirstElement = offset >> 2;
  desc.Buffer.NumElements = size >> 2;
  // The raw flag goes together with the R32_TYPELESS format; D3D12 accepts neither alone for a
  // buffer view.
  desc.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  device->CreateShaderResourceView(buffer, &desc, handle);
}

// Uses the same word arithmetic as the raw SRV. The buffer must have been created with unordered
// access allowed.
void CreateBufferRawUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer, uint32_t size,
                        uint64_t offset) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
  desc.Format = DXGI_FORMAT_R32_TYPELESS;
  desc.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  desc.Buffer.FirstElement = offset >> 2;
  desc.Buffer.NumElements = size >> 2;
  desc.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
  // The null argument is the counter resource, which only structured buffer views can have.
  device->CreateUnorderedAccessView(buffer, nullptr, &desc, handle);
}

void CreateBufferTypedSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer,
                          DXGI_FORMAT format, uint32_t element_count, uint64_t first_element) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = format;
  desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // Counted in elements, not bytes: with an 8-byte format, first element 16 starts at byte 128.
  // The structure stride stays 0, as a typed view requires.
  desc.Buffer.FirstElement = first_element;
  desc.Buffer.NumElements = element_count;
  device->CreateShaderResourceView(buffer, &desc, handle);
}

void CreateBufferTypedUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer,
                          DXGI_FORMAT format, uint32_t element_count, uint64_t first_element) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
  desc.Format = format;
  desc.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  desc.Buffer.FirstElement = first_element;
  desc.Buffer.NumElements = element_count;
  device->CreateUnorderedAccessView(buffer, nullptr, &desc, handle);
}

}  // namespace ziv::ui::d3d12::util
