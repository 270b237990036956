/*
 * Chooses the render targets for each draw and tracks which target last owned every EDRAM tile.
 * Update reads the surface registers, picks the used slots, estimates how many tiles the draw can
 * touch and claims them; a claim hands the tiles to the new key and lists the copies needed from
 * former owners. PrepareHostRenderTargetsResolveClear makes the same kind of claim for a resolve's
 * clear, leaving out what the clear overwrites. Both rest on ownership_ranges_, an ordered map
 * that must cover the whole EDRAM without gaps, so ResetTileOwnership has to run before the first
 * claim. On the interlock path tiles are claimed too, but no host targets are created and a flush
 * takes the place of copies.
 */
#include "graphics/pipeline/render_target/cache.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "base/assert.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/util/draw.h"

// When on, Update cuts all targets of a multi-target draw to the tightest gap between them. When
// off, each target is still stopped at the next one's base.
ZIV_DEFINE_FLAG_BOOL(mrt_edram_used_range_clamp_to_min, true, "GPU", "Clamp MRT EDRAM used range to minimum");
// Read on the interlock path alone; with host render targets Update asks for the estimate
// regardless.
ZIV_DEFINE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend, true, "GPU",
                     "Execute unclipped draw VS on CPU for PSI render backend");
ZIV_DEFINE_FLAG_BOOL(snorm16_render_target_full_range, true, "GPU", "Use full range for SNORM16 render targets");
ZIV_DEFINE_FLAG_BOOL(direct_host_resolve, true, "GPU",
                     "Resolve from host render targets directly to shared memory when possible")
    .lifecycle(ziv::cvar::Lifecycle::kNormal);

