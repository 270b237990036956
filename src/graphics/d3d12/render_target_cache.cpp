/*
 * Keeps the guest's EDRAM on a D3D12 host, either as host textures with ownership transfers
 * between them or as one buffer that interlocked pixel shaders write. Initialize picks the path,
 * creates the EDRAM buffer that both paths share, and then the signatures, pipelines and pools of
 * the chosen path. Update runs the base class's bookkeeping, then transfers, clears and binds host
 * targets, or orders accesses to the buffer. The format, clear, geometry and sorting rules are
 * free functions that need no device. The buffer's tracked state and modification status decide
 * where barriers go, so recorded work on it has to keep both current.
 */
#include "graphics/d3d12/render_target_cache.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_dump.h"
#include "graphics/d3d12/render_target_transfer_shader.h"
#include "graphics/d3d12/resolve_copy_shader.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/xenos.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_util.h"

// Matters only for vendor 0x8086, and only while native_stencil_value_output is on as well: that
// vendor needs both flags to get native stencil output.
ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output_d3d12_intel, false, "GPU/D3D12",
                     "Native stencil value output for Intel D3D12");
// "rtv": host render targets, "rov": pixel-shader interlock, anything else: the device chooses.
ZIV_DEFINE_FLAG_STRING(render_target_path_d3d12, "", "GPU/D3D12", "D3D12 render target implementation path")
    .lifecycle(ziv::cvar::Lifecycle::kLive);
ZIV_DEFINE_FLAG_BOOL(native_stencil_value_output, true, "GPU", "Enable native stencil value output");

namespace ziv::graphics::d3d12 {

namespace {

// One guest colour format in its host roles: the texture's own format, the view that guest draws
// write through, and the view that moves contents between targets. Where draw and transfer differ,
// the resource is typeless so that both views can be made from it.
struct ColorFormats {
  DXGI_FORMAT resource, draw, transfer;
  bool transfer_is_integer;
};

// Formats whose bits might not survive a trip through a float or signed normalised view are
// transferred as unsigned integers. SNORM, for instance, reads both 0x8000 and 0x8001 as -1.0, and
// float views may alter NaN patterns. A format not listed gives UNKNOWN in each role, which
// callers treat as a failure.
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
// The out parameter may be null. It tells whether the transfer view holds unsigned integers, in
// which case a shader writing to it must output integers and not floats.
DXGI_FORMAT GetColorOwnershipTransferDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16,
                                                bool* is_integer_out) {
  ColorFormats formats = GetColorFormats(format, gamma_as_unorm16);
  if (is_integer_out) *is_integer_out = formats.transfer_is_integer;
  return formats.transfer;
}
// Typeless, because the same texture is written through a depth-stencil view and read through
// separate depth and stencil views. The host has no 20e4 depth format, so float24 is widened to a
// 32-bit float, which with its stencil takes 64 bits per sample.
DXGI_FORMAT GetDepthResourceDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_R32G8X24_TYPELESS : DXGI_FORMAT_R24G8_TYPELESS;
}
DXGI_FORMAT GetDepthDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_D24_UNORM_S8_UINT;
}
// Covers the depth plane alone; stencil has to be read through a second view with the format from
// GetStencilSrvDxgiFormat.
DXGI_FORMAT GetDepthSrvDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS
                                                    : DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
}
DXGI_FORMAT GetStencilSrvDxgiFormat(DepthRenderTargetFormat format) {
  return format == DepthRenderTargetFormat::kD24FS8 ? DXGI_FORMAT_X32_TYPELESS_G8X24_UINT
                                                    : DXGI_FORMAT_X24_TYPELESS_G8_UINT;
}

