// The render-target model of the Direct3D 12 replay: a host colour or depth surface per guest target key (EDRAM
// base, format, size), made on first use, and a host texture per resolve destination, found again by the
// destination's guest physical base. Each colour or depth surface keeps its own render-target or depth-stencil
// view for its whole life, in a slot of the view heap taken from a free list and given back when the surface
// goes (a ring would hand a kept slot to a later surface, and binding the first would then draw into the later).
// Replay thread only, under the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/frame_slots.h"

namespace aerolith::native {

// The fields of a guest surface object's three words (surface info, colour info, extent) that the model uses.
struct GuestSurfaceLayout {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t edram_base = 0;
  uint32_t format = 0;  // guest colour format 0..15
  uint32_t msaa = 0;
  uint32_t tile_count = 0;  // EDRAM tiles covered
};
GuestSurfaceLayout DecodeSurfaceLayout(uint32_t surface_info, uint32_t colour_info, uint32_t extent,
                                       bool is_depth = false);

// Height in bits 0..15, width << 16 (in 32 bits, so widths above 8191 spill) with the DLSS upscale mode ORed into
// bits 29..31, then format (0x8000 for depth) | sample class << 12 | EDRAM base << 16 above.
uint64_t SurfaceKey(uint32_t width, uint32_t height, uint32_t format, uint32_t samples, uint32_t edram_base,
                    uint32_t dlss_mode);
uint64_t ColourSurfaceKey(const GuestSurfaceLayout& layout, uint32_t samples);
// 0 one sample, 1 two or three, 2 four to seven, 3 eight or more.
uint32_t SampleClass(uint32_t samples);
// With kx_native_msaa on, guest modes 1 and 2 give 2 and 4 samples, replaced by a non-zero override; else one.
uint32_t SurfaceSampleCount(bool msaa_enabled, uint32_t guest_msaa, uint32_t msaa_override);
// Whether DLSS scales the surface: exactly 1280x720, depth or colour format 3, 7 or 12, unless refused.
bool DlssScalesSurface(bool no_dlss_scale, uint32_t width, uint32_t height, bool is_depth, uint32_t format);

struct SurfaceScaleInput {
  uint32_t width = 0, height = 0;
  bool is_depth = false;
  uint32_t format = 0;
  float shadow_multiplier = 1.0f;  // kx_native_shadow_scale_mul clamped to 0.25..1
  float dlss_factor = 1.0f;        // R: the DLSS render scale when DLSS scales the surface, else 1
  float render_scale = 1.0f;
  float post_process_multiplier = 1.0f;  // kx_native_bloom_quality clamped to 1..4
};
struct SurfaceScale {
  float scale = 1.0f;
  bool shadow_scaled = false;
  uint32_t host_width = 1, host_height = 1;
};
// Below 16 pixels 1; square shadow maps of 512 and more (depth or 16_16) take the shadow multiplier; else R times
// the render scale, times the post-process multiplier up to 512x512. Host size max(1, round(scale x size)).
SurfaceScale ComputeSurfaceScale(const SurfaceScaleInput& in);

// The extent of a predicated-tiling pass: the largest right and bottom edges of its rectangles (from 0), 0 x 0
// without any; tiling is active only when both are non-zero.
struct TilingExtent {
  uint32_t width = 0, height = 0;
  bool active() const { return width != 0 && height != 0; }
};

// What a surface lookup knows besides the guest surface object's words.
struct SurfaceRequest {
  uint32_t min_width = 0, min_height = 0;  // the caller's (a depth surface takes colour target 0's size)
  TilingExtent tiling;                     // raises every surface while tiling is active
  bool tiling_active = false;
  bool no_dlss_scale = false;
  bool msaa = true;           // kx_native_msaa
  uint32_t msaa_override = 0;  // 0, or the sample count of every multisampled surface
  bool merge_7e3 = true;      // kx_native_merge_7e3_surfaces
  uint32_t dlss_mode = 0;     // the DLSS upscale mode (0 none, 2..4)
  float dlss_factor = 1.0f;   // the DLSS render scale
  float shadow_multiplier = 1.0f, render_scale = 1.0f, post_process_multiplier = 1.0f;
};
// How a surface is held on the host: the key's sample count and DLSS mode, and its scale.
struct SurfacePlacement {
  uint32_t samples = 1;
  uint32_t dlss_mode = 0;
  float scale = 1.0f;
  bool shadow_scaled = false;
};
// Raises `layout` to the tiling extent and the caller's minimums, merges 7e3 colour into format 12, and places it:
// the sample count, and DLSS's mode and render scale for a 1280x720 depth or HDR colour surface.
SurfacePlacement PlaceSurface(GuestSurfaceLayout& layout, bool is_depth, const SurfaceRequest& request);

struct HostSurfaceFormats {
  DXGI_FORMAT resource, view, shader;
};
HostSurfaceFormats SurfaceFormats(bool is_depth, uint32_t guest_format, bool fixed16_snorm);
// The host format of a guest colour format.
DXGI_FORMAT ColourSurfaceFormat(uint32_t guest_format, bool fixed16_snorm);

struct ClearRect {
  int32_t left, top, right, bottom;
};
TilingExtent ComputeTilingExtent(std::span<const ClearRect> rects);
// Every coordinate times `scale`, rounded halves away from zero.
std::vector<ClearRect> ScaleClearRects(std::span<const ClearRect> rects, float scale);
// The rectangles inside a width x height surface, empty ones dropped.
std::vector<D3D12_RECT> ClipClearRects(std::span<const ClearRect> rects, uint32_t width, uint32_t height);

// The part of a resolve that is copied: source x0, y0 to x1, y1, landing at dx, dy of the destination.
struct ResolveCopy {
  bool copy = false;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t dx = 0, dy = 0;
};
struct ResolveArea {
  bool has_rect = false;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // guest source rectangle
  bool has_point = false;
  uint32_t px = 0, py = 0;  // guest destination point
  // The minimum-surface-size option and kx_native_tile_resolve_in_place are both on: a tile of a larger target
  // resolved to the origin lands where it lies, as long as the destination is as large as the surface.
  bool tile_in_place = false;
};
// The source rectangle clamped to the surface (without one, the part both share from the origin), placed at the
// destination point (without one, or a tile resolved in place, where it lies) and clipped to the destination.
ResolveCopy PlanResolveCopy(const ResolveArea& area, uint32_t surface_width, uint32_t surface_height,
                            uint32_t dest_width, uint32_t dest_height);

// The format code that marks a depth surface (colour surfaces carry their guest colour format).
inline constexpr uint32_t kDepthSurfaceFormatCode = 255;
// The format field of every depth surface's key.
inline constexpr uint32_t kDepthSurfaceKeyFormat = 0x8000;

// View slots over descriptor heaps of `heap_size` entries each: the lowest free slot is taken, a released one can
// be taken again, and when every slot is taken the next heap's slots are added (slot s lies in heap s / heap_size),
// so that no slot is ever shared by two live surfaces.
class DescriptorSlotList {
 public:
  static constexpr uint32_t kNone = ~0u;
  explicit DescriptorSlotList(uint32_t heap_size) : heap_size_(heap_size) {}
  uint32_t Acquire();
  void Release(uint32_t slot);
  uint32_t heap_size() const { return heap_size_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t taken() const { return capacity_ - uint32_t(free_.size()); }

 private:
  uint32_t heap_size_;
  uint32_t capacity_ = 0;
  std::vector<uint32_t> free_;  // highest first, so the lowest is at the back
};

struct Surface {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;  // of the resource; a colour surface's views take it too
  DXGI_FORMAT view_format = DXGI_FORMAT_UNKNOWN;
  DXGI_FORMAT shader_format = DXGI_FORMAT_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edram_base = 0;
  uint32_t format_code = 0;  // guest colour format, or kDepthSurfaceFormatCode
  uint32_t tile_count = 0;   // EDRAM tiles covered
  uint64_t key = 0;          // in the table
  bool resolve_destination = false;
  uint32_t guest_base = 0;  // of a resolve destination
  uint64_t identity = 0;    // of a resolve destination's record
  uint32_t layers = 1;      // slices of a resolve destination's volume
  bool volume = false;      // a resolve destination held as one 3D texture (stacked resolves)
  bool depth_source = false;
  bool shadow_scaled = false;
  float scale = 1.0f;
  uint32_t samples = 1;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  uint64_t write_sequence = 0;
  uint32_t view_descriptors[2] = {0, 0};  // shader-visible view heap indices, 0 = none
  bool swapped = false;  // a resolve destination whose red and blue are exchanged when sampled
  // The render-target (colour) or depth-stencil (depth) view, in slot `view_slot` of its heap; resolve
  // destinations have none.
  D3D12_CPU_DESCRIPTOR_HANDLE view{};
  uint32_t view_slot = DescriptorSlotList::kNone;
  // The record of a depth resolve (R32_FLOAT, drawn through `view`) and, unless its source is shadow-scaled, the
  // 8:8:8:8 texture the same draw writes for guest reads of depth as colour.
  Microsoft::WRL::ComPtr<ID3D12Resource> depth_colour;
  D3D12_RESOURCE_STATES depth_colour_state = D3D12_RESOURCE_STATE_COMMON;
  D3D12_CPU_DESCRIPTOR_HANDLE depth_colour_view{};
  uint32_t depth_colour_slot = DescriptorSlotList::kNone;
  bool is_depth() const { return format_code == kDepthSurfaceFormatCode; }
};

// A 2D (multisampled with several samples) shader view of one plane of a surface's resource.
inline D3D12_SHADER_RESOURCE_VIEW_DESC SurfaceShaderView(DXGI_FORMAT format, uint32_t samples, uint32_t plane = 0) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  if (samples > 1) {
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
  } else {
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MipLevels = 1;
    view.Texture2D.PlaneSlice = plane;
  }
  return view;
}

// The labels of bound targets for GPU pass timing, at most 31: a binding's label is that of colour target 0 (else
// the depth surface), its format and size, whether a second colour target and whether depth are bound with it.
class TargetLabels {
 public:
  static constexpr size_t kMax = 31;
  // The binding's 1-based label number, added when new; 0 when nothing is bound or the list is full.
  int32_t Intern(const std::array<Surface*, 4>& colour, const Surface* depth);
  // "[{depth }{width}x{height} f{format}{ +ds}]"; empty for a number that names none.
  std::string Text(uint32_t label) const;