namespace ziv::graphics {

// Splits what is left of a after removing cut into at most four disjoint pieces: full-width bands
// above and below, and side pieces between them. For a = {0, 0, 80, 16} and cut = {20, 4, 40, 8}
// they are {0, 0, 80, 4}, {0, 4, 20, 8}, {60, 4, 20, 8} and {0, 12, 80, 4}. A null out counts the
// pieces without storing them, and 0 means cut covers a completely.
uint32_t SubtractRectangle(const EdramRectangle& a, const EdramRectangle& cut, EdramRectangle* out) {
  // The far edges are computed in 64 bits so that x + width cannot wrap around.
  uint64_t a_right = uint64_t(a.x) + a.width, a_bottom = uint64_t(a.y) + a.height;
  uint64_t cut_right = uint64_t(cut.x) + cut.width, cut_bottom = uint64_t(cut.y) + cut.height;
  // An empty cut, or one that merely touches an edge, removes nothing, which lets callers pass an
  // empty rectangle for "no cut".
  if (!cut.width || !cut.height || cut.x >= a_right || cut_right <= a.x || cut.y >= a_bottom ||
      cut_bottom <= a.y) {
    if (out) out[0] = a;
    return 1;
  }
  uint32_t count = 0;
  auto put = [&](uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    if (out) out[count] = EdramRectangle{uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
    ++count;
  };
  // The side pieces span the overlap's rows alone; with the full height of a they would cover the
  // top and bottom bands twice.
  uint64_t overlap_top = std::max<uint64_t>(a.y, cut.y);
  uint64_t overlap_bottom = std::min(a_bottom, cut_bottom);
  if (cut.y > a.y) put(a.x, a.y, a.width, cut.y - a.y);
  if (cut.x > a.x) put(a.x, overlap_top, cut.x - a.x, overlap_bottom - overlap_top);
  if (cut_right < a_right) put(cut_right, overlap_top, a_right - cut_right, overlap_bottom - overlap_top);
  if (cut_bottom < a_bottom) put(a.x, cut_bottom, a.width, a_bottom - cut_bottom);
  return count;
}

// Converts the tiles [start_tiles, end_tiles) into pixel rectangles of a target at base_tiles: a
// partial first row, a block of full rows and a partial last row, each reduced by cut. A range
// beginning at tile 3 and ending before 25 with pitch 10 and base 0 gives 7 tiles of row 0, all of
// row 1 and 5 tiles of row 2.
uint32_t GetTileRangeRectangles(uint32_t start_tiles, uint32_t end_tiles, uint32_t base_tiles, uint32_t pitch_tiles,
                                uint32_t msaa_samples, bool is_64bpp, EdramRectangle* out,
                                const EdramRectangle& cut) {
  if (start_tiles >= end_tiles || !pitch_tiles) return 0;
  // A start below the base belongs to a target that wrapped past the end of EDRAM: with base 2000,
  // tile 10 is the target's tile 10 + 2048 - 2000 = 58. Both ends get the same wrap, so the range
  // itself must not cross the base.
  uint32_t wrap = start_tiles < base_tiles ? kEdramTileCount : 0;
  uint32_t s = start_tiles + wrap - base_tiles;
  uint32_t e = end_tiles + wrap - base_tiles;
  // msaa_samples is the base-2 logarithm of the sample count. A tile is 80x16 pixels at 1x, 80x8
  // at 2x and 40x8 at 4x, and 64 bits per pixel halves the width again.
  uint32_t w = kEdramTileWidthSamples >> ((msaa_samples == 2 ? 1 : 0) + (is_64bpp ? 1 : 0));
  uint32_t h = kEdramTileHeightSamples >> (msaa_samples != 0 ? 1 : 0);
  uint32_t r0 = s / pitch_tiles, c0 = s % pitch_tiles;
  // Rounding up before subtracting 1 makes r1 the last row that holds a tile and keeps c1 between
  // 1 and the pitch. With pitch 10, an end of 20 gives row 1 with 10 columns, not row 2 with none.
  uint32_t r1 = (e + pitch_tiles - 1) / pitch_tiles - 1;
  uint32_t c1 = e - pitch_tiles * r1;
  uint32_t rows = r1 - r0 + 1;
  uint32_t count = 0;
  auto emit = [&](const EdramRectangle& rectangle) {
    count += SubtractRectangle(rectangle, cut, out ? out + count : nullptr);
  };
  // A range inside one row is finished here even when it starts at column 0; going on would emit
  // its tiles a second time.
  if (c0 != 0 || rows == 1) {
    emit({c0 * w, r0 * h, ((rows == 1 ? c1 : pitch_tiles) - c0) * w, h});
    if (rows == 1) return count;
  }
  // This can be 0, as for tiles 3 to 14 with pitch 10, where two partial rows meet and no full row
  // lies between them.
  uint32_t full_rows = rows - (c0 != 0 ? 1 : 0) - (c1 != pitch_tiles ? 1 : 0);
  if (full_rows) emit({0, (r0 + (c0 != 0 ? 1 : 0)) * h, pitch_tiles * w, full_rows * h});
  if (c1 != pitch_tiles) emit({0, r1 * h, c1 * w, h});
  return count;
}

RenderTargetCache::RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                                     uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : register_file_(register_file),
      draw_resolution_scale_x_(std::max<uint32_t>(draw_resolution_scale_x, 1)),
      draw_resolution_scale_y_(std::max<uint32_t>(draw_resolution_scale_y, 1)),
      draw_extent_estimator_(register_file, memory) {
  // ClaimSubrange and ClaimNeedsTransfers step back from upper_bound without a check, which
  // requires an entry starting at tile 0.
  ResetTileOwnership();
}

RenderTargetCache::~RenderTargetCache() {
  // Render targets of a subclass must be released by its own destructor, while their virtual parts still exist;
  // here only what is left is deleted.
  for (auto& entry : render_targets_) delete entry.second;
}

// The greatest height in guest pixels for this pitch: the tile rows EDRAM can hold, rounded up, or
// fewer if the host's texture height is smaller. A pitch of 16 tiles gives 2048 / 16 = 128 rows,
// which is 2048 pixels at 1x and 1024 with MSAA, provided the host allows as much.
uint32_t RenderTargetCache::GetRenderTargetHeightLimit(uint32_t pitch_tiles, bool tall) const {
  if (!pitch_tiles) return 0;
  uint32_t edram_rows = (kEdramTileCount + pitch_tiles - 1) / pitch_tiles;
  uint32_t host_height = std::min<uint32_t>(GetMaxRenderTargetHeight(), 8192 * draw_resolution_scale_y_);
  uint32_t host_rows = (host_height << (tall ? 1 : 0)) / (16 * draw_resolution_scale_y_);
  return std::min(edram_rows, host_rows) * (tall ? 8 : 16);
}

RenderTarget* RenderTargetCache::GetOrCreateRenderTarget(RenderTargetKey key) {
  auto it = render_targets_.find(key);
  if (it != render_targets_.end()) return it->second;
  RenderTarget* render_target = CreateRenderTarget(key);
  uint32_t width = key.GetWidth();
  uint32_t height = GetRenderTargetHeightLimit(key.pitch_tiles_at_32bpp(), key.msaa_samples() != 0);
  if (render_target) {
    ZIV_DEBUG(GpuLog(), "Created a {}x{} {}xMSAA {} render target with guest format {} at EDRAM base {}", width,
              height, uint32_t(1) << key.msaa_samples(), key.is_depth() ? "depth" : "color", key.resource_format(),
              key.base_tiles());
  } else {
    ZIV_ERROR(GpuLog(), "Failed to create a {}x{} {}xMSAA {} render target with guest format {} at EDRAM base {}",
              width, height, uint32_t(1) << key.msaa_samples(), key.is_depth() ? "depth" : "color",
              key.resource_format(), key.base_tiles());
  }
  // A failed creation is stored as null too, so later requests for the key return null at once
  // instead of trying again. ClearCache can drop such an entry and ReleaseAllRenderTargets does,
  // after which creation is tried anew.
  render_targets_.emplace(key, render_target);
  return render_target;
}

// Lowers the flag alone, so the next Update that has host targets skips the comparison and records
// them as a new binding.
void RenderTargetCache::BeginFrame() { last_bound_valid_ = false; }

// Guest formats that map to the same value here get the same key, and so share a render target and
// need no transfer when the guest switches between them.
uint32_t RenderTargetCache::GetColorResourceFormat(ColorRenderTargetFormat format) const {
  if (GetPath() == Path::kPixelShaderInterlock) {
    // Only the layout matters when the shaders pack the bits themselves.
    return IsColorRenderTargetFormat64bpp(format) ? uint32_t(ColorRenderTargetFormat::k_16_16_16_16) : 0;
  }
  switch (format) {
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return uint32_t(ColorRenderTargetFormat::k_2_10_10_10);
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return uint32_t(ColorRenderTargetFormat::k_2_10_10_10_FLOAT);
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      // Gamma keeps a key of its own if the backend stores it as 16-bit unorm; otherwise it shares
      // the 8_8_8_8 target.
      return GetGammaRenderTargetAsUnorm16() ? uint32_t(format) : uint32_t(ColorRenderTargetFormat::k_8_8_8_8);
    default:
      return uint32_t(format);
  }
}

bool RenderTargetCache::Update(bool is_rasterization_done, uint32_t normalized_depth_control,
                               uint32_t normalized_color_mask, const Shader& vertex_shader) {
  // The microcode is passed on for one purpose, the estimate of the draw's lowest row, which
  // limits how many tiles are claimed.
  EstimatedVertexShader view{vertex_shader.ucode_dwords(), uint32_t(vertex_shader.ucode_dword_count()),
                             vertex_shader.uses_texture_fetch_instruction_results()};
  return Update(is_rasterization_done, normalized_depth_control, normalized_color_mask, view);
}

// Every return of false comes before the first claim, so a refused draw leaves tile ownership as
// it was. Keep new checks ahead of the claim loop to preserve this.
bool RenderTargetCache::Update(bool is_rasterization_done, uint32_t normalized_depth_control,
                               uint32_t normalized_color_mask, const EstimatedVertexShader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  bool interlock = GetPath() == Path::kPixelShaderInterlock;
  uint32_t surface_info = regs[reg::RB_SURFACE_INFO];
  uint32_t msaa_samples = (surface_info >> 16) & 3;
  if (msaa_samples == 3) {
    ZIV_ERROR(GpuLog(), "{}x MSAA requested by the guest, Xenos only supports up to 4x", 8);
    return false;
  }
  bool wide = msaa_samples == 2, tall = msaa_samples != 0;
  uint32_t surface_pitch = surface_info & 0x3FFF;
  // A zero pitch leaves no room for any tile, so the draw is handled as one without targets rather
  // than as an error.
  if (!surface_pitch) is_rasterization_done = false;
  if (surface_pitch > kMaxSurfacePitch) {
    ZIV_ERROR(GpuLog(), "Surface pitch {} larger than the maximum texture width {} specified by the guest",
              surface_pitch, kMaxSurfacePitch);
    return false;
  }
  uint32_t pitch_tiles = GetSurfacePitchTiles(surface_pitch, msaa_samples);
  // The limit concerns host textures, which the interlock path does not create here. One tile
  // spans 80 samples, hence 40 pixels at 4x.
  if (!interlock) {
    uint32_t width = (wide ? 40 : 80) * pitch_tiles * draw_resolution_scale_x_;
    if (GetMaxRenderTargetWidth() < width) {
      ZIV_ERROR(GpuLog(),
                "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than the maximum host render "
                "target width {}",
                width, GetMaxRenderTargetWidth());
      return false;
    }
  }

  // Slot 0 depth, slots 1-4 colour 0-3.
  bool used[kRenderTargetSlotCount] = {};
  uint32_t bases[kRenderTargetSlotCount] = {};
  uint32_t formats[kRenderTargetSlotCount] = {};
  bool is_64bpp[kRenderTargetSlotCount] = {};
  if (is_rasterization_done) {
    if (normalized_depth_control & 3) {
      uint32_t depth_info = regs[reg::RB_DEPTH_INFO];
      used[0] = true;
      bases[0] = depth_info & 0x7FF;
      formats[0] = interlock ? 0 : (depth_info >> 16) & 1;
    }
    static constexpr uint32_t kColorInfo[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO, reg::RB_COLOR2_INFO,
                                               reg::RB_COLOR3_INFO};
    for (uint32_t i = 0; i < 4; ++i) {
      // Each colour target has four write bits: a mask of 0x00F0 uses colour 1 alone. A target
      // with none of its bits set claims no tiles.
      if (!((normalized_color_mask >> (4 * i)) & 0xF)) continue;
      uint32_t color_info = regs[kColorInfo[i]];
      auto format = ColorRenderTargetFormat((color_info >> 16) & 0xF);
      used[i + 1] = true;
      bases[i + 1] = color_info & 0x7FF;
      formats[i + 1] = GetColorResourceFormat(format);
      // Taken from the guest format, because the number of EDRAM tiles depends on it and not on
      // the host resource.
      is_64bpp[i + 1] = IsColorRenderTargetFormat64bpp(format);
    }
    // Two targets at one base would fight over the same tiles: the lower colour slot wins, depth loses to colour.
    for (uint32_t i = 1; i < kRenderTargetSlotCount; ++i) {
      if (!used[i]) continue;
      for (uint32_t j = i + 1; j < kRenderTargetSlotCount; ++j) {
        if (used[j] && bases[j] == bases[i]) used[j] = false;
      }
      if (used[0] && bases[0] == bases[i]) used[0] = false;
    }
  }
  // Clearing before the early return below keeps a draw without targets from leaving the previous
  // draw's transfers in place.
  if (!interlock) {
    for (auto& transfers : last_update_transfers_) transfers.clear();
  }

  uint32_t sorted[kRenderTargetSlotCount];
  uint32_t count = 0;
  for (uint32_t i = 0; i < kRenderTargetSlotCount; ++i) {
    if (used[i]) sorted[count++] = i;
  }
  auto binding_compatible = [&](const RenderTarget* render_target) {
    return !render_target || (render_target->key().pitch_tiles_at_32bpp() == pitch_tiles &&
                              render_target->key().msaa_samples() == msaa_samples);
  };
  // With nothing to draw to, the previous host binding is kept as long as its pitch and sample
  // count still match, so a later draw may go on using it.
  if (!count) {
    std::fill(std::begin(current_render_targets_), std::end(current_render_targets_), nullptr);
    if (last_bound_valid_ && !std::all_of(std::begin(last_bound_render_targets_), std::end(last_bound_render_targets_),
                                          binding_compatible)) {
      last_bound_valid_ = false;
      std::fill(std::begin(last_bound_render_targets_), std::end(last_bound_render_targets_), nullptr);
    }
    return true;
  }

  uint32_t height = 0;
  if (pitch_tiles) {
    bool try_vertex_max_y = interlock ? FLAGS_execute_unclipped_draw_vs_on_cpu_for_psi_render_backend : true;
    // A lower estimate claims fewer rows, which spares transfers for tiles the draw cannot reach.
    height = std::min(GetRenderTargetHeightLimit(pitch_tiles, tall),
                      draw_extent_estimator_.EstimateMaxY(try_vertex_max_y, vertex_shader));
  }

  // Used bases are distinct by now, so after sorting each gap to the next base is at least one
  // tile.
  std::sort(sorted, sorted + count,
            [&](uint32_t a, uint32_t b) { return bases[a] != bases[b] ? bases[a] < bases[b] : a < b; });
  // With several targets, none may run into the next one's tiles; measured in half tiles of a 32bpp target.
  uint32_t clamp_distance = 4096;
  if (count >= 2 && FLAGS_mrt_edram_used_range_clamp_to_min) {
    for (uint32_t i = 0; i < count; ++i) {
      // The last target's neighbour is the first one, a whole EDRAM further on. A 64bpp target at
      // 0 and a 32bpp one at 600 have gaps of 600 and 1448 tiles, or 600 and 2896 half tiles, so
      // the distance becomes 600. That allows 600 tiles for the 64bpp target and 300 for the
      // other, the same pixel area in both.
      uint32_t next_base = i + 1 < count ? bases[sorted[i + 1]] : bases[sorted[0]] + kEdramTileCount;
      uint32_t gap = next_base - bases[sorted[i]];
      clamp_distance = std::min(clamp_distance, gap << (is_64bpp[sorted[i]] ? 0 : 1));
    }
  }

  RenderTargetKey keys[kRenderTargetSlotCount];
  RenderTarget* targets[kRenderTargetSlotCount] = {};
  uint32_t lengths[kRenderTargetSlotCount] = {};
  // Height in samples, rounded up to 16-sample tile rows: 720 pixels make 45 rows at 1x and 90
  // with MSAA, and 721 pixels at 1x make 46.
  uint32_t rows = ((height << (tall ? 1 : 0)) + 15) / 16;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot = sorted[i];
    keys[slot] = RenderTargetKey::Make(bases[slot], pitch_tiles, msaa_samples, slot == 0, formats[slot]);
    if (!interlock) {
      targets[slot] = GetOrCreateRenderTarget(keys[slot]);
      // All targets are created before any tile is claimed; a failure here leaves no half-finished
      // claim behind.
      if (!targets[slot]) return false;
    }
    uint32_t next_base = i + 1 < count ? bases[sorted[i + 1]] : bases[sorted[0]] + kEdramTileCount;
    uint32_t shift_64bpp = is_64bpp[slot] ? 1 : 0;
    // A target takes the least of what its rows need, the shared clamp and the distance to the
    // next base. 45 rows at a pitch of 16 need 720 tiles, or 1440 at 64bpp.
    lengths[slot] =
        std::min({(rows * pitch_tiles) << shift_64bpp, clamp_distance >> (1 - shift_64bpp), next_base - bases[slot]});
  }

  // This test must run before the claims, which overwrite the former owners it looks for. One
  // flush serves all slots, so the first hit ends the loop.
  if (interlock) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t slot = sorted[i];
      if (lengths[slot] && ClaimNeedsTransfers(keys[slot], 0, lengths[slot])) {
        FlushEdramUavWrites();
        break;
      }
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot = sorted[i];
    // The null list on the interlock path makes the claim change owners without recording copies.
    ClaimTileRange(keys[slot], 0, lengths[slot], interlock ? nullptr : &last_update_transfers_[slot]);
  }
  if (interlock) return true;