// Works out what is needed to create a render target's texture, without touching the device. The
// plan is marked valid only after the key's format has been recognised, and
// D3D12RenderTarget::Create refuses a plan that is not.
RenderTargetTexturePlan GetRenderTargetTexturePlan(RenderTargetKey key, const RenderTargetTextureOptions& options) {
  RenderTargetTexturePlan plan;
  DXGI_FORMAT resource_format;
  const char* format_name;
  if (key.is_depth()) {
    // The mask keeps the cast within the two depth formats, and the next line still rejects a key
    // whose format is above 1.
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
    // Set only if transfers need a view of their own. CreateRenderTarget and
    // D3D12RenderTarget::Create test it against UNKNOWN to decide whether to allocate and write a
    // second render target view.
    if (formats.transfer != formats.draw) plan.transfer_format = formats.transfer;
    // Contents are read in the transfer format, so a target that is transferred as integers is
    // also read as integers.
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
  // Sample counts are kept as log2. Without 2x support the value 1 gets a 4-sample texture, so the
  // host count can differ from the guest's; the name below still shows the guest count.
  desc.SampleDesc.Count = (msaa == 1 && !options.msaa_2x_supported) ? 4 : 1u << msaa;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = key.is_depth() ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  plan.name =
      fmt::format("RT @ {}t, <{}t>, {}xMSAA, {}", key.base_tiles(), key.GetPitchTiles(), 1u << msaa, format_name);
  return plan;
}

// Guest float24 depths run from 0 to just under 2 and host depths from 0 to 1, so the host stores
// half the guest value: a guest 1.0 becomes 0.5. Halving a float changes only its exponent here,
// so no precision is lost.
float GuestFloat24ToHostDepth(uint32_t f24) { return xenos::Float20e4To32(f24) * 0.5f; }

// The inverse of GuestFloat24ToHostDepth. The two factors must stay paired, or depth would change
// each time it crosses between guest values and a host texture.
uint32_t HostDepthToGuestFloat24(float host_depth, bool round) {
  return xenos::Float32To20e4(host_depth * 2.0f, round);
}

// Packs a rectangle for the shader that stores host depth. Positions and width are in units of 8
// pixels, so they must be multiples of 8, and the width must not be zero: x and y take 10 bits
// each, and the width less one starts at bit 20. A rectangle 80 wide at x 160, y 8 packs as 20, 1
// and 9.
HostDepthStoreRectangle GetHostDepthStoreRectangle(const EdramRectangle& rectangle, uint32_t msaa_samples,
                                                   uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y) {
  HostDepthStoreRectangle result;
  result.constant = (rectangle.x >> 3) | (rectangle.y >> 3) << 10 | ((rectangle.width >> 3) - 1) << 20;
  // A group covers 64 host samples across and 8 host sample rows.
  result.group_count_x = ((draw_resolution_scale_x << (msaa_samples == 2 ? 1 : 0)) * rectangle.width + 63) >> 6;
  // 4x doubles the samples in both directions, 2x only vertically. The width is rounded up to
  // whole groups, while the height relies on being a multiple of 8. An 80 by 16 rectangle with 4x
  // at scale 1 covers 160 by 32 samples: (160 + 63) >> 6 is 3 groups across and 32 >> 3 is 4 down.
  result.group_count_y = ((draw_resolution_scale_y << (msaa_samples != 0 ? 1 : 0)) * rectangle.height) >> 3;
  return result;
}

// The pitch takes bits 0 to 9, the horizontal scale 10 to 12, the vertical scale 13 to 15, and 2x
// support bit 16. The masks would cut off a scale above 7. A pitch of 16 tiles at scale 2x3 with
// 2x support gives 0x16810.
uint32_t GetHostDepthStoreRenderTargetConstant(uint32_t pitch_tiles_at_32bpp, uint32_t draw_resolution_scale_x,
                                               uint32_t draw_resolution_scale_y, bool msaa_2x_supported) {
  return (pitch_tiles_at_32bpp & 0x3FF) | (draw_resolution_scale_x & 7) << 10 | (draw_resolution_scale_y & 7) << 13 |
         uint32_t(msaa_2x_supported) << 16;
}

// The low word is packed with stencil in its lowest byte and the 24-bit depth above; the high word
// is ignored. In unorm24, 0xFFFFFF12 gives depth 1.0 and stencil 0x12. Float24 goes through the
// same halving as other guest depths, so cleared and converted values can be compared.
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

// Unpacks the clear value into four floats. Normalised and small-float formats give real colour
// values, while the 16-bit and 32-bit formats give their raw bits as whole numbers, which suits
// the unsigned integer view that those formats have for transfers. Channels that the format lacks
// stay 0.
void GetResolveClearColor(ColorRenderTargetFormat format, uint64_t clear_value, float rgba_out[4]) {
  using F = ColorRenderTargetFormat;
  uint32_t low = uint32_t(clear_value), high = uint32_t(clear_value >> 32);
  for (uint32_t i = 0; i < 4; ++i) rgba_out[i] = 0.0f;
  switch (format) {
    case F::k_8_8_8_8:
    case F::k_8_8_8_8_GAMMA:
      for (uint32_t i = 0; i < 4; ++i) rgba_out[i] = float((low >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
      if (format == F::k_8_8_8_8_GAMMA) {
        // Only the three colour channels carry the gamma curve; alpha is left as it is.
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
      // A 16-bit integer fits in a float exactly, so no bits are lost on the way to an integer
      // view. A low word of 0x3C00BC00 gives 48128 and 15360.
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

// Tells when a clear value cannot pass through a float clear colour. A float holds 24 significant
// bits, so 0x3F800000 survives as a whole number while 0x3F800001 is rounded, and the clear then
// has to be drawn. Narrower formats fit and never need it.
bool ResolveClearNeedsDraw(ColorRenderTargetFormat format, uint64_t clear_value) {
  auto survives = [](uint32_t word) {
    float as_float = float(word);
    // Words near 0xFFFFFFFF round up to 2^32. Converting that back to uint32_t is undefined
    // behaviour, so the bound has to be tested before the comparison.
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

// Writes two triangles per rectangle, six vertices of two floats, so out needs room for 12 * count
// floats. Rectangle y grows downward and clip space y upward, hence the subtractions. A rectangle
// 80 pixels wide at x 0 and scale 1 spans -1.0 to -0.990234375.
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

// Dispatches one group per 40 elements across and one per tile row, both multiplied by the scale.
// Three tiles of 32 bits at a horizontal scale of 2 are 480 elements, or 12 groups; at 64 bits a
// tile holds half as many elements, which gives 6.
void GetDumpDispatchGroups(uint32_t width_tiles, uint32_t rows, bool is_64bpp, uint32_t draw_resolution_scale_x,
                           uint32_t draw_resolution_scale_y, uint32_t& group_count_x_out, uint32_t& group_count_y_out) {
  // Counted in elements across, not tiles: a 32bpp tile is two groups wide.
  uint32_t elements_across = width_tiles * ((kEdramTileWidthSamples >> (is_64bpp ? 1 : 0)) * draw_resolution_scale_x);
  group_count_x_out = elements_across / 40;
  group_count_y_out = rows * draw_resolution_scale_y;
}

// Creates the texture and writes its views into descriptors that the caller has already allocated.
// An invalid plan or a failed creation gives null without a message. The new object takes over the
// resource reference and releases it in its destructor, while the descriptors are handed over
// separately through AdoptDescriptors.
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
  // The target keeps this copy, in which the handles of views that are not created get blanked, so
  // an unwritten descriptor is not mistaken for a view.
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
    // The same description is reused for the depth view at the end of the function, which reads
    // the first plane.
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

// Expands the transfers into draw records with the pipeline key that each needs, sorted to save
// state changes. A depth destination without stencil reference output gets each transfer twice,
// once for depth and once for stencil bits, so two transfers give four records. The out parameter
// receives the number of rectangles in the stencil records only, with the area to be cleared cut
// out.
std::vector<TransferInvocation> BuildTransferInvocations(const RenderTarget& dest,
                                                         const std::vector<OwnershipTransfer>& transfers,
                                                         bool use_stencil_reference_output,
                                                         const EdramRectangle* clear_rectangle,
                                                         uint32_t& stencil_rectangles_out) {
  stencil_rectangles_out = 0;
  const RenderTargetKey dest_key = dest.key();
  const uint32_t passes = dest_key.is_depth() && !use_stencil_reference_output ? 2 : 1;
  std::vector<TransferInvocation> invocations;
  // The order sources were met in each pass (in the first, host depth sources before their sources).
  std::vector<uint32_t> source_order;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    // Sources are numbered by first appearance in each pass, so the sort does not depend on
    // pointer values and the order of draws is repeatable.
    std::unordered_map<const RenderTarget*, uint32_t> sort_index;
    for (const OwnershipTransfer& transfer : transfers) {
      if (pass == 0 && transfer.host_depth_source && !sort_index.count(transfer.host_depth_source)) {
        sort_index.emplace(transfer.host_depth_source, uint32_t(sort_index.size()));
      }
      if (!sort_index.count(transfer.source)) sort_index.emplace(transfer.source, uint32_t(sort_index.size()));
      // Grows in step with invocations, which lets the sort look up both by one index.
      source_order.push_back(sort_index[transfer.source]);
      const RenderTargetKey source_key = transfer.source->key();
      const RenderTarget* host_depth = pass ? nullptr : transfer.host_depth_source;
      TransferMode mode;
      if (pass) {
        mode = source_key.is_depth() ? TransferMode::kDepthToStencilBit : TransferMode::kColorToStencilBit;
        // Stencil under the coming clear would be overwritten anyway, so that area is left out of
        // the count.
        EdramRectangle cut = clear_rectangle ? *clear_rectangle : EdramRectangle();
        stencil_rectangles_out +=
            GetTileRangeRectangles(transfer.start_tiles, transfer.end_tiles, dest_key.base_tiles(),
                                   dest_key.GetPitchTiles(), dest_key.msaa_samples(), false, nullptr, cut);
      } else if (dest_key.is_depth()) {
        if (host_depth) {
          mode =
              source_key.is_depth() ? TransferMode::kDepthAndHostDepthToDepth : TransferMode::kColorAndHostDepthToDepth;
        } else {
          mode = source_key.is_depth() ? TransferMode::kDepthToDepth : TransferMode::kColorToDepth;
        }
      } else {
        mode = source_key.is_depth() ? TransferMode::kDepthToColor : TransferMode::kColorToColor;
      }
      // A texture cannot be read while it is bound as the depth target, so if the destination
      // itself supplies the host depth, the values have to come from a stored copy. The key then
      // carries the copy flag, and 0 as the host depth sample count.
      const bool host_depth_is_copy = host_depth == &dest;
      TransferKey key =
          TransferKey::Make(dest_key.msaa_samples(), dest_key.resource_format(), source_key.msaa_samples(),
                            host_depth && !host_depth_is_copy ? host_depth->key().msaa_samples() : 0,
                            source_key.resource_format(), host_depth_is_copy, mode);
      // The record differs from the transfer in the stencil pass, which drops the host depth
      // source because stencil bits do not depend on it.
      OwnershipTransfer record = transfer;
      record.host_depth_source = const_cast<RenderTarget*>(host_depth);
      invocations.push_back({record, key});
    }
  }
  std::vector<uint32_t> order(invocations.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Records with equal keys share a pipeline, so the key is compared first. Within a key, grouping
  // by source saves descriptor changes, and the start tile settles the remaining order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const TransferInvocation &ia = invocations[a], &ib = invocations[b];
    if (ia.key.key != ib.key.key) return ia.key.key < ib.key.key;
    if (source_order[a] != source_order[b]) return source_order[a] < source_order[b];
    return ia.transfer.start_tiles < ib.transfer.start_tiles;
  });
  std::vector<TransferInvocation> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(invocations[i]);
  return sorted;
}

// The interlock path needs both complete shaders and device support; asking for "rov" without that
// support falls back to host render targets silently. A setting other than the two named ones
// takes interlock only on vendor 0x8086, and again only if the device supports it.
RenderTargetCache::Path ChooseRenderTargetPath(const std::string& setting, bool rasterizer_ordered_views_supported,
                                               uint32_t vendor_id, bool interlock_shaders_complete) {
  using Path = RenderTargetCache::Path;
  if (setting == "rtv" || !interlock_shaders_complete) return Path::kHostRenderTargets;
  if (setting == "rov")
    return rasterizer_ordered_views_supported ? Path::kPixelShaderInterlock : Path::kHostRenderTargets;
  return vendor_id == 0x8086 && rasterizer_ordered_views_supported ? Path::kPixelShaderInterlock
                                                                   : Path::kHostRenderTargets;
}

// When true, a transfer to a depth target writes depth and stencil together from the pixel shader.
// When false, stencil takes a further pass with one pipeline per bit. Device support is required,
// and vendor 0x8086 has to be opted in by its own flag.
bool ShouldUseStencilReferenceOutput(bool native_stencil_value_output, bool ps_stencil_reference_supported,
                                     bool native_stencil_value_output_intel, uint32_t vendor_id) {
  return native_stencil_value_output && ps_stencil_reference_supported &&
         (native_stencil_value_output_intel || vendor_id != 0x8086);
}

// Formats that must all support 2x MSAA before it is used natively. The 16-bit unorm format has to
// stay last, because Initialize shortens the check by one entry when gamma targets are not stored
// in it.
const DXGI_FORMAT kMsaa2xRequiredFormats[15] = {
    DXGI_FORMAT_R16G16B16A16_FLOAT,   DXGI_FORMAT_R16G16B16A16_SNORM, DXGI_FORMAT_R32G32_FLOAT,
    DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R10G10B10A2_UNORM,  DXGI_FORMAT_R8G8B8A8_UNORM,
    DXGI_FORMAT_R16G16_FLOAT,         DXGI_FORMAT_R16G16_SNORM,       DXGI_FORMAT_R32_FLOAT,
    DXGI_FORMAT_D24_UNORM_S8_UINT,    DXGI_FORMAT_R16G16B16A16_UINT,  DXGI_FORMAT_R32G32_UINT,
    DXGI_FORMAT_R16G16_UINT,          DXGI_FORMAT_R32_UINT,           DXGI_FORMAT_R16G16B16A16_UNORM,
};

// Builds the signature from a mask that says which of seven parameters the kind uses. Those
// present are packed in bit order, so a parameter's index is the number of lower bits set. A mask
// of 0x13 would give b0 at index 0, t0 at index 1 and b1 at index 2. Code that binds arguments has
// to count in the same way.
ID3D12RootSignature* CreateTransferRootSignature(ID3D12Device* device, TransferRootSignatureKind kind) {
  const uint32_t mask = kTransferUsedRootParameters[uint32_t(kind)];
  static const D3D12_DESCRIPTOR_RANGE kSrvRanges[4] = {
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 1, 0, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 2, 0, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 3, 0, 0},
  };
  // bit -> constant buffer register (or ~0u) and SRV range index (or ~0u).
  static constexpr uint32_t kConstant[7] = {0, ~0u, ~0u, ~0u, 1, ~0u, 2};
  // Each bit has a value in exactly one of the two tables, which is how the loop tells a constant
  // block from a shader resource.
  static constexpr uint32_t kSrv[7] = {~0u, 0, 1, 2, ~0u, 3, ~0u};
  D3D12_ROOT_PARAMETER parameters[7] = {};
  uint32_t count = 0;
  for (uint32_t bit = 0; bit < 7; ++bit) {
    if (!(mask & (1u << bit))) continue;
    D3D12_ROOT_PARAMETER& p = parameters[count++];
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    if (kConstant[bit] != ~0u) {
      // One value is used; vkd3d needs each root constant block to start on 16 bytes (see the dump signatures).
      p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
      p.Constants = {kConstant[bit], 0, 4};
    } else {
      p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
      p.DescriptorTable = {1, &kSrvRanges[kSrv[bit]]};
    }
  }
  // The input layout flag is needed because the rectangles arrive as positions in a vertex buffer.
  D3D12_ROOT_SIGNATURE_DESC desc = {count, parameters, 0, nullptr,
                                    D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  return CreateRootSignatureOnDevice(device, desc);
}

D3D12RenderTargetCache::D3D12RenderTargetCache(D3D12CommandProcessorServices& command_processor,
                                               const RegisterFile& register_file, const memory::Memory& memory,
                                               uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : RenderTargetCache(register_file, memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor) {}

D3D12RenderTargetCache::~D3D12RenderTargetCache() { Shutdown(); }

// A failure at any step tears everything down through Shutdown and returns false, so the cache is
// never left half built. The path has to be settled first: the interlock path returns early,
// without the pools, null views and transfer objects that host render targets need.
bool D3D12RenderTargetCache::Initialize() {
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  const uint32_t vendor_id = provider.GetAdapterVendorID();
  path_ = ChooseRenderTargetPath(FLAGS_render_target_path_d3d12_storage_(),
                                 provider.AreRasterizerOrderedViewsSupported(), vendor_id,
                                 DxbcShaderTranslator::kEdramRovPathComplete);

  const uint64_t edram_size = GetEdramBufferSize(draw_resolution_scale_x(), draw_resolution_scale_y());
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC buffer_desc = {};
  buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  buffer_desc.Width = edram_size;
  buffer_desc.Height = 1;
  buffer_desc.DepthOrArraySize = 1;
  buffer_desc.MipLevels = 1;
  buffer_desc.SampleDesc.Count = 1;
  buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  buffer_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                             D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                             IID_PPV_ARGS(&edram_buffer_)))) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the EDRAM buffer");
    Shutdown();
    return false;
  }
  edram_buffer_->SetName(L"EDRAM Buffer");
  edram_buffer_state_ = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  edram_modification_status_ = 0;

  // The heap is not shader-visible. It only serves as the source from which CopyEdramView copies
  // into other heaps, and D3D12 requires the source of a descriptor copy to be a heap of this
  // kind.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kEdramViewCount,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&edram_view_heap_)))) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the descriptor heap for EDRAM buffer views");
    Shutdown();
    return false;
  }
  namespace util = ui::d3d12::util;
  ID3D12Resource* edram = edram_buffer_.Get();
  // Typed views are sized in elements, so the counts shrink as elements widen: 4096 bytes would
  // make 1024 single words, 512 pairs or 256 quads. The raw views are given bytes.
  const uint32_t words = uint32_t(edram_size / 4);
  util::CreateBufferRawSRV(device, GetEdramView(kEdramViewRawSrv), edram, uint32_t(edram_size));
  util::CreateBufferTypedSRV(device, GetEdramView(kEdramViewR32UintSrv), edram, DXGI_FORMAT_R32_UINT, words);
  util::CreateBufferTypedSRV(device, GetEdramView(kEdramViewR32G32UintSrv), edram, DXGI_FORMAT_R32G32_UINT, words / 2);
  util::CreateBufferTypedSRV(device, GetEdramView(kEdramViewR32G32B32A32UintSrv), edram, DXGI_FORMAT_R32G32B32A32_UINT,
                             words / 4);
  util::CreateBufferRawUAV(device, GetEdramView(kEdramViewRawUav), edram, uint32_t(edram_size));
  util::CreateBufferTypedUAV(device, GetEdramView(kEdramViewR32UintUav), edram, DXGI_FORMAT_R32_UINT, words);
  util::CreateBufferTypedUAV(device, GetEdramView(kEdramViewR32G32UintUav), edram, DXGI_FORMAT_R32G32_UINT, words / 2);
  util::CreateBufferTypedUAV(device, GetEdramView(kEdramViewR32G32B32A32UintUav), edram, DXGI_FORMAT_R32G32B32A32_UINT,
                             words / 4);

  // Resolve copies: 4 constants without the destination base when scaled, whose memory is addressed apart.
  const bool scaled = draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1;
  resolve_copy_root_signature_.Attach(CreateResolveCopyRootSignature(device, scaled ? 4 : 5));
  if (!resolve_copy_root_signature_) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the resolve copy root signature");
    Shutdown();
    return false;
  }
  {
    std::vector<uint32_t> code;
    for (uint32_t shader = 0; shader < std::size(resolve_copy_pipelines_); ++shader) {
      // Shaders not made here leave their pipeline null, and resolves needing them fail.
      if (!IsResolveCopyShaderAvailable(shader, scaled)) continue;
      // The generator is told about scaling as well, because the shader must read the same
      // constants that the signature above declares: four when scaled, five otherwise.
      GenerateResolveCopyShader(shader, code, scaled);
      resolve_copy_pipelines_[shader].Attach(ui::d3d12::util::CreateComputePipeline(
          device, code.data(), code.size() * 4, resolve_copy_root_signature_.Get()));
      if (!resolve_copy_pipelines_[shader]) {
        ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create {} resolve copy pipeline",
                  kResolveCopyPipelineNames[shader]);
        Shutdown();
        return false;
      }
      std::string name = kResolveCopyPipelineNames[shader];
      std::wstring wide_name(name.begin(), name.end());
      resolve_copy_pipelines_[shader]->SetName(wide_name.c_str());
    }
  }

  // Has to be settled before the first transfer pipeline is requested, since both the pixel shader
  // and the choice of root signature follow from it.
  use_stencil_reference_output_ = ShouldUseStencilReferenceOutput(
      FLAGS_native_stencil_value_output, provider.IsPSSpecifiedStencilReferenceSupported(),
      FLAGS_native_stencil_value_output_d3d12_intel, vendor_id);

  if (path_ == Path::kPixelShaderInterlock) {
    // The interlocked shaders convert depth and pack gamma themselves.
    gamma_render_target_as_unorm16_ = false;
    depth_float24_round_ = true;
    depth_float24_convert_in_pixel_shader_ = true;
    msaa_2x_supported_ = false;
    resolve_clear_root_signature_.Attach(CreateResolveClearRootSignature(device));
    if (!resolve_clear_root_signature_) {
      ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the resolve EDRAM buffer clear root signature");
      Shutdown();
      return false;
    }
    std::vector<uint32_t> code;
    for (uint32_t i = 0; i < 2; ++i) {
      // One shader serves every scale: it reads the scale from the coordinate info.
      GenerateResolveClearShader(i != 0, code);
      resolve_clear_pipelines_[i].Attach(ui::d3d12::util::CreateComputePipeline(device, code.data(), code.size() * 4,
                                                                                resolve_clear_root_signature_.Get()));
      if (!resolve_clear_pipelines_[i]) {
        ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the {}bpp resolve EDRAM buffer clear pipeline",
                  i ? 64 : 32);
        Shutdown();
        return false;
      }
      resolve_clear_pipelines_[i]->SetName(i ? L"Resolve Clear 64bpp" : L"Resolve Clear 32bpp");
    }
    // The interlock path ends here. The descriptor and upload pools stay null, and for that reason
    // CreateRenderTarget and OnSubmissionCompleted test them before use.
    return true;
  }

  gamma_render_target_as_unorm16_ = FLAGS_gamma_render_target_as_unorm16;
  depth_float24_round_ = FLAGS_depth_float24_round;
  depth_float24_convert_in_pixel_shader_ = FLAGS_depth_float24_convert_in_pixel_shader;
  msaa_2x_supported_ = false;
  if (FLAGS_native_2x_msaa) {
    msaa_2x_supported_ = true;
    // Support is all or nothing: one format without 2x switches every target to emulation, since
    // shaders and pipelines are built for a single choice. The gamma setting must already be known
    // here, as it decides whether the last format counts.
    const size_t format_count = std::size(kMsaa2xRequiredFormats) - (gamma_render_target_as_unorm16_ ? 0 : 1);
    for (size_t i = 0; i < format_count; ++i) {
      D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {};
      levels.Format = kMsaa2xRequiredFormats[i];
      levels.SampleCount = 2;
      if (FAILED(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels, sizeof(levels))) ||
          !levels.NumQualityLevels) {
        msaa_2x_supported_ = false;
        break;
      }
    }
  }
  if (!msaa_2x_supported_) {
    ZIV_WARN(GpuLog(), "2x MSAA is not supported, emulated via top-left and bottom-right samples of 4x MSAA");
  }

  rtv_pool_ = ui::d3d12::D3D12CpuDescriptorPool::Create(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 11);
  dsv_pool_ = ui::d3d12::D3D12CpuDescriptorPool::Create(device, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 11);
  view_pool_ = ui::d3d12::D3D12CpuDescriptorPool::Create(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 11);
  // Null views fill the colour slots below a bound target. There are two because single-sampled
  // and multisampled views must not be mixed in one binding. With no resource to take them from,
  // the format and dimension have to be spelled out in the description.
  null_rtv_2d_ = rtv_pool_->AllocateDescriptor();
  null_rtv_2d_ms_ = rtv_pool_->AllocateDescriptor();
  if (!null_rtv_2d_ || !null_rtv_2d_ms_) {
    Shutdown();
    return false;
  }
  D3D12_RENDER_TARGET_VIEW_DESC null_rtv = {};
  null_rtv.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  null_rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
  device->CreateRenderTargetView(nullptr, &null_rtv, null_rtv_2d_.handle());
  null_rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2DMS;
  device->CreateRenderTargetView(nullptr, &null_rtv, null_rtv_2d_ms_.handle());

  host_depth_store_root_signature_.Attach(CreateHostDepthStoreRootSignature(device));
  if (!host_depth_store_root_signature_) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the host depth storing root signature");
    Shutdown();
    return false;
  }
  for (uint32_t msaa = 0; msaa < 3; ++msaa) {
    // The code vector is scratch space that the generators overwrite. Reusing it works because the
    // device is done with the bytecode when the creation call returns. The loop index is the log2
    // of the sample count, so the pipelines serve 1, 2 and 4 samples.
    GenerateHostDepthStoreShader(msaa, transfer_shader_code_);
    host_depth_store_pipelines_[msaa].Attach(
        ui::d3d12::util::CreateComputePipeline(device, transfer_shader_code_.data(), transfer_shader_code_.size() * 4,
                                               host_depth_store_root_signature_.Get()));
    if (!host_depth_store_pipelines_[msaa]) {
      ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the {}-sample host depth storing pipeline",
                1u << msaa);
      Shutdown();
      return false;
    }
    std::string name = fmt::format("Host Depth Store {}xMSAA", 1u << msaa);
    std::wstring wide_name(name.begin(), name.end());
    host_depth_store_pipelines_[msaa]->SetName(wide_name.c_str());
  }
  // All kinds are made up front, so GetOrCreateTransferPipelines only has to pick one by index.
  for (uint32_t kind = 0; kind < kTransferRootSignatureKindCount; ++kind) {
    transfer_root_signatures_[kind].Attach(CreateTransferRootSignature(device, TransferRootSignatureKind(kind)));
    if (!transfer_root_signatures_[kind]) {
      ZIV_ERROR(GpuLog(),
                "D3D12RenderTargetCache: Failed to create the render target ownership transfer root "
                "signature {:X}",
                kTransferUsedRootParameters[kind]);
      Shutdown();
      return false;
    }
  }
  color_dump_root_signature_.Attach(CreateDumpRootSignature(device, false));
  if (!color_dump_root_signature_) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the color render target dumping root signature");
    Shutdown();
    return false;
  }
  depth_dump_root_signature_.Attach(CreateDumpRootSignature(device, true));
  if (!depth_dump_root_signature_) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the depth render target dumping root signature");
    Shutdown();
    return false;
  }
  float32_clear_root_signature_.Attach(CreateFloat32ClearRootSignature(device));
  if (!float32_clear_root_signature_) {
    ZIV_ERROR(GpuLog(),
              "D3D12RenderTargetCache: Failed to create the k_32_FLOAT / k_32_32_FLOAT render target clearing root "
              "signature");
    Shutdown();
    return false;
  }
  // These pipelines serve the clears that ResolveClearNeedsDraw reports, one for each format and
  // sample count. They take msaa_2x_supported_, so they must be created after the format check
  // above has decided it.
  for (uint32_t format = 0; format < 2; ++format) {
    const char* format_name = format ? "k_32_32_FLOAT" : "k_32_FLOAT";
    for (uint32_t msaa = 0; msaa < 3; ++msaa) {
      float32_clear_pipelines_[format][msaa].Attach(CreateFloat32ClearPipeline(
          device, float32_clear_root_signature_.Get(), format != 0, msaa, msaa_2x_supported_));
      if (!float32_clear_pipelines_[format][msaa]) {
        ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to create the {} {}-sample render target clearing pipeline",
                  format_name, 1u << msaa);
        Shutdown();
        return false;
      }
      std::string name = fmt::format("Resolve Clear {} {}xMSAA", format_name, 1u << msaa);
      std::wstring wide_name(name.begin(), name.end());
      float32_clear_pipelines_[format][msaa]->SetName(wide_name.c_str());
    }
  }
  upload_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(command_processor_.GetD3D12Provider());
  if (transfer_shader_code_.capacity() < 1024) transfer_shader_code_.reserve(1024);
  return true;
}

