#include "graphics/d3d12/render_target_cache.h"

#include <fmt/format.h>

ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output_d3d12_intel, false, "GPU/D3D12",
                     "Native stencil value output for Intel D3D12");
// "rtv": host render targets, "rov": pixel-shader interlock, anything else: the device chooses.
ZIV_DEFINE_FLAG_STRING(render_target_path_d3d12, "", "GPU/D3D12", "D3D12 render target implementation path");
ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output, true, "GPU", "Enable native stencil value output");

namespace ziv::graphics::d3d12 {

namespace {

struct ColorFormats {
  DXGI_FORMAT resource, draw, transfer;
  bool transfer_is_integer;
};

ColorFormats GetColorFormats(ColorRenderTargetFormat format, bool gamma_as_unorm16) {
  using F = ColorRenderTargetFormat;
  switch (format) {
    case F::k_8_8_8_8:
      return {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, false};
    case F::k_8_8_8_8_GAMMA: {
      DXGI_FORMAT f = gamma_as_unorm16 ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM;
      return {f, f, f, false};
    }
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      return {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, false};
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, false};
    case F::k_16_16:
      return {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_SNORM, DXGI_FORMAT_R16G16_UINT, true};
    case F::k_16_16_16_16:
      return {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_SNORM, DXGI_FORMAT_R16G16B16A16_UINT, true};
    case F::k_16_16_FLOAT:
      return {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_UINT, true};
    case F::k_16_16_16_16_FLOAT:
      return {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_UINT, true};
    case F::k_32_FLOAT:
      return {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_UINT, true};
    case F::k_32_32_FLOAT:
      return {DXGI_FORMAT_R32G32_TYPELESS, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_UINT, true};
    default:
      return {DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, false};
  }
}

}  // namespace

DXGI_FORMAT GetColorResourceDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16) {
  return GetColorFormats(format, gamma_as_unorm16).resource;
}
DXGI_FORMAT GetColorDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16) {
  return GetColorFormats(format, gamma_as_unorm16).draw;
}
DXGI_FORMAT GetColorOwnershipTransferDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16,
                                                bool* is_integer_out) {
  ColorFormats formats = GetColorFormats(format, gamma_as_unorm16);
  if (is_integer_out) *is_integer_out = formats.transfer_is_integer;
  return formats.transfer;
}
DXGI_FORMAT GetDepthResourceDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_R32G8X24_TYPELESS : DXGI_FORMAT_R24G8_TYPELESS;
}
DXGI_FORMAT GetDepthDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_D24_UNORM_S8_UINT;
}
DXGI_FORMAT GetDepthSrvDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS
                                                    : DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
}
DXGI_FORMAT GetStencilSrvDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_X32_TYPELESS_G8X24_UINT
                                                    : DXGI_FORMAT_X24_TYPELESS_G8_UINT;
}

RenderTargetTexturePlan GetRenderTargetTexturePlan(RenderTargetKey key, const RenderTargetTextureOptions& options) {
  RenderTargetTexturePlan plan;
  DXGI_FORMAT resource_format;
  const char* format_name;
  if (key.is_depth()) {
    auto format = DepthRenderTargetFormat(key.resource_format() & 1);
    if (key.resource_format() > 1) return plan;
    resource_format = GetDepthResourceDxgiFormat(format);
    plan.draw_format = GetDepthDxgiFormat(format);
    plan.srv_format = GetDepthSrvDxgiFormat(format);
    plan.stencil_srv_format = GetStencilSrvDxgiFormat(format);
    format_name = GetDepthRenderTargetFormatName(format);
    plan.clear_value.Format = plan.draw_format;
    // The far plane of each format: unorm depths test less-than, float24 depths are reversed.
    plan.clear_value.DepthStencil.Depth = format == DepthRenderTargetFormat::kD24S8 ? 1.0f : 0.0f;
    plan.clear_value.DepthStencil.Stencil = 0;
    plan.initial_state = D3D12_RESOURCE_STATE_DEPTH_WRITE;
  } else {
    auto format = ColorRenderTargetFormat(key.resource_format());
    ColorFormats formats = GetColorFormats(format, options.gamma_as_unorm16);
    resource_format = formats.resource;
    plan.draw_format = formats.draw;
    if (formats.transfer != formats.draw) plan.transfer_format = formats.transfer;
    plan.srv_format = formats.transfer;
    format_name = GetColorRenderTargetFormatName(format);
    plan.clear_value.Format = plan.draw_format;
    plan.initial_state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  }
  if (resource_format == DXGI_FORMAT_UNKNOWN) return plan;
  plan.valid = true;
  uint32_t msaa = key.msaa_samples();
  D3D12_RESOURCE_DESC& desc = plan.desc;
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = uint64_t(key.GetWidth()) * options.draw_resolution_scale_x;
  desc.Height = options.height_limit * options.draw_resolution_scale_y;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = resource_format;
  desc.SampleDesc.Count = (msaa == 1 && !options.msaa_2x_supported) ? 4 : 1u << msaa;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = key.is_depth() ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  plan.name =
      fmt::format("RT @ {}t, <{}t>, {}xMSAA, {}", key.base_tiles(), key.GetPitchTiles(), 1u << msaa, format_name);
  return plan;
}

D3D12RenderTarget* D3D12RenderTarget::Create(ID3D12Device* device, RenderTargetKey key,
                                             const RenderTargetTexturePlan& plan, const Views& views) {
  if (!plan.valid) return nullptr;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* resource = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &plan.desc, plan.initial_state,
                                             &plan.clear_value, IID_PPV_ARGS(&resource)))) {
    return nullptr;
  }
  std::wstring wide_name(plan.name.begin(), plan.name.end());
  resource->SetName(wide_name.c_str());
  bool multisampled = plan.desc.SampleDesc.Count > 1;
  Views written = views;
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.ViewDimension = multisampled ? D3D12_SRV_DIMENSION_TEXTURE2DMS : D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Texture2D.MipLevels = 1;
  if (key.is_depth()) {
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv = {};
    dsv.Format = plan.draw_format;
    dsv.ViewDimension = multisampled ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
    device->CreateDepthStencilView(resource, &dsv, views.draw);
    srv.Format = plan.stencil_srv_format;
    // The stencil plane is the texture's second plane.
    if (!multisampled) srv.Texture2D.PlaneSlice = 1;
    device->CreateShaderResourceView(resource, &srv, views.stencil_srv);
    srv.Texture2D.PlaneSlice = 0;
    written.transfer = {};
  } else {
    D3D12_RENDER_TARGET_VIEW_DESC rtv = {};
    rtv.Format = plan.draw_format;
    rtv.ViewDimension = multisampled ? D3D12_RTV_DIMENSION_TEXTURE2DMS : D3D12_RTV_DIMENSION_TEXTURE2D;
    device->CreateRenderTargetView(resource, &rtv, views.draw);
    if (plan.transfer_format != DXGI_FORMAT_UNKNOWN) {
      rtv.Format = plan.transfer_format;
      device->CreateRenderTargetView(resource, &rtv, views.transfer);
    } else {
      written.transfer = {};
    }
    written.stencil_srv = {};
  }
  srv.Format = plan.srv_format;
  device->CreateShaderResourceView(resource, &srv, views.srv);
  return new D3D12RenderTarget(key, resource, written, plan.initial_state);
}

D3D12RenderTarget::~D3D12RenderTarget() {
  if (resource_) resource_->Release();
}

}  // namespace ziv::graphics::d3d12