  std::copy(std::begin(targets), std::end(targets), std::begin(current_render_targets_));
  if (last_bound_valid_) {
    // The host binding stays when every used slot already has its target and what unused slots keep bound still
    // fits the surface and names no target twice.
    for (uint32_t i = 0; i < kRenderTargetSlotCount && last_bound_valid_; ++i) {
      RenderTarget* bound = last_bound_render_targets_[i];
      if (used[i] ? bound != targets[i] : !binding_compatible(bound)) last_bound_valid_ = false;
      for (uint32_t j = i + 1; j < kRenderTargetSlotCount && bound; ++j) {
        if (last_bound_render_targets_[j] == bound) last_bound_valid_ = false;
      }
    }
    if (last_bound_valid_) return true;
  }
  // Unused slots are recorded as null here, so a target kept from an earlier draw ends with this
  // new binding.
  std::copy(std::begin(targets), std::end(targets), std::begin(last_bound_render_targets_));
  last_bound_valid_ = true;
  return true;
}

// Finds the rectangle a resolve clears and claims its tiles for the depth and colour targets. The
// transfer lists cover just the former contents that the clear will not overwrite, so they belong
// before the clear. Returns false if neither surface is cleared, the geometry is refused or empty,
// or no target could be created; the tiles are claimed only after those tests.
bool RenderTargetCache::PrepareHostRenderTargetsResolveClear(const draw_util::ResolveInfo& resolve_info,
                                                             EdramRectangle& clear_rectangle_out,
                                                             RenderTarget*& depth_target_out,
                                                             std::vector<OwnershipTransfer>& depth_transfers_out,
                                                             RenderTarget*& color_target_out,
                                                             std::vector<OwnershipTransfer>& color_transfers_out) {
  depth_target_out = nullptr;
  color_target_out = nullptr;
  bool clear_depth = (resolve_info.rb_copy_control >> 9) & 1;
  bool clear_color = (resolve_info.rb_copy_control >> 8) & 1;
  // The geometry is the same for both surfaces at 32 bits per sample; it is taken from the depth surface when it
  // is cleared.
  uint32_t edram_info, surface_base;
  if (clear_depth) {
    edram_info = resolve_info.depth_edram_info;
    surface_base = resolve_info.depth_register_base;
  } else if (clear_color) {
    edram_info = resolve_info.color_edram_info;
    surface_base = resolve_info.color_register_base;
  } else {
    return false;
  }
  uint32_t pitch_tiles = edram_info & 0x3FF;
  // The offset from the surface base is taken modulo the tile count: a resolve at tile 5 of a
  // surface based at 2040 is at offset 13.
  uint32_t offset_tiles = (((edram_info >> 13) & 0x7FF) - surface_base) & (kEdramTileCount - 1);
  // A 64bpp colour surface counts two tiles where a 32bpp one counts one. Halving puts pitch and
  // offset into the 32bpp units that the keys use.
  if (!clear_depth && ((edram_info >> 28) & 1)) {
    pitch_tiles >>= 1;
    offset_tiles >>= 1;
  }
  if (!pitch_tiles) return false;
  uint32_t msaa_samples = (edram_info >> 10) & 3;
  bool wide = msaa_samples == 2, tall = msaa_samples != 0;
  if (pitch_tiles > ((kMaxSurfacePitch << (wide ? 1 : 0)) | 64) / kEdramTileWidthSamples) {
    ZIV_ERROR(GpuLog(),
              "Surface pitch in 80-sample groups {} at {}x MSAA larger than the maximum texture width {} specified "
              "by the guest in a resolve",
              pitch_tiles, 1u << msaa_samples, kMaxSurfacePitch);
    return false;
  }
  uint32_t tile_width = wide ? 40 : 80, tile_height = tall ? 8 : 16;
  uint32_t surface_width = pitch_tiles * tile_width;
  if (surface_width * draw_resolution_scale_x_ > GetMaxRenderTargetWidth()) {
    ZIV_ERROR(GpuLog(),
              "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than the maximum host render "
              "target width {} in a resolve",
              surface_width * draw_resolution_scale_x_, GetMaxRenderTargetWidth());
    return false;
  }
  uint32_t coordinate_info = resolve_info.coordinate_info;
  uint32_t height_limit = GetRenderTargetHeightLimit(pitch_tiles, tall);
  EdramRectangle rectangle;
  // Offset tile 33 with a pitch of 16 at 1x is column 1 of row 2, pixel (80, 32), and an x field
  // of 2 moves it to 96. Position is clamped to the surface before size, so the subtractions for
  // width and height cannot go below zero.
  rectangle.x = std::min(surface_width, tile_width * (offset_tiles % pitch_tiles) + 8 * (coordinate_info & 15));
  rectangle.y = std::min(height_limit, (offset_tiles / pitch_tiles) * tile_height + 8 * ((coordinate_info >> 4) & 1));
  rectangle.width = std::min(surface_width - rectangle.x, 8 * ((coordinate_info >> 5) & 2047));
  rectangle.height = std::min(height_limit - rectangle.y, 8 * resolve_info.height_div_8);
  if (!rectangle.width || !rectangle.height) return false;

  // Tiles the rectangle touches, relative to the surface base, at 32 bits per sample.
  uint32_t first_tiles = pitch_tiles * ((rectangle.y << (tall ? 1 : 0)) / 16) + (rectangle.x << (wide ? 1 : 0)) / 80;
  // The last pixel inside is converted and 1 added, giving an exclusive end. At 1x and pitch 16,
  // {96, 32, 160, 16} covers tiles 33 to 35, so the end is 36. Over several rows the range also
  // includes tiles beside the rectangle, whose contents the claims list for transfer.
  uint32_t end_tiles = pitch_tiles * (((rectangle.y + rectangle.height - 1) << (tall ? 1 : 0)) / 16) +
                       ((rectangle.x + rectangle.width - 1) << (wide ? 1 : 0)) / 80 + 1;
  uint32_t depth_first = 0, depth_length = 0, color_first = 0, color_length = 0;
  uint32_t depth_base = resolve_info.depth_register_base, color_base = resolve_info.color_register_base;
  bool color_64bpp = (resolve_info.color_edram_info >> 28) & 1;
  if (clear_depth) {
    depth_first = std::min(first_tiles, kEdramTileCount);
    depth_length = std::min(end_tiles, kEdramTileCount) - depth_first;
  }
  if (clear_color) {
    // In 64bpp colour the same pixels take twice the tiles, so 33 to 36 becomes 66 to 72.
    uint32_t shift = color_64bpp ? 1 : 0;
    color_first = std::min(first_tiles << shift, kEdramTileCount);
    color_length = std::min(end_tiles << shift, kEdramTileCount) - color_first;
  }
  if (clear_depth && clear_color) {
    // Neither clear may run into the other surface's tiles.
    uint32_t depth_start = (depth_base + depth_first) & (kEdramTileCount - 1);
    uint32_t color_start = (color_base + color_first) & (kEdramTileCount - 1);
    // The distance to the other surface is measured modulo the tile count: starts of 100 for depth
    // and 700 for colour allow 600 and 1448 tiles. If both start on the same tile, both lengths
    // become 0 and nothing is claimed.
    depth_length = std::min(depth_length, (color_start - depth_start) & (kEdramTileCount - 1));
    color_length = std::min(color_length, (depth_start - color_start) & (kEdramTileCount - 1));
  }

  RenderTarget* depth_target = nullptr;
  RenderTarget* color_target = nullptr;
  if (clear_depth) {
    uint32_t depth_format = (resolve_info.depth_edram_info >> 24) & 1;
    depth_target =
        GetOrCreateRenderTarget(RenderTargetKey::Make(depth_base, pitch_tiles, msaa_samples, true, depth_format));
  }
  if (clear_color) {
    auto color_format = ColorRenderTargetFormat((resolve_info.color_edram_info >> 24) & 15);
    color_target = GetOrCreateRenderTarget(
        RenderTargetKey::Make(color_base, pitch_tiles, msaa_samples, false, GetColorResourceFormat(color_format)));
  }
  // One failed target does not stop the other from being cleared, so a true result can come with
  // one null target.
  if (!depth_target && !color_target) return false;
  clear_rectangle_out = rectangle;
  depth_target_out = depth_target;
  color_target_out = color_target;
  depth_transfers_out.clear();
  color_transfers_out.clear();
  if (depth_target) {
    ClaimTileRange(depth_target->key(), depth_first, depth_length, &depth_transfers_out, &rectangle);
  }
  if (color_target) {
    ClaimTileRange(color_target->key(), color_first, color_length, &color_transfers_out, &rectangle);
  }
  return true;
}