namespace {

// The mask keeps a depth format within its two enumerators; colour formats are passed on
// unchanged.
const char* FormatName(bool is_depth, uint32_t format) {
  return is_depth ? GetDepthRenderTargetFormatName(DepthRenderTargetFormat(format & 1))
                  : GetColorRenderTargetFormatName(ColorRenderTargetFormat(format));
}

}  // namespace

// Gives the address of one pipeline or, for the stencil bit modes, of the first of eight, where
// entry i is made for bit i. The eight lie side by side and a ComPtr holds just one pointer, so a
// caller can index from the returned address. A failed key stays cached as null: later calls
// return null without trying or logging again.
ID3D12PipelineState* const* D3D12RenderTargetCache::GetOrCreateTransferPipelines(TransferKey key) {
  const TransferMode mode = key.mode();
  const bool stencil_bits = IsTransferModeStencilBit(mode);
  if (stencil_bits) {
    auto it = transfer_stencil_bit_pipelines_.find(key);
    if (it != transfer_stencil_bit_pipelines_.end()) {
      return it->second[0] ? it->second[0].GetAddressOf() : nullptr;
    }
  } else {
    auto it = transfer_pipelines_.find(key);
    if (it != transfer_pipelines_.end()) return it->second ? it->second.GetAddressOf() : nullptr;
  }
  const TransferModeInfo& info = kTransferModes[uint32_t(mode)];
  // The root signature has to match the shader generated below, so both follow the same stencil
  // output choice.
  const TransferRootSignatureKind kind =
      use_stencil_reference_output_ ? info.root_signature_with_stencil_ref : info.root_signature_no_stencil_ref;
  TransferShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.msaa_2x_supported = msaa_2x_supported_;
  options.use_stencil_reference_output = use_stencil_reference_output_;
  options.gamma_render_target_as_unorm16 = gamma_render_target_as_unorm16_;
  options.depth_float24_round = depth_float24_round_;
  options.depth_float24_convert_in_pixel_shader = depth_float24_convert_in_pixel_shader_;
  GenerateTransferPixelShader(key, options, transfer_shader_code_);
  static const D3D12_INPUT_ELEMENT_DESC kPosition = {
      "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
  ID3D12Device* device = command_processor_.GetD3D12Provider().GetDevice();
  // Only the pipeline state varies with stencil_bit; the shader was generated once above and is
  // shared by the eight pipelines.
  auto create = [&](uint32_t stencil_bit, Microsoft::WRL::ComPtr<ID3D12PipelineState>& out) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
    FillTransferPipelineDesc(key, options, FLAGS_depth_transfer_not_equal_test,
                             transfer_root_signatures_[uint32_t(kind)].Get(), transfer_shader_code_, &kPosition,
                             stencil_bit, desc);
    if (FAILED(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&out)))) out.Reset();
    return bool(out);
  };
  bool created;
  ID3D12PipelineState* const* result = nullptr;
  if (stencil_bits) {
    auto& pipelines = transfer_stencil_bit_pipelines_[key];
    created = true;
    for (uint32_t i = 0; i < 8 && created; ++i) created = create(i, pipelines[i]);
    if (created) {
      result = pipelines[0].GetAddressOf();
    } else {
      // The lookup at the top judges a set by entry 0 alone. If bit 5 had failed and entry 0 were
      // kept, the next request would hand out an incomplete set, so all eight are dropped.
      for (auto& pipeline : pipelines) pipeline.Reset();
    }
  } else {
    auto& pipeline = transfer_pipelines_[key];
    created = create(0, pipeline);
    if (created) result = pipeline.GetAddressOf();
  }
  if (created) return result;
  const bool source_is_depth = mode == TransferMode::kDepthToDepth || mode == TransferMode::kDepthToColor ||
                               mode == TransferMode::kDepthToStencilBit ||
                               mode == TransferMode::kDepthAndHostDepthToDepth;
  const bool dest_is_color = info.output == TransferOutput::kColor;
  const char* source_name = FormatName(source_is_depth, key.source_format());
  const char* dest_name = FormatName(!dest_is_color, key.dest_format());
  // Relies on the order of the enumeration: kinds up to kStencilToStencilBit are reported without
  // a host depth source, later ones with it.
  if (uint32_t(kind) <= uint32_t(TransferRootSignatureKind::kStencilToStencilBit)) {
    ZIV_ERROR(GpuLog(),
              "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline for {}-sample {} "
              "-> {}-sample {} for mode {}",
              1u << key.source_msaa_samples(), source_name, 1u << key.dest_msaa_samples(), dest_name, uint32_t(mode));
  } else {
    ZIV_ERROR(GpuLog(),
              "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline for {}-sample {} "
              "+ {}-sample host depth{} -> {}-sample {} for mode {}",
              1u << key.source_msaa_samples(), source_name, 1u << key.host_depth_source_msaa_samples(),
              key.host_depth_source_is_copy() ? " copy" : "", 1u << key.dest_msaa_samples(), dest_name, uint32_t(mode));
  }
  return nullptr;
}

