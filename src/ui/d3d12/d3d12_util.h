// Small Direct3D 12 helpers the renderers share: root signatures and compute pipelines from descriptions and
// bytecode, and buffer views.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d12/prelude.h"

namespace ziv::ui::d3d12 {
class D3D12Provider;
}

namespace ziv::ui::d3d12::util {

// Serialises the description (version 1.0) and creates the root signature; null with the reason logged on failure.
// The caller owns the reference.
ID3D12RootSignature* CreateRootSignature(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc);
ID3D12RootSignature* CreateRootSignature(const D3D12Provider& provider, const D3D12_ROOT_SIGNATURE_DESC& desc);

// A compute pipeline from DXBC; null with the reason logged on failure. The caller owns the reference.
ID3D12PipelineState* CreateComputePipeline(ID3D12Device* device, const void* shader, size_t shader_size,
                                           ID3D12RootSignature* root_signature);

// Raw (ByteAddressBuffer) views of `size` bytes of a buffer from byte `offset`; both are multiples of 4 (the
// views address 32-bit elements, and the offset of a raw view must be 16-byte aligned).
void CreateBufferRawSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer, uint32_t size,
                        uint64_t offset = 0);
void CreateBufferRawUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer, uint32_t size,
                        uint64_t offset = 0);
// Typed views of `element_count` elements of `format` from element `first_element`.
void CreateBufferTypedSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer,
                          DXGI_FORMAT format, uint32_t element_count, uint64_t first_element = 0);
void CreateBufferTypedUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource* buffer,
                          DXGI_FORMAT format, uint32_t element_count, uint64_t first_element = 0);

}  // namespace ziv::ui::d3d12::util