// Bit 0 stands for depth and bits 1 to 4 for colour 0 to 3. formats_out may be null, else it needs
// an element for every slot, and unbound slots get 0. The interlock path reports nothing bound.
uint32_t RenderTargetCache::GetBoundRenderTargetFormats(uint32_t* formats_out) const {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < kRenderTargetSlotCount; ++i) {
    const RenderTarget* bound = GetPath() == Path::kHostRenderTargets ? last_bound_render_targets_[i] : nullptr;
    if (bound) mask |= 1u << i;
    if (formats_out) formats_out[i] = bound ? bound->key().resource_format() : 0;
  }
  return mask;
}

// Gives the value range for a colour format and the bits of the stored low and high words that a
// write must leave alone. For k_8_8_8_8 with write mask 0111 binary, alpha is not written and its
// bits 0xFF000000 go into keep_mask_low.
PsiColorClampsAndKeepMasks RenderTargetCache::GetPsiColorClampsAndKeepMasks(ColorRenderTargetFormat format,
                                                                            uint32_t write_mask) {
  PsiColorClampsAndKeepMasks result;
  auto clamps = [&](float rgb_low, float rgb_high, float alpha_low, float alpha_high) {
    result.clamp_rgb_low = rgb_low;
    result.clamp_rgb_high = rgb_high;
    result.clamp_alpha_low = alpha_low;
    result.clamp_alpha_high = alpha_high;
  };
  // Per component: the bits it occupies in the low and the high word.
  uint32_t fields[4][2] = {};
  uint32_t components = 0;
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      clamps(0.0f, 1.0f, 0.0f, 1.0f);
      components = 4;
      for (uint32_t i = 0; i < 4; ++i) fields[i][0] = 0xFFu << (8 * i);
      break;
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16: {
      bool is_float = format == ColorRenderTargetFormat::k_2_10_10_10_FLOAT ||
                      format == ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16;
      // Alpha is a 2-bit unorm in the float variants too, so only the colour range widens.
      clamps(0.0f, is_float ? 31.875f : 1.0f, 0.0f, 1.0f);
      components = 4;
      fields[0][0] = 0x3FF;
      fields[1][0] = 0x3FF << 10;
      fields[2][0] = 0x3FF << 20;
      fields[3][0] = 0xC0000000u;
      break;
    }
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      bool is_float =
          format == ColorRenderTargetFormat::k_16_16_FLOAT || format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT;
      // 65504 is the largest finite half-precision value.
      float limit = is_float ? 65504.0f : 32.0f;
      clamps(-limit, limit, -limit, limit);
      // The two-component formats fill the low word alone; the fields set below for the high word
      // are not read for them.
      components = IsColorRenderTargetFormat64bpp(format) ? 4 : 2;
      fields[0][0] = 0xFFFF;
      fields[1][0] = 0xFFFF0000u;
      fields[2][1] = 0xFFFF;
      fields[3][1] = 0xFFFF0000u;
      break;
    }
    case ColorRenderTargetFormat::k_32_FLOAT:
    case ColorRenderTargetFormat::k_32_32_FLOAT: {
      // NaN stands where a limit would be: a min or max that returns its non-NaN operand, as in
      // HLSL, leaves the value unchanged.
      float nan = std::numeric_limits<float>::quiet_NaN();
      clamps(nan, nan, nan, nan);
      if (format == ColorRenderTargetFormat::k_32_FLOAT) {
        components = 1;
        fields[0][0] = fields[0][1] = ~0u;
      } else {
        components = 2;
        fields[0][0] = ~0u;
        fields[1][1] = ~0u;
      }
      break;
    }
    default:
      break;
  }
  // Mask bits for components the format lacks do not count, so k_16_16 with mask 1100 binary
  // writes nothing. Both words are then all ones, including bits outside any field. A format not
  // listed above has 0 components and also ends here.
  if (!(write_mask & ((1u << components) - 1))) {
    result.keep_mask_low = result.keep_mask_high = ~0u;
    return result;
  }
  for (uint32_t i = 0; i < components; ++i) {
    if (write_mask & (1u << i)) continue;
    result.keep_mask_low |= fields[i][0];
    result.keep_mask_high |= fields[i][1];
  }
  return result;
}