// Caches failures like the transfer pipelines do: the map entry is made before the pipeline, so a
// failed creation leaves a null entry that later calls return without another attempt or message.
ID3D12PipelineState* D3D12RenderTargetCache::GetOrCreateDumpPipeline(DumpPipelineKey key) {
  auto it = dump_pipelines_.find(key.key);
  if (it != dump_pipelines_.end()) return it->second.Get();
  DumpShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.msaa_2x_supported = msaa_2x_supported_;
  GenerateDumpShader(key, options, transfer_shader_code_);
  Microsoft::WRL::ComPtr<ID3D12PipelineState>& pipeline = dump_pipelines_[key.key];
  ID3D12RootSignature* root_signature = dump_root_signature(key.is_depth());
  if (root_signature) {
    pipeline.Attach(ui::d3d12::util::CreateComputePipeline(command_processor_.GetD3D12Provider().GetDevice(),
                                                           transfer_shader_code_.data(),
                                                           transfer_shader_code_.size() * 4, root_signature));
  }
  const char* format_name = FormatName(key.is_depth(), key.resource_format());
  if (!pipeline) {
    ZIV_ERROR(GpuLog(),
              "D3D12RenderTargetCache: Failed to create a render target dumping pipeline for {}-sample render "
              "targets with format {}",
              1u << key.msaa_samples(), format_name);
    return nullptr;
  }
  std::string name = fmt::format("RT Dump {} {}xMSAA", format_name, 1u << key.msaa_samples());
  std::wstring wide_name(name.begin(), name.end());
  pipeline->SetName(wide_name.c_str());
  return pipeline.Get();
}

