// The Direct3D 12 side of the render-target cache: host formats of guest render targets, how a render target's
// texture and views are made, and the settings of the Direct3D 12 cache. The EDRAM model itself is in
// graphics/pipeline/render_target/cache.h.
#pragma once

#include <cstdint>
#include <string>

#include "cvar/flag_definition.h"
#include "d3d12/prelude.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/render_target/cache.h"

ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output_d3d12_intel);
ZIV_DECLARE_FLAG_STRING(render_target_path_d3d12);
ZIV_DECLARE_FLAG_BOOL(native_stencil_value_output);

namespace ziv::graphics::d3d12 {

// Colour: the texture's format, the RTV format pipelines declare, and the exact-bits view of transfers (integer
// when is_integer_out says so). Formats without a host form give DXGI_FORMAT_UNKNOWN.
DXGI_FORMAT GetColorResourceDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16);
DXGI_FORMAT GetColorDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16);
DXGI_FORMAT GetColorOwnershipTransferDxgiFormat(ColorRenderTargetFormat format, bool gamma_as_unorm16,
                                                bool* is_integer_out = nullptr);
DXGI_FORMAT GetDepthResourceDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetDepthDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetDepthSrvDxgiFormat(DepthRenderTargetFormat format);
DXGI_FORMAT GetStencilSrvDxgiFormat(DepthRenderTargetFormat format);

// What a render target's texture is made of. valid is false for a format without a host form.
struct RenderTargetTexturePlan {
  bool valid = false;
  D3D12_RESOURCE_DESC desc = {};
  D3D12_CLEAR_VALUE clear_value = {};
  D3D12_RESOURCE_STATES initial_state = D3D12_RESOURCE_STATE_COMMON;
  // The draw view (RTV or DSV), the transfer RTV (UNKNOWN when the draw view already copies bits exactly), the
  // colour or depth SRV and the stencil SRV (depth only).
  DXGI_FORMAT draw_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT transfer_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT srv_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT stencil_srv_format = DXGI_FORMAT_UNKNOWN;
  std::string name;
};

struct RenderTargetTextureOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  // Guest rows (RenderTargetCache::GetRenderTargetHeightLimit of the key).
  uint32_t height_limit = 0;
  bool gamma_as_unorm16 = false;
  // Without real 2x targets a 2-sample target is a 4-sample one of which samples 0 and 3 are used.
  bool msaa_2x_supported = false;
};

RenderTargetTexturePlan GetRenderTargetTexturePlan(RenderTargetKey key, const RenderTargetTextureOptions& options);

// Host kD24FS8 depth buffers hold half the guest's 20e4 value: 20e4 reaches almost 2, the host depth range ends
// at 1. Clears, ownership transfers and dumps all convert through these two, so a cleared value resolves to the
// guest code it was cleared with.
float GuestFloat24ToHostDepth(uint32_t f24);
uint32_t HostDepthToGuestFloat24(float host_depth, bool round);

// Root constant and dispatch of one rectangle (guest pixels, multiples of 8) of a host depth store.
struct HostDepthStoreRectangle {
  uint32_t constant = 0;
  uint32_t group_count_x = 0;
  uint32_t group_count_y = 0;
};
HostDepthStoreRectangle GetHostDepthStoreRectangle(const EdramRectangle& rectangle, uint32_t msaa_samples,
                                                   uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y);
// The host depth store's per-render-target constant.
uint32_t GetHostDepthStoreRenderTargetConstant(uint32_t pitch_tiles_at_32bpp, uint32_t draw_resolution_scale_x,
                                               uint32_t draw_resolution_scale_y, bool msaa_2x_supported);

// A resolve's clear of a depth target: the host depth and stencil of the guest's 64-bit clear value.
struct DepthStencilClearValue {
  float depth = 0.0f;
  uint8_t stencil = 0;
};
DepthStencilClearValue GetResolveClearDepthStencil(DepthRenderTargetFormat format, uint64_t clear_value);
// A resolve's clear of a colour target, as the values ClearRenderTargetView takes on the target's transfer view
// (integer formats take each float back to the same integer).
void GetResolveClearColor(ColorRenderTargetFormat format, uint64_t clear_value, float rgba_out[4]);
// k_32_FLOAT and k_32_32_FLOAT clear values with a word that an integer view cannot take through a float exactly
// must be cleared by drawing.
bool ResolveClearNeedsDraw(ColorRenderTargetFormat format, uint64_t clear_value);

// Six vertices (two triangles, x and y in clip space) per rectangle of a transfer draw, into out (12 floats per
// rectangle). Rectangles are in guest pixels; the host ones are scaled.
void GetTransferRectangleVertices(const EdramRectangle* rectangles, uint32_t count, uint32_t draw_resolution_scale_x,
                                  uint32_t draw_resolution_scale_y, float* out);

// Thread groups of a dump of width_tiles x rows tiles (tiles of the dumped surface: doubled for 64bpp colour)
// with 40 x 16 groups, one thread per EDRAM element: 80 x 16 elements a 32bpp tile, 40 x 16 a 64bpp one, each
// scaled.
void GetDumpDispatchGroups(uint32_t width_tiles, uint32_t rows, bool is_64bpp, uint32_t draw_resolution_scale_x,
                           uint32_t draw_resolution_scale_y, uint32_t& group_count_x_out, uint32_t& group_count_y_out);

// A host render target: the texture, its views (in the caller's descriptor heaps) and its current state.
class D3D12RenderTarget : public RenderTarget {
 public:
  struct Views {
    D3D12_CPU_DESCRIPTOR_HANDLE draw = {};      // RTV or DSV
    D3D12_CPU_DESCRIPTOR_HANDLE transfer = {};  // RTV in the transfer format; 0 when none is needed
    D3D12_CPU_DESCRIPTOR_HANDLE srv = {};
    D3D12_CPU_DESCRIPTOR_HANDLE stencil_srv = {};  // depth only
  };

  // Makes the texture and writes its views into the given handles (the transfer RTV and stencil SRV only when
  // the plan needs them). Null when the texture cannot be created.
  static D3D12RenderTarget* Create(ID3D12Device* device, RenderTargetKey key, const RenderTargetTexturePlan& plan,
                                   const Views& views);
  ~D3D12RenderTarget() override;

  ID3D12Resource* resource() const { return resource_; }
  const Views& views() const { return views_; }
  bool has_transfer_view() const { return views_.transfer.ptr != 0; }
  D3D12_RESOURCE_STATES state() const { return state_; }
  void set_state(D3D12_RESOURCE_STATES state) { state_ = state; }

  // Scratch of one transfer, dump or host depth store batch; kUnassigned outside it.
  static constexpr uint32_t kUnassigned = UINT32_MAX;
  uint32_t temporary_srv_index = kUnassigned;
  uint32_t temporary_stencil_srv_index = kUnassigned;
  uint32_t temporary_sort_index = kUnassigned;

 private:
  D3D12RenderTarget(RenderTargetKey key, ID3D12Resource* resource, const Views& views, D3D12_RESOURCE_STATES state)
      : RenderTarget(key), resource_(resource), views_(views), state_(state) {}

  ID3D12Resource* resource_;
  Views views_;
  D3D12_RESOURCE_STATES state_;
};

}  // namespace ziv::graphics::d3d12