// When this is true on the host render target path, claims track host_depth_owner in addition to
// owner.
bool RenderTargetCache::DepthNeedsHostConversion(DepthRenderTargetFormat format) const {
  return format == DepthRenderTargetFormat::kD24FS8 && !FLAGS_depth_float24_convert_in_pixel_shader;
}

// Turns a claim relative to the key's base into one or two absolute ranges inside EDRAM. Base
// 2000, offset 40 and length 100 start at 2040 and end at 2140, giving [2040, 2048) and [0, 92). A
// length of 0 returns 0 with bounds left unset.
uint32_t RenderTargetCache::GetClaimSubranges(RenderTargetKey key, uint32_t start_offset_tiles,
                                              uint32_t length_tiles, uint32_t (&bounds)[2][2]) {
  if (!length_tiles) return 0;
  uint32_t start = (key.base_tiles() + start_offset_tiles) & (kEdramTileCount - 1);
  uint64_t end = uint64_t(start) + length_tiles;
  bounds[0][0] = start;
  bounds[0][1] = uint32_t(std::min<uint64_t>(end, kEdramTileCount));
  if (end <= kEdramTileCount) return 1;
  // The part past the end continues at tile 0 and never reaches the claim's own start. Counting it from the end
  // minus 2048 (not the end masked to 11 bits) keeps claims whose end passes 4096 whole.
  bounds[1][0] = 0;
  bounds[1][1] = uint32_t(std::min<uint64_t>(start, end - kEdramTileCount));
  // A claim starting at tile 0 already covers everything in its first part, so its second part is
  // empty and is not counted.
  return bounds[1][1] ? 2 : 1;
}

