#include "graphics/d3d12/render_target_cache.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "graphics/xenos.h"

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

float GuestFloat24ToHostDepth(uint32_t f24) { return xenos::Float20e4To32(f24) * 0.5f; }

uint32_t HostDepthToGuestFloat24(float host_depth, bool round) {
  return xenos::Float32To20e4(host_depth * 2.0f, round);
}

HostDepthStoreRectangle GetHostDepthStoreRectangle(const EdramRectangle& rectangle, uint32_t msaa_samples,
                                                   uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y) {
  HostDepthStoreRectangle result;
  result.constant = (rectangle.x >> 3) | (rectangle.y >> 3) << 10 | ((rectangle.width >> 3) - 1) << 20;
  // A group covers 64 host samples across and 8 host sample rows.
  result.group_count_x = ((draw_resolution_scale_x << (msaa_samples == 2 ? 1 : 0)) * rectangle.width + 63) >> 6;
  result.group_count_y = ((draw_resolution_scale_y << (msaa_samples != 0 ? 1 : 0)) * rectangle.height) >> 3;
  return result;
}

uint32_t GetHostDepthStoreRenderTargetConstant(uint32_t pitch_tiles_at_32bpp, uint32_t draw_resolution_scale_x,
                                               uint32_t draw_resolution_scale_y, bool msaa_2x_supported) {
  return (pitch_tiles_at_32bpp & 0x3FF) | (draw_resolution_scale_x & 7) << 10 | (draw_resolution_scale_y & 7) << 13 |
         uint32_t(msaa_2x_supported) << 16;
}

DepthStencilClearValue GetResolveClearDepthStencil(DepthRenderTargetFormat format, uint64_t clear_value) {
  uint32_t low = uint32_t(clear_value);
  DepthStencilClearValue result;
  if (format == DepthRenderTargetFormat::kD24FS8) {
    result.depth = GuestFloat24ToHostDepth(low >> 8);
  } else {
    // Adding the top bit makes 0xFFFFFF exactly 1.0.
    result.depth = float((low >> 8) + (low >> 31)) * 0x1p-24f;
  }
  result.stencil = uint8_t(low);
  return result;
}

void GetResolveClearColor(ColorRenderTargetFormat format, uint64_t clear_value, float rgba_out[4]) {
  using F = ColorRenderTargetFormat;
  uint32_t low = uint32_t(clear_value), high = uint32_t(clear_value >> 32);
  for (uint32_t i = 0; i < 4; ++i) rgba_out[i] = 0.0f;
  switch (format) {
    case F::k_8_8_8_8:
    case F::k_8_8_8_8_GAMMA:
      for (uint32_t i = 0; i < 4; ++i) rgba_out[i] = float((low >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
      if (format == F::k_8_8_8_8_GAMMA) {
        for (uint32_t i = 0; i < 3; ++i) rgba_out[i] = xenos::PWLGammaToLinear(rgba_out[i]);
      }
      break;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      for (uint32_t i = 0; i < 3; ++i) rgba_out[i] = float((low >> (10 * i)) & 0x3FF) * (1.0f / 1023.0f);
      rgba_out[3] = float(low >> 30) * (1.0f / 3.0f);
      break;
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (uint32_t i = 0; i < 3; ++i) rgba_out[i] = xenos::Float7e3To32((low >> (10 * i)) & 0x3FF);
      rgba_out[3] = float(low >> 30) * (1.0f / 3.0f);
      break;
    case F::k_16_16:
    case F::k_16_16_FLOAT:
      rgba_out[0] = float(low & 0xFFFF);
      rgba_out[1] = float(low >> 16);
      break;
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      rgba_out[0] = float(low & 0xFFFF);
      rgba_out[1] = float(low >> 16);
      rgba_out[2] = float(high & 0xFFFF);
      rgba_out[3] = float(high >> 16);
      break;
    case F::k_32_FLOAT:
      rgba_out[0] = float(low);
      break;
    case F::k_32_32_FLOAT:
      rgba_out[0] = float(low);
      rgba_out[1] = float(high);
      break;
    default:
      break;
  }
}

bool ResolveClearNeedsDraw(ColorRenderTargetFormat format, uint64_t clear_value) {
  auto survives = [](uint32_t word) {
    float as_float = float(word);
    return as_float < 0x1p32f && uint32_t(as_float) == word;
  };
  uint32_t low = uint32_t(clear_value), high = uint32_t(clear_value >> 32);
  switch (format) {
    case ColorRenderTargetFormat::k_32_FLOAT:
      return !survives(low);
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return !survives(low) || !survives(high);
    default:
      return false;
  }
}

void GetTransferRectangleVertices(const EdramRectangle* rectangles, uint32_t count, uint32_t draw_resolution_scale_x,
                                  uint32_t draw_resolution_scale_y, float* out) {
  // The transfer viewport is 16384 host pixels square, so a host pixel is 2 / 16384 of clip space.
  for (uint32_t i = 0; i < count; ++i) {
    const EdramRectangle& r = rectangles[i];
    float left = float(r.x * draw_resolution_scale_x) * (1.0f / 8192.0f) - 1.0f;
    float right = left + float(r.width * draw_resolution_scale_x) * (1.0f / 8192.0f);
    float top = 1.0f - float(r.y * draw_resolution_scale_y) * (1.0f / 8192.0f);
    float bottom = top - float(r.height * draw_resolution_scale_y) * (1.0f / 8192.0f);
    const float vertices[12] = {left, top, right, top, left, bottom, left, bottom, right, top, right, bottom};
    std::copy(vertices, vertices + 12, out + 12 * i);
  }
}

void GetDumpDispatchGroups(uint32_t width_tiles, uint32_t rows, bool is_64bpp, uint32_t draw_resolution_scale_x,
                           uint32_t draw_resolution_scale_y, uint32_t& group_count_x_out, uint32_t& group_count_y_out) {
  // Counted in elements across, not tiles: a 32bpp tile is two groups wide.
  uint32_t elements_across = width_tiles * ((kEdramTileWidthSamples >> (is_64bpp ? 1 : 0)) * draw_resolution_scale_x);
  group_count_x_out = elements_across / 40;
  group_count_y_out = rows * draw_resolution_scale_y;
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