// Runs after a failed step in Initialize and again in the destructor, so each release has to cope
// with members that are empty or already released. The null views are released before the pools
// that they came from. Submissions that use these objects must have completed by now.
void D3D12RenderTargetCache::Shutdown() {
  // Render targets hold descriptors of the pools; they go first.
  ReleaseAllRenderTargets(true);
  upload_buffer_pool_.reset();
  transfer_pipelines_.clear();
  transfer_stencil_bit_pipelines_.clear();
  for (auto& pipelines : float32_clear_pipelines_) {
    for (auto& pipeline : pipelines) pipeline.Reset();
  }
  float32_clear_root_signature_.Reset();
  for (auto& pipeline : host_depth_store_pipelines_) pipeline.Reset();
  host_depth_store_root_signature_.Reset();
  dump_pipelines_.clear();
  color_dump_root_signature_.Reset();
  depth_dump_root_signature_.Reset();
  for (auto& root_signature : transfer_root_signatures_) root_signature.Reset();
  for (auto& pipeline : resolve_clear_pipelines_) pipeline.Reset();
  resolve_clear_root_signature_.Reset();
  for (auto& pipeline : resolve_copy_pipelines_) pipeline.Reset();
  resolve_copy_root_signature_.Reset();
  null_rtv_2d_.Release();
  null_rtv_2d_ms_.Release();
  rtv_pool_.reset();
  dsv_pool_.reset();
  view_pool_.reset();
  edram_view_heap_.Reset();
  edram_buffer_.Reset();
}