// The offset counts from the key's base and may run past the end of EDRAM. With a null transfers
// list ownership changes silently; clear_rectangle, if given, is in the pixels of the target being
// claimed.
void RenderTargetCache::ClaimTileRange(RenderTargetKey key, uint32_t start_offset_tiles, uint32_t length_tiles,
                                       std::vector<OwnershipTransfer>* transfers,
                                       const EdramRectangle* clear_rectangle) {
  uint32_t bounds[2][2];
  uint32_t count = GetClaimSubranges(key, start_offset_tiles, length_tiles, bounds);
  if (!count) return;
  bool track_host_depth = false;
  if (key.is_depth()) {
    uint32_t resource_format = key.resource_format();
    ZIV_ASSERT_MSG(resource_format == uint32_t(DepthRenderTargetFormat::kD24S8) ||
                       resource_format == uint32_t(DepthRenderTargetFormat::kD24FS8),
                   "Illegal resource format");
    track_host_depth = GetPath() == Path::kHostRenderTargets &&
                       DepthNeedsHostConversion(DepthRenderTargetFormat(resource_format));
  }
  for (uint32_t i = 0; i < count; ++i) {
    ClaimSubrange(key, bounds[i][0], bounds[i][1], track_host_depth, transfers, clear_rectangle);
  }
}