 private:
  std::vector<std::pair<uint64_t, std::string>> labels_;
};

class SurfaceTable {
 public:
  static constexpr uint32_t kRenderTargetViews = 256;
  static constexpr uint32_t kDepthStencilViews = 64;

  void Bind(ID3D12Device* device, FrameSlots* slots) {
    device_ = device;
    slots_ = slots;
  }

  // The colour surface of `layout` on `list`, made (and cleared to 0) when new; null when it cannot be made.
  // `guest_address` only names it in the log.
  Surface* GetColour(ID3D12GraphicsCommandList* list, const GuestSurfaceLayout& layout, uint32_t guest_address,
                     bool fixed16_snorm, const SurfacePlacement& placement = {});
  // The depth surface of `layout` (its format field unused), made (and cleared to depth 1, stencil 0) when new.
  Surface* GetDepth(ID3D12GraphicsCommandList* list, const GuestSurfaceLayout& layout, uint32_t guest_address,
                    const SurfacePlacement& placement = {});
  // The record of a one-slice resolve of `format` into `base`, as without the identity cache.
  Surface* GetResolveDestination(uint32_t base, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                 uint32_t format_code);
  // The record of a resolve into guest physical `base` of `shape` (its width, height, format, format code, scale,
  // layers, volume and source kind). Its identity: with `identity_cache` one number per complete shape and base
  // in order of first appearance in the process, so variants of one destination live side by side; without it the
  // base, format and size, a record of another scale or volume shape being made again in its place. The base then
  // names this record. `created` tells whether the texture is new (a new volume is still to be zeroed). Null when
  // the texture cannot be made: the base names nothing then.
  Surface* GetResolveRecord(uint32_t base, const Surface& shape, bool identity_cache, bool& created);
  // Forgets the record and the destination base it was made for (its texture could not be made ready).
  void DropResolveRecord(Surface& record);
  // The surface that the destination at guest physical `base` names, or null.
  Surface* FindByDestination(uint32_t base);

