// The EDRAM model shared by both render-target paths: 2048 tiles of 80 x 16 32-bit samples, the keys that name
// one layout of EDRAM data, and the map of tile ranges to the render target whose layout their data has now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/draw_extent_estimator.h"
#include "graphics/format_info.h"
#include "graphics/register_file.h"

ZIV_DECLARE_FLAG_BOOL(mrt_edram_used_range_clamp_to_min);
ZIV_DECLARE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend);
ZIV_DECLARE_FLAG_BOOL(snorm16_render_target_full_range);
ZIV_DECLARE_FLAG_BOOL(direct_host_resolve);

namespace ziv::graphics {

namespace draw_util {
struct ResolveInfo;
}

constexpr uint32_t kEdramTileCount = 2048;
constexpr uint32_t kEdramTileWidthSamples = 80;
constexpr uint32_t kEdramTileHeightSamples = 16;

// One layout of EDRAM data, compared and hashed as the whole 32-bit value; 0 names no render target.
struct RenderTargetKey {
  uint32_t key = 0;

  static RenderTargetKey Make(uint32_t base_tiles, uint32_t pitch_tiles_at_32bpp, uint32_t msaa_samples,
                              bool is_depth, uint32_t resource_format) {
    return RenderTargetKey{(base_tiles & 0x7FF) | ((pitch_tiles_at_32bpp & 0xFF) << 11) | ((msaa_samples & 3) << 19) |
                           (uint32_t(is_depth) << 21) | ((resource_format & 0xF) << 22)};
  }

  uint32_t base_tiles() const { return key & 0x7FF; }
  uint32_t pitch_tiles_at_32bpp() const { return (key >> 11) & 0xFF; }
  uint32_t msaa_samples() const { return (key >> 19) & 3; }
  bool is_depth() const { return (key >> 21) & 1; }
  uint32_t resource_format() const { return (key >> 22) & 0xF; }

  bool IsEmpty() const { return key == 0; }
  bool Is64bpp() const {
    uint32_t format = resource_format();
    return !is_depth() && (format == 15 || (format & 0xD) == 5);
  }
  uint32_t GetPitchTiles() const { return pitch_tiles_at_32bpp() << (Is64bpp() ? 1 : 0); }
  // Guest pixels across; the height comes from RenderTargetCache::GetRenderTargetHeightLimit.
  uint32_t GetWidth() const { return pitch_tiles_at_32bpp() * (msaa_samples() == 2 ? 40 : 80); }

  bool operator==(const RenderTargetKey& other) const { return key == other.key; }
  bool operator!=(const RenderTargetKey& other) const { return key != other.key; }
};

struct RenderTargetKeyHasher {
  size_t operator()(const RenderTargetKey& key) const { return std::hash<uint32_t>()(key.key); }
};

// Pitch in tiles of a surface (always counted at 32 bits per sample): ceil((pitch << wide) / 80).
constexpr uint32_t GetSurfacePitchTiles(uint32_t surface_pitch_pixels, uint32_t msaa_samples) {
  return ((surface_pitch_pixels << (msaa_samples == 2 ? 1 : 0)) + (kEdramTileWidthSamples - 1)) /
         kEdramTileWidthSamples;
}

// Host render target; the host paths add their resources.
class RenderTarget {
 public:
  explicit RenderTarget(RenderTargetKey key) : key_(key) {}
  virtual ~RenderTarget() = default;
  RenderTargetKey key() const { return key_; }

 private:
  RenderTargetKey key_;
};

struct TileOwnershipRange {
  uint32_t end_tiles;
  RenderTargetKey owner;
  RenderTargetKey host_depth_owner_d24s8;
  RenderTargetKey host_depth_owner_d24fs8;

