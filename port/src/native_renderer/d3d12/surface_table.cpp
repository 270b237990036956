/*
 * Keeps the textures that stand in for guest render surfaces and for the destinations of guest
 * resolves, both in one map by 64-bit key. A caller decodes a layout, lets PlaceSurface adjust it
 * and choose samples and scale, then asks for the colour or depth surface, which is created and
 * cleared on first use. Resolve records go through a second map from guest base address to the key
 * of the latest record. Create and Erase pair the texture with its view slots, and Transition
 * keeps the recorded state in step with the barriers. The pure helpers work out formats, scales,
 * clear rectangles and copy regions without touching the device.
 */
#include "native_renderer/d3d12/surface_table.h"

#include <algorithm>
#include <cmath>

#include <bit>

#include <fmt/format.h>

#include "base/logging.h"
#include "native_renderer/d3d12/resolves.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {

// Resolve records sit apart from the target keys: bit 63 above their identity.
constexpr uint64_t kDestinationKeyBit = 1ull << 63;


// Rounds to the nearest pixel with halves going away from zero: 101 at 1.5 is 151.5 and gives 152,
// and -1 at 1.5 gives -2.
int32_t Scaled(int32_t value, float scale) {
  const double scaled = std::lround(double(value) * double(scale));
  return int32_t(std::clamp(scaled, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

// Keeps six fields of the full decode. They are filled by position, so this order must match the
// members of GuestSurfaceLayout.
GuestSurfaceLayout DecodeSurfaceLayout(uint32_t surface_info, uint32_t colour_info, uint32_t extent, bool is_depth) {
  const graphics::guest::SurfaceLayout full =
      graphics::guest::ComputeSurfaceLayout(surface_info, colour_info, extent, is_depth);
  return {full.width, full.height, full.edram_base, full.format, full.msaa, full.tile_count};
}

// Squeezes the sample count into the two bits that SurfaceKey leaves for it: 1, 2, 4 and 8 become
// 0, 1, 2 and 3.
uint32_t SampleClass(uint32_t samples) { return samples >= 8 ? 3 : samples >= 4 ? 2 : samples >= 2 ? 1 : 0; }

// Low half: height in bits 0 to 15, width from bit 16, dlss_mode from bit 29. High half: format,
// sample class at bit 12, edram_base from bit 16. The fields stay apart while width is below 8192
// and format below 4096, and an edram_base below 0x8000 leaves bit 63 clear for resolve records.
// For example 1280x720, format 0, 4 samples, base 0 and mode 0 give 0x00002000050002D0.
uint64_t SurfaceKey(uint32_t width, uint32_t height, uint32_t format, uint32_t samples, uint32_t edram_base,
                    uint32_t dlss_mode) {
  const uint32_t low = (height & 0xFFFF) | uint32_t(width << 16) | (dlss_mode << 29);
  const uint32_t high = format | (SampleClass(samples) << 12) | (edram_base << 16);
  return (uint64_t(high) << 32) | low;
}

// Uses mode 0, so it cannot find a surface that was placed with a non-zero dlss_mode. The layout
// must already hold the changes PlaceSurface makes, or the key differs from the one used at
// creation.
uint64_t ColourSurfaceKey(const GuestSurfaceLayout& layout, uint32_t samples) {
  return SurfaceKey(layout.width, layout.height, layout.format, samples, layout.edram_base, 0);
}

// A guest value of 1 means 2 samples and 2 means 4; other values give a single sample. The
// override replaces the count only where the guest asked for multisampling, so single-sampled
// surfaces stay so.
uint32_t SurfaceSampleCount(bool msaa_enabled, uint32_t guest_msaa, uint32_t msaa_override) {
  if (!msaa_enabled || (guest_msaa != 1 && guest_msaa != 2)) return 1;
  return msaa_override != 0 ? msaa_override : (guest_msaa == 1 ? 2 : 4);
}

// The size must be exactly 1280x720. The accepted colour formats 3, 7 and 12 are ones that
// ColourSurfaceFormat stores as 16-bit float.
bool DlssScalesSurface(bool no_dlss_scale, uint32_t width, uint32_t height, bool is_depth, uint32_t format) {
  return !no_dlss_scale && width == 1280 && height == 720 &&
         (is_depth || format == 3 || format == 7 || format == 12);
}

// The order of the cases matters. Surfaces under 16 in either direction stay at 1, so tiny targets
// keep their exact texels. Large square depth or format 4 surfaces take the shadow multiplier
// alone: 1024x1024 at 0.5 becomes 512x512, whatever the render scale. With a multiplier of exactly
// 1 they fall through and scale like the rest.
SurfaceScale ComputeSurfaceScale(const SurfaceScaleInput& in) {
  SurfaceScale out;
  if (in.width < 16 || in.height < 16) {
    out.scale = 1.0f;
  } else if (in.width >= 512 && in.width == in.height && (in.is_depth || in.format == 4) &&
             in.shadow_multiplier != 1.0f) {
    out.scale = in.shadow_multiplier;
    out.shadow_scaled = true;
  } else {
    out.scale = in.dlss_factor * in.render_scale;
    // Both sides must be at most 512. With a render scale of 2, a DLSS factor of 1 and a
    // multiplier of 0.5, a 320x180 surface ends at scale 1.
    if (in.width <= 512 && in.height <= 512) out.scale *= in.post_process_multiplier;
  }
  // Rounded to the nearest pixel and kept at 1 or more, because a texture cannot have a zero side.
  out.host_width = uint32_t(std::max<long>(1, std::lround(double(out.scale) * in.width)));
  out.host_height = uint32_t(std::max<long>(1, std::lround(double(out.scale) * in.height)));
  return out;
}

// Changes the caller's layout as well as returning the placement. The size and format must be
// final before the DLSS test, the scale and the later surface key are worked out, since all of
// them read these fields.
SurfacePlacement PlaceSurface(GuestSurfaceLayout& layout, bool is_depth, const SurfaceRequest& request) {
  // Grows the surface to cover all tiles of a tiled frame, so that the tiles share one texture and
  // not one of a single tile's height. It never shrinks the decoded size.
  if (request.tiling_active) {
    layout.width = std::max(layout.width, request.tiling.width);
    layout.height = std::max(layout.height, request.tiling.height);
  }
  layout.width = std::max(layout.width, request.min_width);
  layout.height = std::max(layout.height, request.min_height);
  // 2_10_10_10_FLOAT shares the surface of its 16-bit form.
  if (!is_depth && request.merge_7e3 && layout.format == 3) layout.format = 12;
  SurfacePlacement placement;
  placement.samples = SurfaceSampleCount(request.msaa, layout.msaa, request.msaa_override);
  SurfaceScaleInput in;
  in.width = layout.width;
  in.height = layout.height;
  in.is_depth = is_depth;
  in.format = layout.format;
  in.shadow_multiplier = request.shadow_multiplier;
  in.render_scale = request.render_scale;
  in.post_process_multiplier = request.post_process_multiplier;
  // Mode and factor are set together: the mode goes into the surface key, which keeps a
  // DLSS-scaled surface apart from an unscaled one of the same guest layout.
  if (DlssScalesSurface(request.no_dlss_scale, layout.width, layout.height, is_depth, layout.format)) {
    in.dlss_factor = request.dlss_factor;
    placement.dlss_mode = request.dlss_mode;
  }
  const SurfaceScale scale = ComputeSurfaceScale(in);
  placement.scale = scale.scale;
  placement.shadow_scaled = scale.shadow_scaled;
  return placement;
}

HostSurfaceFormats SurfaceFormats(bool is_depth, uint32_t guest_format, bool fixed16_snorm) {
  if (is_depth) {
    // The typeless resource lets one texture have both a depth-stencil view and a shader view that
    // reads its depth. The guest format plays no part for depth.
    return {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_R24_UNORM_X8_TYPELESS};
  }
  const DXGI_FORMAT format = ColourSurfaceFormat(guest_format, fixed16_snorm);
  return {format, format, format};
}

DXGI_FORMAT ColourSurfaceFormat(uint32_t guest_format, bool fixed16_snorm) {
  // Formats 3 and 12 give the same host format, which is what allows PlaceSurface to merge them.
  // The fixed16_snorm choice affects format 5 alone, and unlisted values fall back to 8-bit RGBA.
  switch (guest_format) {
    case 2:
    case 10:
      return DXGI_FORMAT_R10G10B10A2_UNORM;
    case 3:
    case 7:
    case 12:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case 4:
      return DXGI_FORMAT_R16G16_SNORM;
    case 5:
      return fixed16_snorm ? DXGI_FORMAT_R16G16B16A16_SNORM : DXGI_FORMAT_R16G16B16A16_FLOAT;
    case 6:
      return DXGI_FORMAT_R16G16_FLOAT;
    case 14:
      return DXGI_FORMAT_R32_FLOAT;
    case 15:
      return DXGI_FORMAT_R32G32_FLOAT;
    default:
      return DXGI_FORMAT_R8G8B8A8_UNORM;
  }
}

// Takes the furthest right and bottom edges and ignores the origins: tiles (0,0,1280,256) and
// (0,256,1280,512) give 1280x512.
TilingExtent ComputeTilingExtent(std::span<const ClearRect> rects) {
  TilingExtent extent;
  for (const ClearRect& r : rects) {
    extent.width = std::max(extent.width, uint32_t(r.right));
    extent.height = std::max(extent.height, uint32_t(r.bottom));
  }
  return extent;
}

// Scales edges and not widths, so two rectangles that share a guest edge still share it
// afterwards, with no gap or overlap between them.
std::vector<ClearRect> ScaleClearRects(std::span<const ClearRect> rects, float scale) {
  std::vector<ClearRect> out;
  out.reserve(rects.size());
  for (const ClearRect& r : rects) {
    out.push_back({Scaled(r.left, scale), Scaled(r.top, scale), Scaled(r.right, scale), Scaled(r.bottom, scale)});
  }
  return out;
}

// A rectangle left without area is dropped: (-10,0,100,50) on an 80x40 surface becomes
// (0,0,80,40), and one wholly outside disappears. The result can therefore be empty for non-empty
// input. ClearColour and ClearDepth take an empty span as the whole surface, so a caller must not
// pass such a result on as it is.
std::vector<D3D12_RECT> ClipClearRects(std::span<const ClearRect> rects, uint32_t width, uint32_t height) {
  // The device clears only inside the surface; a guest rectangle reaching outside it is cut to it.
  std::vector<D3D12_RECT> out;
  // Signed 64-bit, so that an unsigned size and a negative guest edge compare correctly.
  const int64_t w = width, h = height;
  for (const ClearRect& r : rects) {
    const int64_t left = std::clamp<int64_t>(r.left, 0, w), right = std::clamp<int64_t>(r.right, 0, w);
    const int64_t top = std::clamp<int64_t>(r.top, 0, h), bottom = std::clamp<int64_t>(r.bottom, 0, h);
    if (right > left && bottom > top) out.push_back({LONG(left), LONG(top), LONG(right), LONG(bottom)});
  }
  return out;
}

// Source pixels x0..x1 and y0..y1 go to dx, dy in the destination. Without a rectangle the copy
// covers the area common to both textures. The caller must check copy first: for an empty plan the
// other fields do not describe a usable box.
ResolveCopy PlanResolveCopy(const ResolveArea& area, uint32_t surface_width, uint32_t surface_height,
                            uint32_t dest_width, uint32_t dest_height) {
  ResolveCopy c;
  if (area.has_rect) {
    c.x0 = area.x0;
    c.y0 = area.y0;
    c.x1 = std::min(area.x1, surface_width);
    c.y1 = std::min(area.y1, surface_height);
  } else {
    c.x1 = std::min(surface_width, dest_width);
    c.y1 = std::min(surface_height, dest_height);
  }
  // Without an explicit point, the pixels land at the same coordinates they came from.
  c.dx = area.has_point ? area.px : c.x0;
  c.dy = area.has_point ? area.py : c.y0;
  // A later tile resolved to point (0,0) goes back to its own place if the destination can hold
  // the whole surface. Rows 256 to 512 of a 1280x720 surface then land at row 256 of a 1280x720
  // destination, but at row 0 of a 1280x256 one.
  if (area.tile_in_place && area.has_point && area.px == 0 && area.py == 0 && (c.x0 != 0 || c.y0 != 0)) {
    const bool fits = dest_width >= surface_width && dest_height >= surface_height;
    c.dx = fits ? c.x0 : 0;
    c.dy = fits ? c.y0 : 0;
  }
  // Clipped so that the copy ends inside the destination (64-bit: guest values may be near the top of the range).
  auto clip = [](uint32_t lo, uint32_t hi, uint32_t d, uint32_t size) -> uint32_t {
    // The test is hi - lo <= size - d, rearranged to avoid unsigned subtraction below zero. With
    // lo 0, hi 1280, d 640 and size 1024 it fails, and the end becomes 384, since 640 + 384 =
    // 1024. A start beyond the destination gives lo, an empty range.
    if (uint64_t(hi) + d <= uint64_t(size) + lo) return hi;
    if (d > size) return lo;
    return uint32_t(std::min<uint64_t>(uint64_t(lo) + size - d, UINT32_MAX));
  };
  c.x1 = clip(c.x0, c.x1, c.dx, dest_width);
  c.y1 = clip(c.y0, c.y1, c.dy, dest_height);
  c.copy = c.x1 > c.x0 && c.y1 > c.y0;
  return c;
}

uint32_t DescriptorSlotList::Acquire() {
  if (free_.empty()) {
    // Adds one heap's worth of slots, pushed highest first so that back() is the lowest. With a
    // heap size of 64 the first call pushes 63 down to 0 and hands out 0.
    for (uint32_t slot = capacity_ + heap_size_; slot-- > capacity_;) free_.push_back(slot);
    capacity_ += heap_size_;
  }
  const uint32_t slot = free_.back();
  free_.pop_back();
  return slot;
}

void DescriptorSlotList::Release(uint32_t slot) {
  // Ignores numbers that were never handed out, which includes kNone as long as it lies above the
  // capacity. A slot must be released once per Acquire, because duplicates are not looked for.
  if (slot >= capacity_) return;
  // Kept sorted highest first, so that the lowest free slot is always the next one taken.
  free_.insert(std::lower_bound(free_.begin(), free_.end(), slot, std::greater<uint32_t>()), slot);
}

bool SurfaceTable::TakeView(Surface& surface) {
  return TakeView(surface.resource.Get(), surface.view_format, surface.is_depth(), surface.samples, surface.volume,
                  surface.view, surface.view_slot);
}

namespace {

// A colour target view: of the whole 2D texture, or of one depth slice of a volume.
D3D12_RENDER_TARGET_VIEW_DESC ColourTargetView(DXGI_FORMAT format, uint32_t samples, bool volume, uint32_t slice) {
  D3D12_RENDER_TARGET_VIEW_DESC view = {};
  view.Format = format;
  if (volume) {
    view.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE3D;
    // One slice per view; drawing to another slice needs the view written again through
    // ViewVolumeSlice.
    view.Texture3D.FirstWSlice = slice;
    view.Texture3D.WSize = 1;
  } else {
    view.ViewDimension = samples > 1 ? D3D12_RTV_DIMENSION_TEXTURE2DMS : D3D12_RTV_DIMENSION_TEXTURE2D;
  }
  return view;
}

}  // namespace

// Rewrites the record's existing descriptors in place, so they must have been taken already.
// Commands recorded earlier keep the slice they were recorded with, since render target
// descriptors are read at recording time. The colour companion is moved to the same slice so that
// the two stay matched.
void SurfaceTable::ViewVolumeSlice(Surface& record, uint32_t slice) {
  if (!record.volume) return;
  const D3D12_RENDER_TARGET_VIEW_DESC view = ColourTargetView(record.view_format, 1, true, slice);
  device_->CreateRenderTargetView(record.resource.Get(), &view, record.view);
  if (record.depth_colour) {
    const D3D12_RENDER_TARGET_VIEW_DESC colour = ColourTargetView(DXGI_FORMAT_R8G8B8A8_UNORM, 1, true, slice);
    device_->CreateRenderTargetView(record.depth_colour.Get(), &colour, record.depth_colour_view);
  }
}

// The slot number gives the heap and the place in it: with 64 slots to a heap, slot 70 is entry 6
// of heap 1. The outputs are written only once the heap exists, so after a failure slot_out keeps
// its old value and the caller has nothing to release.
bool SurfaceTable::TakeView(ID3D12Resource* resource, DXGI_FORMAT format, bool depth, uint32_t samples, bool volume,
                            D3D12_CPU_DESCRIPTOR_HANDLE& out, uint32_t& slot_out) {
  DescriptorSlotList& slots = depth ? dsv_slots_ : rtv_slots_;
  auto& heaps = depth ? dsv_heaps_ : rtv_heaps_;
  const uint32_t slot = slots.Acquire();
  const uint32_t heap = slot / slots.heap_size();
  while (heaps.size() <= heap) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = depth ? D3D12_DESCRIPTOR_HEAP_TYPE_DSV : D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    desc.NumDescriptors = slots.heap_size();
    Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> made;
    if (FAILED(device_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&made)))) {
      // Giving the slot back lets the next call take the same number and try the heap again.
      slots.Release(slot);
      return false;
    }
    heaps.push_back(std::move(made));
  }
  slot_out = slot;
  heaps[heap]->GetCPUDescriptorHandleForHeapStart(&out);
  out.ptr += uint64_t(slot % slots.heap_size()) *
             device_->GetDescriptorHandleIncrementSize(depth ? D3D12_DESCRIPTOR_HEAP_TYPE_DSV
                                                             : D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  if (depth) {
    D3D12_DEPTH_STENCIL_VIEW_DESC view = {};
    // For depth this has to be a depth format, as the resource itself is typeless.
    view.Format = format;
    view.ViewDimension = samples > 1 ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
    device_->CreateDepthStencilView(resource, &view, out);
  } else {
    const D3D12_RENDER_TARGET_VIEW_DESC view = ColourTargetView(format, samples, volume, 0);
    device_->CreateRenderTargetView(resource, &view, out);
  }
  return true;
}

// Copies the record's description, so the companion has the same size, depth and flags, including
// the permission to be a render target. Its view is made for one sample, so the record must be
// single-sampled. It is created in the render target state and tracked separately from the main
// texture.
bool SurfaceTable::CreateDepthColour(Surface& record) {
  D3D12_RESOURCE_DESC desc;
  record.resource->GetDesc(&desc);
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                              nullptr, IID_PPV_ARGS(&record.depth_colour)))) {
    return false;
  }
  record.depth_colour_state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  return TakeView(record.depth_colour.Get(), desc.Format, false, 1, record.volume, record.depth_colour_view,
                  record.depth_colour_slot);
}