void D3D12RenderTargetCache::OnSubmissionCompleted() {
  if (upload_buffer_pool_) upload_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
}

// Prepares EDRAM for a draw. The base class first works out which targets are needed and which
// tiles change hands, and this override carries that out on the chosen path. If the base class
// refuses, nothing is recorded here and the result is false.
bool D3D12RenderTargetCache::Update(bool is_rasterization_done, uint32_t normalized_depth_control,
                                    uint32_t normalized_color_mask, const EstimatedVertexShader& vertex_shader) {
  if (!RenderTargetCache::Update(is_rasterization_done, normalized_depth_control, normalized_color_mask,
                                 vertex_shader)) {
    return false;
  }
  switch (path_) {
    case Path::kHostRenderTargets: {
      RenderTarget* const* targets = last_bound_render_targets();
      // Transfers draw into and read from these same textures, so the states needed by the guest's
      // draw are set only afterwards. Slot 0 is depth and the others are colour.
      PerformTransfersAndClears(kRenderTargetSlotCount, targets, last_update_transfer_lists());
      for (uint32_t i = 0; i < kRenderTargetSlotCount; ++i) {
        auto* target = static_cast<D3D12RenderTarget*>(targets[i]);
        if (!target) continue;
        D3D12_RESOURCE_STATES state = i ? D3D12_RESOURCE_STATE_RENDER_TARGET : D3D12_RESOURCE_STATE_DEPTH_WRITE;
        command_processor_.PushTransitionBarrier(target->resource(), target->state(), state);
        target->set_state(state);
      }
      // The flag tells that the current command list already has the remembered targets bound,
      // which saves a repeated bind. The barriers above are still needed in that case, as a
      // transfer may have changed the states.
      if (bound_valid_ && std::equal(targets, targets + kRenderTargetSlotCount, bound_render_targets_)) return true;
      std::copy(targets, targets + kRenderTargetSlotCount, bound_render_targets_);
      D3D12_CPU_DESCRIPTOR_HANDLE rtvs[D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT];
      uint32_t rtv_count = 0;
      for (uint32_t i = 0; i < kRenderTargetSlotCount - 1; ++i) {
        auto* target = static_cast<D3D12RenderTarget*>(targets[1 + i]);
        if (!target) continue;
        // Slots before a bound one need a view of the same sample count kind.
        while (rtv_count < i) rtvs[rtv_count++] = null_rtv(target->key().msaa_samples() != 0);
        // With a target only in colour slot 2, the loop above puts null views into entries 0 and 1
        // and this one lands in entry 2, for a count of 3. Empty slots after the last target are
        // not passed on.
        rtvs[rtv_count++] = target->views().draw;
      }
      auto* depth = static_cast<D3D12RenderTarget*>(targets[0]);
      command_processor_.GetDeferredCommandList().D3DOMSetRenderTargets(rtv_count, rtvs, FALSE,
                                                                        depth ? &depth->views().draw : nullptr);
      bound_valid_ = true;
      return true;
    }
    case Path::kPixelShaderInterlock:
      // Interlocked draws order their own overlapping accesses, so status 1 asks for no barrier
      // between them, while status 2 marks writes that a draw has to wait for. A transition
      // already orders the accesses, so the UAV barrier is pushed only if there was none.
      if (!TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS) && edram_modification_status_ == 2) {
        command_processor_.PushUavBarrier(edram_buffer_.Get());
        edram_modification_status_ = 0;
        ResetTileOwnership();
      }
      // The coming draw may write to the buffer, so from here on the status is at least 1.
      edram_modification_status_ = std::max(edram_modification_status_, 1);
      return true;
  }
  return false;
}

