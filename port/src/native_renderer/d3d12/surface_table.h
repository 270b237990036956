// The least render-target model of the Direct3D 12 replay (interim, until the draw path binds targets): a host
// colour surface per guest target key (EDRAM base, format, size), made on first use by a clear or a resolve, and
// a host texture per resolve destination, found again by the destination's guest physical base. Surfaces are
// kept at guest size with one sample; depth surfaces are not made. Replay thread only, under the render lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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
};
GuestSurfaceLayout DecodeSurfaceLayout(uint32_t surface_info, uint32_t colour_info, uint32_t extent);

// Height in bits 0..15, width << 16 (in 32 bits), then format | sample class << 12 | EDRAM base << 16 above.
uint64_t ColourSurfaceKey(const GuestSurfaceLayout& layout, uint32_t samples);
// The host format of a guest colour format.
DXGI_FORMAT ColourSurfaceFormat(uint32_t guest_format, bool fixed16_snorm);

struct ClearRect {
  int32_t left, top, right, bottom;
};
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
};
// The source rectangle clamped to the surface (without one, the part both share from the origin), placed at the
// destination point (without one, where it lies) and clipped to the destination.
ResolveCopy PlanResolveCopy(const ResolveArea& area, uint32_t surface_width, uint32_t surface_height,
                            uint32_t dest_width, uint32_t dest_height);

// The format code that marks a depth surface (colour surfaces carry their guest colour format).
inline constexpr uint32_t kDepthSurfaceFormatCode = 255;

struct Surface {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;  // resource, view and shader view alike
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edram_base = 0;
  uint32_t format_code = 0;  // guest colour format, or kDepthSurfaceFormatCode
  bool resolve_destination = false;
  uint32_t guest_base = 0;  // of a resolve destination
  float scale = 1.0f;
  uint32_t samples = 1;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  uint64_t write_sequence = 0;
  uint32_t view_descriptors[2] = {0, 0};  // shader-visible view heap indices, 0 = none
};

class SurfaceTable {
 public:
  static constexpr uint32_t kRtvRing = 256;

  void Bind(ID3D12Device* device, FrameSlots* slots) {
    device_ = device;
    slots_ = slots;
  }

  // The colour surface of `layout` on `list`, made (and cleared to 0) when new; null when it cannot be made.
  // `guest_address` only names it in the log.
  Surface* GetColour(ID3D12GraphicsCommandList* list, const GuestSurfaceLayout& layout, uint32_t guest_address,
                     bool fixed16_snorm);
  // The texture of the resolve destination at guest physical `base`, made again when its size or format changes.
  Surface* GetResolveDestination(uint32_t base, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                 uint32_t format_code);
  // The surface that the destination at guest physical `base` names, or null.
  Surface* FindByDestination(uint32_t base);

  void Transition(ID3D12GraphicsCommandList* list, Surface& surface, D3D12_RESOURCE_STATES state);
  // Clears `rects` of the surface (none: all of it). The view is written into the next ring slot for this clear
  // alone, so a slot reused by later surfaces never clears an older one.
  bool ClearColour(ID3D12GraphicsCommandList* list, Surface& surface, const float colour[4],
                   std::span<const D3D12_RECT> rects);
  uint64_t NextWriteSequence() { return ++write_counter_; }

  // Gives back every surface's view descriptors and resource (after the GPU is done with them) and forgets them.
  void Drop();
  void ForEach(const std::function<void(uint64_t, Surface&)>& visit);
  size_t size() const { return surfaces_.size(); }
  size_t destinations() const { return destinations_.size(); }

 private:
  Surface* Create(uint64_t key, Surface surface, D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear);
  void Erase(uint64_t key);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  FrameSlots* slots_ = nullptr;
  std::unordered_map<uint64_t, Surface> surfaces_;
  std::unordered_map<uint32_t, uint64_t> destinations_;  // guest physical base -> surface key
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> rtv_ring_;
  uint32_t rtv_size_ = 0;
  uint32_t rtv_next_ = 0;
  uint64_t write_counter_ = 0;
};

}  // namespace aerolith::native
