#include "graphics/pipeline/render_target/cache.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "base/assert.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"

ZIV_DEFINE_FLAG_BOOL(mrt_edram_used_range_clamp_to_min, true, "GPU", "Clamp MRT EDRAM used range to minimum");
ZIV_DEFINE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend, true, "GPU",
                     "Execute unclipped draw VS on CPU for PSI render backend");
ZIV_DEFINE_FLAG_BOOL(snorm16_render_target_full_range, true, "GPU", "Use full range for SNORM16 render targets");
ZIV_DEFINE_FLAG_BOOL(direct_host_resolve, true, "GPU",
                     "Resolve from host render targets directly to shared memory when possible");

namespace ziv::graphics {

uint32_t SubtractRectangle(const EdramRectangle& a, const EdramRectangle& cut, EdramRectangle* out) {
  uint64_t a_right = uint64_t(a.x) + a.width, a_bottom = uint64_t(a.y) + a.height;
  uint64_t cut_right = uint64_t(cut.x) + cut.width, cut_bottom = uint64_t(cut.y) + cut.height;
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
  uint64_t overlap_top = std::max<uint64_t>(a.y, cut.y);
  uint64_t overlap_bottom = std::min(a_bottom, cut_bottom);
  if (cut.y > a.y) put(a.x, a.y, a.width, cut.y - a.y);
  if (cut.x > a.x) put(a.x, overlap_top, cut.x - a.x, overlap_bottom - overlap_top);
  if (cut_right < a_right) put(cut_right, overlap_top, a_right - cut_right, overlap_bottom - overlap_top);
  if (cut_bottom < a_bottom) put(a.x, cut_bottom, a.width, a_bottom - cut_bottom);
  return count;
}

uint32_t GetTileRangeRectangles(uint32_t start_tiles, uint32_t end_tiles, uint32_t base_tiles, uint32_t pitch_tiles,
                                uint32_t msaa_samples, bool is_64bpp, EdramRectangle* out,
                                const EdramRectangle& cut) {
  if (start_tiles >= end_tiles || !pitch_tiles) return 0;
  uint32_t wrap = start_tiles < base_tiles ? kEdramTileCount : 0;
  uint32_t s = start_tiles + wrap - base_tiles;
  uint32_t e = end_tiles + wrap - base_tiles;
  uint32_t w = kEdramTileWidthSamples >> ((msaa_samples == 2 ? 1 : 0) + (is_64bpp ? 1 : 0));
  uint32_t h = kEdramTileHeightSamples >> (msaa_samples != 0 ? 1 : 0);
  uint32_t r0 = s / pitch_tiles, c0 = s % pitch_tiles;
  uint32_t r1 = (e + pitch_tiles - 1) / pitch_tiles - 1;
  uint32_t c1 = e - pitch_tiles * r1;
  uint32_t rows = r1 - r0 + 1;
  uint32_t count = 0;
  auto emit = [&](const EdramRectangle& rectangle) {
    count += SubtractRectangle(rectangle, cut, out ? out + count : nullptr);
  };
  if (c0 != 0 || rows == 1) {
    emit({c0 * w, r0 * h, ((rows == 1 ? c1 : pitch_tiles) - c0) * w, h});
    if (rows == 1) return count;
  }
  uint32_t full_rows = rows - (c0 != 0 ? 1 : 0) - (c1 != pitch_tiles ? 1 : 0);
  if (full_rows) emit({0, (r0 + (c0 != 0 ? 1 : 0)) * h, pitch_tiles * w, full_rows * h});
  if (c1 != pitch_tiles) emit({0, r1 * h, c1 * w, h});
  return count;
}

RenderTargetCache::RenderTargetCache(uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : draw_resolution_scale_x_(std::max<uint32_t>(draw_resolution_scale_x, 1)),
      draw_resolution_scale_y_(std::max<uint32_t>(draw_resolution_scale_y, 1)) {
  ResetTileOwnership();
}

RenderTargetCache::~RenderTargetCache() {
  // Render targets of a subclass must be released by its own destructor, while their virtual parts still exist;
  // here only what is left is deleted.
  for (auto& entry : render_targets_) delete entry.second;
}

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
  render_targets_.emplace(key, render_target);
  return render_target;
}

bool RenderTargetCache::DepthNeedsHostConversion(DepthRenderTargetFormat format) const {
  return format == DepthRenderTargetFormat::kD24FS8 && !FLAGS_depth_float24_convert_in_pixel_shader;
}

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
  return bounds[1][1] ? 2 : 1;
}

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

void RenderTargetCache::ClaimSubrange(RenderTargetKey key, uint32_t start, uint32_t end, bool track_host_depth,
                                      std::vector<OwnershipTransfer>* transfers,
                                      const EdramRectangle* clear_rectangle) {
  DepthRenderTargetFormat depth_format = DepthRenderTargetFormat(key.resource_format() & 1);
  auto owned_by_key = [&](TileOwnershipRange& range) {
    return range.owner == key && (!track_host_depth || range.host_depth_owner(depth_format) == key);
  };
  auto it = std::prev(ownership_ranges_.upper_bound(start));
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
    if (it->second.end_tiles > end) {
      TileOwnershipRange tail = it->second;
      it->second.end_tiles = end;
      ownership_ranges_.emplace_hint(std::next(it), end, tail);
    }
    TileOwnershipRange& range = it->second;
    if (transfers && !range.owner.IsEmpty() && range.owner != key) {
      uint32_t copy_end = std::min(end, range.end_tiles);
      bool needed = true;
      if (clear_rectangle) {
        needed = GetTileRangeRectangles(it->first, copy_end, key.base_tiles(), key.GetPitchTiles(),
                                        key.msaa_samples(), key.Is64bpp(), nullptr, *clear_rectangle) != 0;
      }
      if (needed) {
        RenderTargetKey host_depth_key;
        if (track_host_depth) {
          host_depth_key = range.host_depth_owner(depth_format);
          if (host_depth_key == range.owner) host_depth_key = RenderTargetKey();
        }
        OwnershipTransfer* last = transfers->empty() ? nullptr : &transfers->back();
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
          if (found) transfers->push_back({it->first, copy_end, source_it->second, host_depth_source});
        }
      }
    }
    range.owner = key;
    if (track_host_depth) range.host_depth_owner(depth_format) = key;
    auto next = std::next(it);
    if (next != ownership_ranges_.end() && next->second.AreKeysEqual(range)) {
      range.end_tiles = next->second.end_tiles;
      ownership_ranges_.erase(next);
    }
    if (it != ownership_ranges_.begin()) {
      auto previous = std::prev(it);
      if (previous->second.AreKeysEqual(range)) {
        previous->second.end_tiles = range.end_tiles;
        ownership_ranges_.erase(it);
        it = previous;
      }
    }
    ++it;
  }
}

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
  ownership_ranges_.emplace(0, TileOwnershipRange{kEdramTileCount, {}, {}, {}});
}

void RenderTargetCache::ReleaseAllRenderTargets(bool shutting_down) {
  ownership_ranges_.clear();
  if (!shutting_down) ResetTileOwnership();
  for (auto& entry : render_targets_) delete entry.second;
  render_targets_.clear();
}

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
    delete it->second;
    it = render_targets_.erase(it);
  }
}

}  // namespace ziv::graphics