// A new command list starts with no render targets bound, so the next Update has to bind them even
// if they are the same. A pending modification status is dropped here without a barrier, and tile
// ownership starts over.
void D3D12RenderTargetCache::BeginSubmission() {
  bound_valid_ = false;
  if (edram_modification_status_) {
    edram_modification_status_ = 0;
    ResetTileOwnership();
  }
}

// Tells whether a barrier was pushed, which Update uses to see if it still needs a UAV barrier.
// The state is tracked in recording order, not execution order, so a transition of this buffer
// made elsewhere would leave the tracked state wrong.
bool D3D12RenderTargetCache::TransitionEdramBuffer(D3D12_RESOURCE_STATES new_state) {
  bool pushed = command_processor_.PushTransitionBarrier(edram_buffer_.Get(), edram_buffer_state_, new_state);
  if (pushed) edram_modification_status_ = 0;
  edram_buffer_state_ = new_state;
  return pushed;
}

// Makes earlier unordered writes visible to later work once the status has reached minimum_status:
// with 2, writes of status 1 stay pending; with 1, both kinds are committed. Outside the unordered
// access state no UAV barrier is needed, because the transition out of that state has ordered the
// writes.
void D3D12RenderTargetCache::CommitEdramBufferUavWrites(int minimum_status) {
  if (edram_modification_status_ < minimum_status) return;
  if (edram_buffer_state_ == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
    command_processor_.PushUavBarrier(edram_buffer_.Get());
  }
  edram_modification_status_ = 0;
  ResetTileOwnership();
}