Surface* SurfaceTable::Create(uint64_t key, Surface surface, D3D12_RESOURCE_STATES state,
                              const D3D12_CLEAR_VALUE* clear, D3D12_RESOURCE_FLAGS flags) {
  // Without a device nothing is made, and callers see the same null as for a failed creation.
  if (!device_) return nullptr;
  // An unset view or shader format means the same as the resource format. Depth surfaces set all
  // three, because theirs differ.
  if (surface.view_format == DXGI_FORMAT_UNKNOWN) surface.view_format = surface.format;
  if (surface.shader_format == DXGI_FORMAT_UNKNOWN) surface.shader_format = surface.format;
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  // Host pixels: the guest size at the surface's scale.
  const uint32_t width = ResolveHostSize(surface.scale, surface.width);
  const uint32_t height = ResolveHostSize(surface.scale, surface.height);
  const CD3DX12_RESOURCE_DESC desc =
      surface.volume ? CD3DX12_RESOURCE_DESC::Tex3D(surface.format, width, height, uint16_t(surface.layers), 1, flags)
                     : CD3DX12_RESOURCE_DESC::Tex2D(surface.format, width, height, 1, 1, surface.samples, 0, flags);
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, clear,
                                              IID_PPV_ARGS(&surface.resource)))) {
    ZIV_ERROR(ziv::log::core(), "native: surface creation failed {}x{} fmt {}", surface.width, surface.height,
              surface.format_code);
    return nullptr;
  }
  surface.state = state;
  surface.key = key;
  // A render target without a view could never be bound or cleared: refused like a failed creation. The record of
  // a depth resolve is drawn into, so it has views as well.
  const bool drawn = !surface.resolve_destination || surface.depth_source;
  // The main view comes first, and the colour companion is attempted only after it succeeds.
  // Shadow-scaled depth records get no companion.
  if ((drawn && !TakeView(surface)) ||
      (surface.depth_source && !surface.shadow_scaled && !CreateDepthColour(surface))) {
    // A slot still at kNone was never taken or was already returned by TakeView, so this gives
    // back just what is held.
    if (surface.view_slot != DescriptorSlotList::kNone) rtv_slots_.Release(surface.view_slot);
    if (surface.depth_colour_slot != DescriptorSlotList::kNone) rtv_slots_.Release(surface.depth_colour_slot);
    ZIV_ERROR(ziv::log::core(), "native: surface creation failed {}x{} fmt {}", surface.width, surface.height,
              surface.format_code);
    if (slots_) slots_->DeferRelease(surface.resource), slots_->DeferRelease(surface.depth_colour);
    return nullptr;
  }
  // Entered in the table only when complete, so a failed surface is never found by key. The
  // pointer refers to the table's own entry and must not be used after Erase or Drop.
  return &(surfaces_[key] = std::move(surface));
}

