/*
 * Sets up the Direct3D 12 device that renderers and presenters share. Initialization runs in a
 * fixed order: availability check, DXGI factory, adapter and device, direct queue, then descriptor
 * sizes and optional features. A failure up to the queue ends creation with a logged reason, while
 * a failed feature query just leaves the member's conservative default. Presenters created here
 * keep a reference to the provider, so it must outlive them.
 */
#include "ui/d3d12/d3d12_provider.h"

#include "base/logging.h"
#include "cvar/flag_definition.h"
#include "d3d12/device.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/sdl_graphics_provider.h"

ZIV_DEFINE_FLAG_INT32(d3d12_adapter, -1, "D3D12",
                      "Index of the adapter (DXGI enumeration order) to run Direct3D 12 on; -1: the first that can")
    .range(-1, 1023);

namespace ziv::ui::d3d12 {
namespace {

// Only the level a device must reach to be accepted; abilities beyond it are queried separately
// once the device exists.
constexpr D3D_FEATURE_LEVEL kMinimumFeatureLevel = D3D_FEATURE_LEVEL_11_0;

HRESULT CreateRealDevice(IDXGIAdapter1* adapter, ID3D12Device** device) {
  return D3D12CreateDevice(adapter, kMinimumFeatureLevel, IID_PPV_ARGS(device));
}

}  // namespace

bool D3D12Provider::IsD3D12APIAvailable() { return aerolith::d3d12::IsAvailable(); }

std::unique_ptr<D3D12Provider> D3D12Provider::Create() { return Create(CreateRealDevice); }

// Initialize runs on a provider already owned by the pointer, so a failure at any step releases
// whatever was made before it.
std::unique_ptr<D3D12Provider> D3D12Provider::Create(const DeviceFactory& create_device) {
  std::unique_ptr<D3D12Provider> provider(new D3D12Provider());
  if (!provider->Initialize(create_device)) return nullptr;
  return provider;
}

D3D12Provider::~D3D12Provider() = default;

bool D3D12Provider::Initialize(const DeviceFactory& create_device) {
  if (!IsD3D12APIAvailable()) {
    ZIV_ERROR(log::core(), "D3D12: not available (no Vulkan loader, or no Vulkan device for vkd3d)");
    return false;
  }
  HRESULT hr = CreateDXGIFactory2(0, IID_PPV_ARGS(&dxgi_factory_));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to create a DXGI factory (0x{:08X})", uint32_t(hr));
    return false;
  }

  const int32_t wanted = FLAGS_d3d12_adapter;
  // With an adapter named, the body runs once and either breaks or returns. With -1 it tries 0, 1,
  // 2 and so on until a device is made or the enumeration ends.
  for (UINT index = wanted >= 0 ? UINT(wanted) : 0;; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    if (dxgi_factory_->EnumAdapters1(index, &adapter) != S_OK) {
      if (wanted >= 0) {
        ZIV_ERROR(log::core(), "D3D12: there is no adapter {} (d3d12_adapter)", wanted);
      } else {
        // A nonzero index means at least one adapter was tried. hr still holds that adapter's
        // error, because the result of EnumAdapters1 is not stored in it.
        ZIV_ERROR(log::core(), "D3D12: no adapter can create a device of feature level 11_0{}",
                  index ? fmt::format(" (the last refusal: 0x{:08X})", uint32_t(hr)) : std::string());
      }
      return false;
    }
    ComPtr<ID3D12Device> device;
    hr = create_device(adapter.Get(), &device);
    // The pointer is checked too, since a supplied factory could report success without giving a
    // device.
    if (SUCCEEDED(hr) && device) {
      adapter_ = adapter;
      device_ = device;
      break;
    }
    if (wanted >= 0) {
      ZIV_ERROR(log::core(), "D3D12: failed to create a device on adapter {} (0x{:08X})", wanted, uint32_t(hr));
      return false;
    }
  }

  DXGI_ADAPTER_DESC1 adapter_desc;
  // The description is optional: without it the vendor ID stays 0 and creation goes on.
  if (SUCCEEDED(adapter_->GetDesc1(&adapter_desc))) {
    adapter_vendor_id_ = adapter_desc.VendorId;
    std::string name;
    // Each character is cut to one byte, which keeps ASCII intact and is used only for the log
    // line.
    for (const WCHAR* c = adapter_desc.Description; *c; ++c) name.push_back(static_cast<char>(*c));
    ZIV_INFO(log::core(), "D3D12: device on \"{}\" (vendor {:04X}, device {:04X})", name, adapter_desc.VendorId,
             adapter_desc.DeviceId);
  }

  D3D12_COMMAND_QUEUE_DESC queue_desc = {};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
  hr = device_->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&direct_queue_));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12: failed to create the direct command queue (0x{:08X})", uint32_t(hr));
    return false;
  }

  // These strides depend on the device, so they are read once and the Offset helpers multiply by
  // them: with a stride of 32, descriptor 3 lies 96 bytes after the start.
  descriptor_size_view_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  descriptor_size_sampler_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  descriptor_size_rtv_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  descriptor_size_dsv_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);

  D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
  if (SUCCEEDED(device_->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)))) {
    resource_binding_tier_ = options.ResourceBindingTier;
    tiled_resources_tier_ = options.TiledResourcesTier;
    virtual_address_bits_per_resource_ = options.MaxGPUVirtualAddressBitsPerResource;
    rasterizer_ordered_views_supported_ = options.ROVsSupported != 0;
    ps_specified_stencil_reference_supported_ = options.PSSpecifiedStencilRefSupported != 0;
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS7 options7 = {};
  // Only the success of this query matters, not its contents: a runtime that knows OPTIONS7 also
  // knows the CREATE_NOT_ZEROED flag. Elsewhere the flag stays NONE, as an unknown heap flag would
  // make resource creation fail.
  if (SUCCEEDED(device_->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS7, &options7, sizeof(options7)))) {
    heap_flag_create_not_zeroed_ = D3D12_HEAP_FLAG_CREATE_NOT_ZEROED;
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS8 options8 = {};
  if (SUCCEEDED(device_->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS8, &options8, sizeof(options8)))) {
    unaligned_block_textures_supported_ = options8.UnalignedBlockTexturesSupported != 0;
  }
  ZIV_INFO(log::core(),
           "D3D12: resource binding tier {}, tiled resources tier {}, {} virtual address bits per resource, "
           "rasterizer-ordered views {}, shader stencil reference {}",
           int(resource_binding_tier_), int(tiled_resources_tier_), virtual_address_bits_per_resource_,
           rasterizer_ordered_views_supported_ ? "yes" : "no",
           ps_specified_stencil_reference_supported_ ? "yes" : "no");
  return true;
}

std::unique_ptr<Presenter> D3D12Provider::CreatePresenter(HostGpuLossCallback host_gpu_loss_callback) {
  return D3D12Presenter::Create(std::move(host_gpu_loss_callback), *this);
}

// The drawer needs nothing from the device, because the window is painted through SDL's renderer.
std::unique_ptr<ImmediateDrawer> D3D12Provider::CreateImmediateDrawer() {
  return std::make_unique<SDLImmediateDrawer>();
}

}  // namespace ziv::ui::d3d12