// Ignored outside the unordered access state, in which shaders cannot write to the buffer. Taking
// the maximum keeps a pending status of 2 from being hidden by a later 1.
void D3D12RenderTargetCache::MarkEdramBufferModified(int status) {
  if (edram_buffer_state_ != D3D12_RESOURCE_STATE_UNORDERED_ACCESS) return;
  edram_modification_status_ = std::max(edram_modification_status_, status);
}

// The index must be below kEdramViewCount; nothing here checks it.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12RenderTargetCache::GetEdramView(uint32_t index) const {
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  edram_view_heap_->GetCPUDescriptorHandleForHeapStart(&handle);
  return command_processor_.GetD3D12Provider().OffsetViewDescriptor(handle, index);
}

// The copy takes effect at once on the CPU, not when a command list runs, so the target descriptor
// must not be in use by work that is still pending.
void D3D12RenderTargetCache::CopyEdramView(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t index) const {
  command_processor_.GetD3D12Provider().GetDevice()->CopyDescriptorsSimple(1, handle, GetEdramView(index),
                                                                           D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

void D3D12RenderTargetCache::WriteEdramRawSrvDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  CopyEdramView(handle, kEdramViewRawSrv);
}
void D3D12RenderTargetCache::WriteEdramRawUavDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  CopyEdramView(handle, kEdramViewRawUav);
}
// The size is the log2 of bytes: 2, 3 and 4 stand for 4, 8 and 16 bytes and pick the R32, R32G32
// and R32G32B32A32 views. The addition works only while those three indices stay consecutive. For
// other sizes the descriptor is left unwritten.
void D3D12RenderTargetCache::WriteEdramTypedSrvDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                          uint32_t element_size_log2) const {
  if (element_size_log2 < 2 || element_size_log2 > 4) return;
  CopyEdramView(handle, kEdramViewR32UintSrv + element_size_log2 - 2);
}
// Follows the same rule as the SRV variant, so the three typed UAV indices must stay consecutive
// too.
void D3D12RenderTargetCache::WriteEdramTypedUavDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                          uint32_t element_size_log2) const {
  if (element_size_log2 < 2 || element_size_log2 > 4) return;
  CopyEdramView(handle, kEdramViewR32UintUav + element_size_log2 - 2);
}

// Checks the format, plans the texture, takes descriptors and then creates the target. Only an
// unknown format is logged; a lack of descriptors or a failed creation gives null without a
// message from here.
RenderTarget* D3D12RenderTargetCache::CreateRenderTarget(RenderTargetKey key) {
  if (key.is_depth() ? key.resource_format() > 1
                     : GetColorResourceDxgiFormat(ColorRenderTargetFormat(key.resource_format()),
                                                  gamma_render_target_as_unorm16_) == DXGI_FORMAT_UNKNOWN) {
    ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Unknown {} render target format {}",
              key.is_depth() ? "depth" : "color", key.resource_format());
    return nullptr;
  }
  if (!rtv_pool_) return nullptr;
  RenderTargetTextureOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.height_limit = GetRenderTargetHeightLimit(key.pitch_tiles_at_32bpp(), key.msaa_samples() != 0);
  options.gamma_as_unorm16 = gamma_render_target_as_unorm16_;
  options.msaa_2x_supported = msaa_2x_supported_;
  RenderTargetTexturePlan plan = GetRenderTargetTexturePlan(key, options);
  std::vector<ui::d3d12::D3D12CpuDescriptorPool::Descriptor> descriptors;
  // The handle is read after the descriptor has moved into the vector, which holds it until the
  // target adopts it.
  auto take = [&](ui::d3d12::D3D12CpuDescriptorPool& pool, D3D12_CPU_DESCRIPTOR_HANDLE& handle) {
    descriptors.push_back(pool.AllocateDescriptor());
    handle = descriptors.back().handle();
    return bool(descriptors.back());
  };
  D3D12RenderTarget::Views views;
  // A depth target takes a depth view and separate depth and stencil read views. A colour target
  // takes a draw view and a read view, plus a transfer view if the plan has one. The chain stops
  // at the first pool that cannot supply a descriptor.
  bool allocated = take(key.is_depth() ? *dsv_pool_ : *rtv_pool_, views.draw) && take(*view_pool_, views.srv);
  if (allocated && key.is_depth()) allocated = take(*view_pool_, views.stencil_srv);
  if (allocated && plan.transfer_format != DXGI_FORMAT_UNKNOWN) allocated = take(*rtv_pool_, views.transfer);
  if (!allocated) return nullptr;
  D3D12RenderTarget* render_target =
      D3D12RenderTarget::Create(command_processor_.GetD3D12Provider().GetDevice(), key, plan, views);
  // The descriptors pass to the target only once it exists; if creation failed, the local vector
  // drops them on return.
  if (render_target) render_target->AdoptDescriptors(std::move(descriptors));
  return render_target;
}

}  // namespace ziv::graphics::d3d12