Surface* SurfaceTable::GetColour(ID3D12GraphicsCommandList* list, const GuestSurfaceLayout& layout,
                                 uint32_t guest_address, bool fixed16_snorm, const SurfacePlacement& placement) {
  // The scale and fixed16_snorm are not part of the key, so a surface found here keeps the scale
  // and format it was created with, whatever the arguments now say.
  const uint64_t key = SurfaceKey(layout.width, layout.height, layout.format, placement.samples, layout.edram_base,
                                  placement.dlss_mode);
  if (auto it = surfaces_.find(key); it != surfaces_.end()) return &it->second;
  Surface surface;
  surface.samples = placement.samples;
  surface.scale = placement.scale;
  surface.shadow_scaled = placement.shadow_scaled;
  surface.format = ColourSurfaceFormat(layout.format, fixed16_snorm);
  surface.width = layout.width;
  surface.height = layout.height;
  surface.edram_base = layout.edram_base;
  surface.tile_count = layout.tile_count;
  surface.format_code = layout.format;
  // The colour stays zero, the same as the clear below, which lets the driver use its fast clear
  // path.
  D3D12_CLEAR_VALUE clear = {};
  clear.Format = surface.format;
  Surface* made = Create(key, std::move(surface), D3D12_RESOURCE_STATE_RENDER_TARGET, &clear,
                         D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  if (!made) return nullptr;
  static constexpr float kZero[4] = {0, 0, 0, 0};
  // An empty span clears the whole surface, so its first use starts from zero and not from
  // undefined content.
  ClearColour(list, *made, kZero, {});
  ZIV_INFO(ziv::log::core(), "native: surface {:08X} {}x{} x{} {} fmt {} samples {}", guest_address, made->width,
           made->height, made->scale, "color", made->format_code, made->samples);
  return made;
}

Surface* SurfaceTable::GetDepth(ID3D12GraphicsCommandList* list, const GuestSurfaceLayout& layout,
                                uint32_t guest_address, const SurfacePlacement& placement) {
  // The fixed depth key format takes the place of layout.format, so depth surfaces that differ
  // only in guest depth format share one texture.
  const uint64_t key = SurfaceKey(layout.width, layout.height, kDepthSurfaceKeyFormat, placement.samples,
                                  layout.edram_base, placement.dlss_mode);
  if (auto it = surfaces_.find(key); it != surfaces_.end()) return &it->second;
  Surface surface;
  surface.samples = placement.samples;
  surface.scale = placement.scale;
  surface.shadow_scaled = placement.shadow_scaled;
  const HostSurfaceFormats formats = SurfaceFormats(true, 0, false);
  surface.format = formats.resource;
  surface.view_format = formats.view;
  surface.shader_format = formats.shader;
  surface.width = layout.width;
  surface.height = layout.height;
  surface.edram_base = layout.edram_base;
  surface.tile_count = layout.tile_count;
  surface.format_code = kDepthSurfaceFormatCode;
  D3D12_CLEAR_VALUE clear = {};
  // Must be the depth format, as Direct3D 12 refuses a typeless format in a clear value. The
  // values 1.0 and 0 match the first clear below.
  clear.Format = surface.view_format;
  clear.DepthStencil = {1.0f, 0};
  Surface* made = Create(key, std::move(surface), D3D12_RESOURCE_STATE_DEPTH_WRITE, &clear,
                         D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);
  if (!made) return nullptr;
  ClearDepth(list, *made, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 1.0f, 0, {});
  ZIV_INFO(ziv::log::core(), "native: surface {:08X} {}x{} x{} {} fmt {} samples {}", guest_address, made->width,
           made->height, made->scale, "depth", made->format_code, made->samples);
  return made;
}

Surface* SurfaceTable::GetResolveDestination(uint32_t base, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                             uint32_t format_code) {
  Surface shape;
  shape.width = width;
  shape.height = height;
  shape.format = format;
  shape.format_code = format_code;
  bool created = false;
  return GetResolveRecord(base, shape, false, created);
}

// Finds or makes the texture that stands for a guest resolve address. With the cache, each
// distinct full shape gets its own number, so switching between two shapes at one address keeps
// both textures. Without it, shapes that agree in base, format, width and height share a key, and
// a mismatch in scale, layers or volume replaces the texture. created tells the caller that the
// content is new.
Surface* SurfaceTable::GetResolveRecord(uint32_t base, const Surface& shape, bool identity_cache, bool& created) {
  created = false;
  uint64_t identity = 0;
  if (identity_cache) {
    const ResolveShapeKey complete{base,         uint32_t(shape.format), shape.width,       shape.height,
                                   std::bit_cast<uint32_t>(shape.scale), shape.layers, shape.volume,
                                   shape.depth_source, shape.shadow_scaled};
    // The next number is stored only if the shape is new, and the counter moves only then. Entries
    // are not removed with their records, so a shape that returns gets its old number again.
    const auto [it, added] = resolve_identities_.try_emplace(complete, next_resolve_identity_);
    if (added) ++next_resolve_identity_;
    identity = it->second;
  } else {
    identity = ResolveIdentityWithoutCache(base, uint32_t(shape.format), shape.width, shape.height);
  }
  const uint64_t key = kDestinationKeyBit | identity;
  // The latest shape asked for at an address is the one FindByDestination returns; an older record
  // stays in the table under its own key.
  destinations_[base] = key;
  if (auto it = surfaces_.find(key); it != surfaces_.end()) {
    Surface& held = it->second;
    // Compared exactly: a record of another scale is another texture.
    if (held.resource && held.width == shape.width && held.height == shape.height && held.scale == shape.scale &&
        held.layers == shape.layers && held.volume == shape.volume) {
      return &held;
    }
    // Made again in place: the GPU may still read the old texture.
    Erase(key);
  }
  Surface record = shape;
  record.resource.Reset();
  record.resolve_destination = true;
  record.guest_base = base;
  record.identity = identity;
  // No clear value, and the first state is copy destination; a depth record moves to render target
  // when it is first cleared or drawn.
  Surface* made = Create(key, std::move(record), D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                         D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  if (!made) {
    // The address was entered before creation, so it is removed again to avoid leading to a
    // missing record.
    destinations_.erase(base);
    return nullptr;
  }
  created = true;
  return made;
}

void SurfaceTable::DropResolveRecord(Surface& record) {
  const auto it = destinations_.find(record.guest_base);
  // The address may by now belong to a newer record of another shape; that entry must survive. The
  // reference passed in is dead after the Erase below.
  if (it != destinations_.end() && it->second == record.key) destinations_.erase(it);
  Erase(record.key);
}

Surface* SurfaceTable::FindByDestination(uint32_t base) {
  const auto it = destinations_.find(base);
  if (it == destinations_.end()) return nullptr;
  const auto surface = surfaces_.find(it->second);
  // Erase does not touch destinations_, so an address can outlast its record and the second lookup
  // has to allow for that.
  return surface == surfaces_.end() ? nullptr : &surface->second;
}

void SurfaceTable::Transition(ID3D12GraphicsCommandList* list, Surface& surface, D3D12_RESOURCE_STATES state) {
  // Direct3D 12 does not accept a transition barrier whose two states are equal. The recorded
  // state is right only while changes go through here and lists execute in the order they were
  // recorded.
  if (surface.state == state) return;
  const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(surface.resource.Get(), surface.state, state);
  list->ResourceBarrier(1, &barrier);
  surface.state = state;
}

bool SurfaceTable::ClearColour(ID3D12GraphicsCommandList* list, Surface& surface, const float colour[4],
                               std::span<const D3D12_RECT> rects) {
  // Refuses surfaces without a view, such as plain resolve records, and depth surfaces, whose view
  // is of the other kind.
  if (surface.view_slot == DescriptorSlotList::kNone || surface.is_depth()) return false;
  Transition(list, surface, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // On a volume this reaches just the slice the view points to at the moment.
  list->ClearRenderTargetView(surface.view, colour, UINT(rects.size()), rects.empty() ? nullptr : rects.data());
  return true;
}

bool SurfaceTable::ClearDepth(ID3D12GraphicsCommandList* list, Surface& surface, D3D12_CLEAR_FLAGS flags, float depth,
                              uint8_t stencil, std::span<const D3D12_RECT> rects) {
  if (surface.view_slot == DescriptorSlotList::kNone || !surface.is_depth()) return false;
  Transition(list, surface, D3D12_RESOURCE_STATE_DEPTH_WRITE);
  // Clamped because the depth clear value must lie between 0 and 1.
  list->ClearDepthStencilView(surface.view, flags, std::clamp(depth, 0.0f, 1.0f), stencil, UINT(rects.size()),
                              rects.empty() ? nullptr : rects.data());
  return true;
}

void SurfaceTable::Erase(uint64_t key) {
  const auto it = surfaces_.find(key);
  if (it == surfaces_.end()) return;
  for (uint32_t& index : it->second.view_descriptors) {
    // Index 0 means no descriptor was assigned; a non-zero one goes back to the shared pool.
    if (index != 0 && slots_) slots_->FreeDescriptor(index);
    index = 0;
  }
  // The view slot can take another surface's view at once: views are read when a command is recorded.
  if (it->second.view_slot != DescriptorSlotList::kNone) {
    (it->second.is_depth() ? dsv_slots_ : rtv_slots_).Release(it->second.view_slot);
  }
  if (it->second.depth_colour_slot != DescriptorSlotList::kNone) rtv_slots_.Release(it->second.depth_colour_slot);
  // Command lists already recorded may still use the textures, so they are handed over for a later
  // release before the entry is destroyed.
  if (slots_) slots_->DeferRelease(it->second.resource), slots_->DeferRelease(it->second.depth_colour);
  surfaces_.erase(it);
}

void SurfaceTable::Drop() {
  // The keys are copied first, because Erase removes entries and would invalidate an iterator over
  // the same map.
  std::vector<uint64_t> keys;
  keys.reserve(surfaces_.size());
  for (const auto& [key, surface] : surfaces_) keys.push_back(key);
  for (uint64_t key : keys) Erase(key);
  destinations_.clear();
}

// The visitor must not create or erase surfaces, since the loop is still walking the map.
void SurfaceTable::ForEach(const std::function<void(uint64_t, Surface&)>& visit) {
  for (auto& [key, surface] : surfaces_) visit(key, surface);
}

// Returns a label number counted from 1; 0 means no target or a full table. The first colour
// target names the pass, or the depth target when there is none. A 1280x720 colour target of
// format 6 with depth reads "[1280x720 f6 +ds]". Numbers stay valid because entries are only
// appended.
int32_t TargetLabels::Intern(const std::array<Surface*, 4>& colour, const Surface* depth) {
  const Surface* named = colour[0] ? colour[0] : depth;
  if (!named) return 0;
  const bool with_depth = colour[0] && depth;
  const uint64_t key = uint64_t(named->format_code) << 48 | uint64_t(named->width) << 32 |
                       uint64_t(named->height & 0xFFFF) << 16 | (colour[1] ? 2u : 0u) | (with_depth ? 1u : 0u);
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i].first == key) return int32_t(i + 1);
  }
  // Combinations already known are still found when the table is full; only new ones get 0.
  if (labels_.size() >= kMax) return 0;
  labels_.emplace_back(key, fmt::format("[{}{}x{} f{}{}]", colour[0] ? "" : "depth ", named->width, named->height,
                                        named->format_code, with_depth ? " +ds" : ""));
  return int32_t(labels_.size());
}

std::string TargetLabels::Text(uint32_t label) const {
  // Label 0 and numbers not handed out give an empty string.
  return label >= 1 && label <= labels_.size() ? labels_[label - 1].second : std::string();
}

}  // namespace aerolith::native