  RenderTargetKey& host_depth_owner(DepthRenderTargetFormat format) {
    return format == DepthRenderTargetFormat::kD24FS8 ? host_depth_owner_d24fs8 : host_depth_owner_d24s8;
  }
  bool AreKeysEqual(const TileOwnershipRange& other) const {
    return owner == other.owner && host_depth_owner_d24s8 == other.host_depth_owner_d24s8 &&
           host_depth_owner_d24fs8 == other.host_depth_owner_d24fs8;
  }
};

// What must be copied into [start_tiles, end_tiles) before a new owner draws there; never wraps.
struct OwnershipTransfer {
  uint32_t start_tiles;
  uint32_t end_tiles;
  RenderTarget* source;
  RenderTarget* host_depth_source;
};

// Guest pixels, relative to a render target.
struct EdramRectangle {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const EdramRectangle& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

// The parts of a outside cut, in the order above, left, right, below (0-4 of them), or a itself when cut is empty
// or misses it. out may be null to count only.
uint32_t SubtractRectangle(const EdramRectangle& a, const EdramRectangle& cut, EdramRectangle* out);

// At most 3 rectangles per tile range, each cut by SubtractRectangle into at most 4.
constexpr uint32_t kMaxTileRangeRectangles = 3 * 4;

// The absolute tile range [start, end) of a render target based at base_tiles with rows of pitch_tiles tiles, as
// guest-pixel rectangles with cut subtracted. out may be null to count only.
uint32_t GetTileRangeRectangles(uint32_t start_tiles, uint32_t end_tiles, uint32_t base_tiles, uint32_t pitch_tiles,
                                uint32_t msaa_samples, bool is_64bpp, EdramRectangle* out,
                                const EdramRectangle& cut = EdramRectangle());

// Slots of the per-draw bindings: depth first, then colour 0-3.
constexpr uint32_t kRenderTargetSlotCount = 5;

// The largest surface pitch a guest may ask for, in pixels.
constexpr uint32_t kMaxSurfacePitch = 8192;

// What a pixel-shader-interlock draw clamps colours to and which bits of the stored words it must keep.
struct PsiColorClampsAndKeepMasks {
  float clamp_rgb_low = 0.0f;
  float clamp_alpha_low = 0.0f;
  float clamp_rgb_high = 0.0f;
  float clamp_alpha_high = 0.0f;
  uint32_t keep_mask_low = 0;
  uint32_t keep_mask_high = 0;
};

class RenderTargetCache {
 public:
  enum class Path : uint32_t {
    kHostRenderTargets = 0,
    kPixelShaderInterlock = 1,
  };

  virtual ~RenderTargetCache();

  virtual Path GetPath() const = 0;
  // Destroys the render targets that no ownership range names.
  virtual void ClearCache();
  // Forgets the bindings kept for unused slots.
  virtual void BeginFrame();
  // Decides the EDRAM layout of a draw: claims its tiles (recording what must be copied first on the host path)
  // and picks the targets to bind. False when the draw must not be issued. The colour mask has 4 bits per target.
  virtual bool Update(bool is_rasterization_done, uint32_t normalized_depth_control, uint32_t normalized_color_mask,
                      const EstimatedVertexShader& vertex_shader);
  bool Update(bool is_rasterization_done, uint32_t normalized_depth_control, uint32_t normalized_color_mask,
              const Shader& vertex_shader);
  virtual bool GetGammaRenderTargetAsUnorm16() const { return false; }
  virtual uint32_t GetMaxRenderTargetWidth() const { return 16384; }
  virtual uint32_t GetMaxRenderTargetHeight() const { return 16384; }

  // Bit i set when slot i has a target bound on the host; its resource format goes to formats[i] (0 for empty
  // slots). Always 0 on the pixel-shader-interlock path, where there are no host targets.
  uint32_t GetBoundRenderTargetFormats(uint32_t* formats_out) const;
  static PsiColorClampsAndKeepMasks GetPsiColorClampsAndKeepMasks(ColorRenderTargetFormat format, uint32_t write_mask);

  // The format that goes into a colour key: formats that share a host representation fold into one.
  uint32_t GetColorResourceFormat(ColorRenderTargetFormat format) const;