// Hands [start, end) to key by splitting the ranges at both ends, replacing the owners between
// them and merging equal neighbours. If A owns everything and B claims [100, 300), the map becomes
// A, B, A with breaks at 100 and 300, and one transfer from A is listed. The ranges must stay
// adjacent throughout, each entry ending where the next begins.
void RenderTargetCache::ClaimSubrange(RenderTargetKey key, uint32_t start, uint32_t end, bool track_host_depth,
                                      std::vector<OwnershipTransfer>* transfers,
                                      const EdramRectangle* clear_rectangle) {
  DepthRenderTargetFormat depth_format = DepthRenderTargetFormat(key.resource_format() & 1);
  auto owned_by_key = [&](TileOwnershipRange& range) {
    return range.owner == key && (!track_host_depth || range.host_depth_owner(depth_format) == key);
  };
  auto it = std::prev(ownership_ranges_.upper_bound(start));
  // A range that key already owns is not split, which avoids a pointless break at start.
  if (it->first < start && !owned_by_key(it->second)) {
    TileOwnershipRange tail = it->second;
    it->second.end_tiles = start;
    it = ownership_ranges_.emplace_hint(std::next(it), start, tail);
  }
  while (it != ownership_ranges_.end() && it->first < end) {
    if (owned_by_key(it->second)) {
      ++it;
      continue;
    }
    // The part beyond end keeps its owners in an entry of its own, so the changes below stop at
    // the claim's edge.
    if (it->second.end_tiles > end) {
      TileOwnershipRange tail = it->second;
      it->second.end_tiles = end;
      ownership_ranges_.emplace_hint(std::next(it), end, tail);
    }
    TileOwnershipRange& range = it->second;
    // Tiles without an owner hold nothing to copy. Tiles that key already owns reach this point
    // only when their host depth owner differs, and they need no copy either.
    if (transfers && !range.owner.IsEmpty() && range.owner != key) {
      uint32_t copy_end = std::min(end, range.end_tiles);
      bool needed = true;
      if (clear_rectangle) {
        // Only the number of remaining pieces matters here: 0 means the clear overwrites every
        // tile of the range, so its old contents need not be copied.
        needed = GetTileRangeRectangles(it->first, copy_end, key.base_tiles(), key.GetPitchTiles(),
                                        key.msaa_samples(), key.Is64bpp(), nullptr, *clear_rectangle) != 0;
      }
      if (needed) {
        RenderTargetKey host_depth_key;
        if (track_host_depth) {
          host_depth_key = range.host_depth_owner(depth_format);
          // An empty key means the owner holds the host depth itself and no second source is
          // needed.
          if (host_depth_key == range.owner) host_depth_key = RenderTargetKey();
        }
        OwnershipTransfer* last = transfers->empty() ? nullptr : &transfers->back();
        // Neighbouring ranges can share an owner yet stay apart in the map because another of
        // their host depth owners differs. Extending the last transfer joins them into one copy.
        if (last && last->end_tiles == it->first && last->source && last->source->key() == range.owner &&
            (last->host_depth_source ? last->host_depth_source->key() : RenderTargetKey()) == host_depth_key) {
          last->end_tiles = copy_end;
        } else {
          auto source_it = render_targets_.find(range.owner);
          RenderTarget* host_depth_source = nullptr;
          bool found = source_it != render_targets_.end() && source_it->second;
          if (found && !host_depth_key.IsEmpty()) {
            auto host_depth_it = render_targets_.find(host_depth_key);
            found = host_depth_it != render_targets_.end() && host_depth_it->second;
            if (found) host_depth_source = host_depth_it->second;
          }
          // A source that no longer exists, or whose creation failed, gives no transfer, but the
          // tiles still change owner below.
          if (found) transfers->push_back({it->first, copy_end, source_it->second, host_depth_source});
        }
      }
    }
    // The owner is replaced after the transfer is recorded, since the code above reads the former
    // one from the same entry.
    range.owner = key;
    if (track_host_depth) range.host_depth_owner(depth_format) = key;
    auto next = std::next(it);
    // Merging requires all keys of the two ranges to match, not just the owner, or the record of
    // who holds the host depth would be lost.
    if (next != ownership_ranges_.end() && next->second.AreKeysEqual(range)) {
      range.end_tiles = next->second.end_tiles;
      ownership_ranges_.erase(next);
    }
    if (it != ownership_ranges_.begin()) {
      auto previous = std::prev(it);
      if (previous->second.AreKeysEqual(range)) {
        previous->second.end_tiles = range.end_tiles;
        ownership_ranges_.erase(it);
        // Erasing invalidates both the iterator and the range reference, so the walk resumes from
        // the merged entry; its end is copied before the erase.
        it = previous;
      }
    }
    ++it;
  }
}

