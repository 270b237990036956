// The runtime's Direct3D 12 graphics provider: one device (on the adapter the setting d3d12_adapter names, or the
// first that can make one) with its direct queue and the device properties the renderers size their work by, and
// the presenters and immediate drawers for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "d3d12/dxgi.h"
#include "d3d12/prelude.h"
#include "ui/presenter.h"

namespace ziv::ui::d3d12 {

using Microsoft::WRL::ComPtr;

class D3D12Provider final : public GraphicsProvider {
 public:
  // Whether Direct3D 12 can be had on this system at all (the Vulkan loader and a Vulkan device vkd3d can use).
  static bool IsD3D12APIAvailable();

  // The provider, or empty with the reason logged when no device or queue can be made.
  static std::unique_ptr<D3D12Provider> Create();
  // As Create, with the device made by `create_device` on the chosen adapter (tests stand a double in here).
  using DeviceFactory = std::function<HRESULT(IDXGIAdapter1* adapter, ID3D12Device** device)>;
  static std::unique_ptr<D3D12Provider> Create(const DeviceFactory& create_device);

  ~D3D12Provider() override;

  std::unique_ptr<Presenter> CreatePresenter(HostGpuLossCallback host_gpu_loss_callback = {}) override;
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override;

  ID3D12Device* GetDevice() const { return device_.Get(); }
  ID3D12CommandQueue* GetDirectQueue() const { return direct_queue_.Get(); }
  IDXGIAdapter1* GetAdapter() const { return adapter_.Get(); }
  uint32_t GetAdapterVendorID() const { return adapter_vendor_id_; }

  uint32_t GetViewDescriptorSize() const { return descriptor_size_view_; }
  uint32_t GetSamplerDescriptorSize() const { return descriptor_size_sampler_; }
  uint32_t GetRTVDescriptorSize() const { return descriptor_size_rtv_; }
  uint32_t GetDSVDescriptorSize() const { return descriptor_size_dsv_; }
  template <typename Handle>
  static Handle OffsetDescriptor(Handle start, uint32_t descriptor_size, uint32_t index) {
    start.ptr += uint64_t(descriptor_size) * index;
    return start;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE OffsetViewDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_view_, index);
  }
  D3D12_GPU_DESCRIPTOR_HANDLE OffsetViewDescriptor(D3D12_GPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_view_, index);
  }
  D3D12_CPU_DESCRIPTOR_HANDLE OffsetSamplerDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_sampler_, index);
  }
  D3D12_GPU_DESCRIPTOR_HANDLE OffsetSamplerDescriptor(D3D12_GPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_sampler_, index);
  }
  D3D12_CPU_DESCRIPTOR_HANDLE OffsetRTVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_rtv_, index);
  }
  D3D12_CPU_DESCRIPTOR_HANDLE OffsetDSVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE start, uint32_t index) const {
    return OffsetDescriptor(start, descriptor_size_dsv_, index);
  }

  D3D12_RESOURCE_BINDING_TIER GetResourceBindingTier() const { return resource_binding_tier_; }
  D3D12_TILED_RESOURCES_TIER GetTiledResourcesTier() const { return tiled_resources_tier_; }
  uint32_t GetVirtualAddressBitsPerResource() const { return virtual_address_bits_per_resource_; }
  bool AreRasterizerOrderedViewsSupported() const { return rasterizer_ordered_views_supported_; }
  bool IsPSSpecifiedStencilReferenceSupported() const { return ps_specified_stencil_reference_supported_; }
  bool AreUnalignedBlockTexturesSupported() const { return unaligned_block_textures_supported_; }
  // The flags committed resources of the renderers are created with: CREATE_NOT_ZEROED where the device knows it.
  D3D12_HEAP_FLAGS GetHeapFlagCreateNotZeroed() const { return heap_flag_create_not_zeroed_; }

 private:
  D3D12Provider() = default;
  bool Initialize(const DeviceFactory& create_device);

  ComPtr<IDXGIFactory2> dxgi_factory_;
  ComPtr<IDXGIAdapter1> adapter_;
  uint32_t adapter_vendor_id_ = 0;
  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> direct_queue_;

  uint32_t descriptor_size_view_ = 0;
  uint32_t descriptor_size_sampler_ = 0;
  uint32_t descriptor_size_rtv_ = 0;
  uint32_t descriptor_size_dsv_ = 0;
  D3D12_RESOURCE_BINDING_TIER resource_binding_tier_ = D3D12_RESOURCE_BINDING_TIER_1;
  D3D12_TILED_RESOURCES_TIER tiled_resources_tier_ = D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED;
  uint32_t virtual_address_bits_per_resource_ = 0;
  bool rasterizer_ordered_views_supported_ = false;
  bool ps_specified_stencil_reference_supported_ = false;
  bool unaligned_block_textures_supported_ = false;
  D3D12_HEAP_FLAGS heap_flag_create_not_zeroed_ = D3D12_HEAP_FLAG_NONE;
};

}  // namespace ziv::ui::d3d12