  // Host path, a resolve that clears: the rectangle (guest pixels of the cleared surface) and the targets to clear,
  // each having claimed the cleared tiles with what must be copied first outside the rectangle. False when there
  // is nothing to clear (or the surface is refused, logged).
  bool PrepareHostRenderTargetsResolveClear(const draw_util::ResolveInfo& resolve_info,
                                            EdramRectangle& clear_rectangle_out, RenderTarget*& depth_target_out,
                                            std::vector<OwnershipTransfer>& depth_transfers_out,
                                            RenderTarget*& color_target_out,
                                            std::vector<OwnershipTransfer>& color_transfers_out);

  RenderTarget* const* current_render_targets() const { return current_render_targets_; }
  RenderTarget* const* last_bound_render_targets() const { return last_bound_render_targets_; }
  bool last_bound_valid() const { return last_bound_valid_; }
  const std::vector<OwnershipTransfer>& last_update_transfers(uint32_t slot) const {
    return last_update_transfers_[slot];
  }
  const std::vector<OwnershipTransfer>* last_update_transfer_lists() const { return last_update_transfers_; }

  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }

  // Guest pixel rows of a render target with this pitch (0 for pitch 0).
  uint32_t GetRenderTargetHeightLimit(uint32_t pitch_tiles, bool tall) const;

  // The map entry, created on a miss; a failed creation stays null for the key.
  RenderTarget* GetOrCreateRenderTarget(RenderTargetKey key);

  void ClaimTileRange(RenderTargetKey key, uint32_t start_offset_tiles, uint32_t length_tiles,
                      std::vector<OwnershipTransfer>* transfers, const EdramRectangle* clear_rectangle = nullptr);
  bool ClaimNeedsTransfers(RenderTargetKey key, uint32_t start_offset_tiles, uint32_t length_tiles) const;
  void ResetTileOwnership();
  void ReleaseAllRenderTargets(bool shutting_down);

  // Ordered by the first tile of each range.
  const std::map<uint32_t, TileOwnershipRange>& ownership_ranges() const { return ownership_ranges_; }
  const std::unordered_map<RenderTargetKey, RenderTarget*, RenderTargetKeyHasher>& render_targets() const {
    return render_targets_;
  }

 protected:
  RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory, uint32_t draw_resolution_scale_x,
                    uint32_t draw_resolution_scale_y);

  virtual bool DepthNeedsHostConversion(DepthRenderTargetFormat format) const;
  virtual RenderTarget* CreateRenderTarget(RenderTargetKey key) = 0;
  // Makes the interlock path's pending EDRAM writes visible before data changes layout.
  virtual void FlushEdramUavWrites() {}

  const RegisterFile& register_file() const { return register_file_; }

 private:
  // The sub-ranges a claim covers: [start, min(end, 2048)) and, when it passes the end, [0, ...) up to its start.
  static uint32_t GetClaimSubranges(RenderTargetKey key, uint32_t start_offset_tiles, uint32_t length_tiles,
                                    uint32_t (&bounds)[2][2]);
  void ClaimSubrange(RenderTargetKey key, uint32_t start, uint32_t end, bool track_host_depth,
                     std::vector<OwnershipTransfer>* transfers, const EdramRectangle* clear_rectangle);

  const RegisterFile& register_file_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  DrawExtentEstimator draw_extent_estimator_;
  RenderTarget* current_render_targets_[kRenderTargetSlotCount] = {};
  RenderTarget* last_bound_render_targets_[kRenderTargetSlotCount] = {};
  bool last_bound_valid_ = false;
  std::vector<OwnershipTransfer> last_update_transfers_[kRenderTargetSlotCount];
  std::unordered_map<RenderTargetKey, RenderTarget*, RenderTargetKeyHasher> render_targets_;
  std::map<uint32_t, TileOwnershipRange> ownership_ranges_;
};

}  // namespace ziv::graphics