  void Transition(ID3D12GraphicsCommandList* list, Surface& surface, D3D12_RESOURCE_STATES state);
  // Points the render-target views of a volume record (and its colour form) at depth slice `slice`, for a draw
  // into that slice.
  void ViewVolumeSlice(Surface& record, uint32_t slice);
  // Clears `rects` of the surface (none: all of it) through its own view; false for a surface without one.
  bool ClearColour(ID3D12GraphicsCommandList* list, Surface& surface, const float colour[4],
                   std::span<const D3D12_RECT> rects);
  bool ClearDepth(ID3D12GraphicsCommandList* list, Surface& surface, D3D12_CLEAR_FLAGS flags, float depth,
                  uint8_t stencil, std::span<const D3D12_RECT> rects);
  const DescriptorSlotList& render_target_slots() const { return rtv_slots_; }
  const DescriptorSlotList& depth_stencil_slots() const { return dsv_slots_; }
  uint64_t NextWriteSequence() { return ++write_counter_; }

  // Gives back every surface's view descriptors and resource (after the GPU is done with them) and forgets them.
  void Drop();
  void ForEach(const std::function<void(uint64_t, Surface&)>& visit);
  size_t size() const { return surfaces_.size(); }
  size_t destinations() const { return destinations_.size(); }

 private:
  Surface* Create(uint64_t key, Surface surface, D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                  D3D12_RESOURCE_FLAGS flags);
  // Takes the surface's view slot (its heap made when new) and writes its view; false when the heap cannot be made.
  bool TakeView(Surface& surface);
  // A render-target (or depth-stencil) view of `resource` in a slot of its own.
  bool TakeView(ID3D12Resource* resource, DXGI_FORMAT format, bool depth, uint32_t samples, bool volume,
                D3D12_CPU_DESCRIPTOR_HANDLE& view, uint32_t& slot_out);
  // The second texture of a depth resolve record, with its view.
  bool CreateDepthColour(Surface& record);
  void Erase(uint64_t key);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  FrameSlots* slots_ = nullptr;
  std::unordered_map<uint64_t, Surface> surfaces_;
  std::unordered_map<uint32_t, uint64_t> destinations_;  // guest physical base -> surface key
  // The complete shapes resolve records were made for, each numbered once for the process (kept when the
  // surfaces are dropped, so a number never names two shapes).
  using ResolveShapeKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool>;
  std::map<ResolveShapeKey, uint64_t> resolve_identities_;
  uint64_t next_resolve_identity_ = 0;
  std::vector<Microsoft::WRL::ComPtr<ID3D12DescriptorHeap>> rtv_heaps_, dsv_heaps_;
  DescriptorSlotList rtv_slots_{kRenderTargetViews}, dsv_slots_{kDepthStencilViews};
  uint64_t write_counter_ = 0;
};

}  // namespace aerolith::native