// Walks the same subranges as ClaimTileRange without changing them and stops at the first tile
// range owned by another key. Host depth owners are not considered.
bool RenderTargetCache::ClaimNeedsTransfers(RenderTargetKey key, uint32_t start_offset_tiles,
                                            uint32_t length_tiles) const {
  uint32_t bounds[2][2];
  uint32_t count = GetClaimSubranges(key, start_offset_tiles, length_tiles, bounds);
  for (uint32_t i = 0; i < count; ++i) {
    for (auto it = std::prev(ownership_ranges_.upper_bound(bounds[i][0]));
         it != ownership_ranges_.end() && it->first < bounds[i][1]; ++it) {
      if (!it->second.owner.IsEmpty() && it->second.owner != key) return true;
    }
  }
  return false;
}

void RenderTargetCache::ResetTileOwnership() {
  ownership_ranges_.clear();
  // A single ownerless entry spans all tiles, so the first claims after a reset find no contents
  // to transfer.
  ownership_ranges_.emplace(0, TileOwnershipRange{kEdramTileCount, {}, {}, {}});
}

// Frees every target and forgets who owned the tiles. With shutting_down the ownership map stays
// empty, so no claim may follow until ResetTileOwnership has run. Emptying render_targets_ leaves
// the destructor nothing to delete twice.
void RenderTargetCache::ReleaseAllRenderTargets(bool shutting_down) {
  ownership_ranges_.clear();
  if (!shutting_down) ResetTileOwnership();
  for (auto& entry : render_targets_) delete entry.second;
  render_targets_.clear();
}

// Frees the targets that hold no current tile contents. Any key still named as owner or as host
// depth owner of either depth format is kept, because a later claim may have to copy from it.
void RenderTargetCache::ClearCache() {
  if (render_targets_.empty()) return;
  std::unordered_set<uint32_t> used;
  for (const auto& entry : ownership_ranges_) {
    const TileOwnershipRange& range = entry.second;
    for (RenderTargetKey key : {range.owner, range.host_depth_owner_d24s8, range.host_depth_owner_d24fs8}) {
      if (!key.IsEmpty()) used.insert(key.key);
    }
  }
  for (auto it = render_targets_.begin(); it != render_targets_.end();) {
    if (used.count(it->first.key)) {
      ++it;
      continue;
    }
    // The pointer may be null for a target that could not be created; deleting null does nothing,
    // and the erased key can then be tried again.
    delete it->second;
    it = render_targets_.erase(it);
  }
}

}  // namespace ziv::graphics
