#include "graphics/pipeline/texture/cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>

#include "base/clock.h"
#include "base/threading.h"
#include "cvar/cvar.h"
#include "graphics/format_info.h"
#include "graphics/gpu_log.h"

ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_render_to_texture, 24, "GPU",
                      "Texture cache memory limit for render-to-texture (MB)")
    .range(1, 256)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_soft, 384, "GPU", "Soft texture cache memory limit (MB)")
    .range(64, 4096)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_hard, 768, "GPU", "Hard texture cache memory limit (MB)")
    .range(128, 8192)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_soft_lifetime, 30, "GPU",
                      "Soft texture cache memory limit lifetime (seconds)")
    .range(1, 3600);
ZIV_DEFINE_FLAG_BOOL(gpu_3d_to_2d_texture, true, "GPU",
                     "Sample problematic 3D textures through 2D-compatible wrappers")
    .lifecycle(ziv::cvar::Lifecycle::kNormal);
ZIV_DEFINE_FLAG_INT32(anisotropic_override, 3, "GPU",
                      "Forces anisotropic filtering for eligible textures.\n"
                      "Higher values keep textures sharper at oblique angles, but increase texture sampling cost.\n"
                      " -1 = No override\n"
                      "  0 = Disable anisotropic filtering\n"
                      "  1 = Force 1x anisotropic filtering\n"
                      "  2 = Force 2x anisotropic filtering\n"
                      "  3 = Force 4x anisotropic filtering\n"
                      "  4 = Force 8x anisotropic filtering\n"
                      "  5 = Force 16x anisotropic filtering")
    .range(-1, 5)
    .lifecycle(ziv::cvar::Lifecycle::kNormal);
ZIV_DEFINE_FLAG_INT32(draw_resolution_scale_x, 1, "GPU", "Draw resolution scale X (1 = no scaling)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(draw_resolution_scale_y, 1, "GPU", "Draw resolution scale Y (1 = no scaling)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(resolution_scale, 1, "GPU",
                      "Draw resolution scale for both X and Y axes (same as setting draw_resolution_scale_x and "
                      "draw_resolution_scale_y)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(pre_mask_resolve_l2_block, true, "GPU",
                     "Pre-mask scaled resolve L2 blocks to the write range before iterating");

namespace ziv::graphics {

namespace {

// The pages of word w that lie in [first_page, last_page].
uint32_t PageMask(uint32_t w, uint32_t first_page, uint32_t last_page) {
  uint32_t mask = ~uint32_t(0);
  if (w == first_page >> 5) mask &= ~uint32_t(0) << (first_page & 31);
  if (w == last_page >> 5) mask &= ~uint32_t(0) >> (31 - (last_page & 31));
  return mask;
}

// The page words of second-level word v that lie in [first_word, last_word].
uint64_t BlockMask(uint32_t v, uint32_t first_word, uint32_t last_word) {
  uint64_t mask = ~uint64_t(0);
  if (v == first_word >> 6) mask &= ~uint64_t(0) << (first_word & 63);
  if (v == last_word >> 6) mask &= ~uint64_t(0) >> (63 - (last_word & 63));
  return mask;
}

}  // namespace

void ScaledResolveMarks::Clear() {
  pages_.fill(0);
  blocks_.fill(0);
}

void ScaledResolveMarks::Mark(uint32_t start, uint32_t length) {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  for (uint32_t w = first_page >> 5; w <= last_page >> 5; ++w) {
    pages_[w] |= PageMask(w, first_page, last_page);
    blocks_[w >> 6] |= uint64_t(1) << (w & 63);
  }
}

bool ScaledResolveMarks::IsAnyMarked(uint32_t start, uint32_t length) const {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    uint64_t bits = blocks_[v] & BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      if (pages_[w] & PageMask(w, first_page, last_page)) return true;
    }
  }
  return false;
}

void ScaledResolveMarks::Unmark(uint32_t address_first, uint32_t address_last, bool pre_mask) {
  address_last = std::min(address_last, kGuestSize - 1);
  if (address_first > address_last) return;
  uint32_t first_page = address_first >> 12, last_page = address_last >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    uint64_t bits = blocks_[v];
    if (pre_mask) bits &= BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      if (w < first_word || w > last_word) continue;
      pages_[w] &= ~PageMask(w, first_page, last_page);
      if (!pages_[w]) blocks_[v] &= ~(uint64_t(1) << (w & 63));
    }
  }
}

size_t TextureCache::TextureKeyHasher::operator()(const TextureKey& key) const {
  return size_t(XXH3_64bits(key.words, sizeof(key.words)));
}

void TextureCache::TextureKey::LogAction(std::string_view action) const {
  static const char* const kDimensionNames[] = {"1D", "2D", "3D", "cube"};
  const FormatInfo* format_info = FormatInfo::Get(format());
  ZIV_TRACE(GpuLog(),
            "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} (pitch {}), mips at "
            "0x{:08X}",
            action, tiled() ? "tiled" : "linear", scaled_resolve() ? "scaled " : "", GetWidth(), GetHeight(),
            GetDepthOrArraySize(), dimension() <= 3 ? kDimensionNames[dimension()] : "unknown",
            format_info ? format_info->name : "", GetMipCount(), packed_mips() ? "" : "un",
            mip_max_level() ? "s" : "", GetBaseAddress(), GetPitchTexels(), GetMipAddress());
}

bool TextureCache::GetConfigResolutionScale(uint32_t& x_out, uint32_t& y_out) {
  int32_t x = FLAGS_draw_resolution_scale_x, y = FLAGS_draw_resolution_scale_y;
  if (cvar::HasNonDefaultValue("resolution_scale")) {
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_x")) x = FLAGS_resolution_scale;
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_y")) y = FLAGS_resolution_scale;
  }
  x = std::max(x, 1);
  y = std::max(y, 1);
  x_out = uint32_t(std::min(x, 7));
  y_out = uint32_t(std::min(y, 7));
  return x <= 7 && y <= 7;
}

TextureCache::Texture::Texture(TextureCache& cache, const TextureKey& key, bool tracked)
    : cache_(cache),
      key_(key),
      last_usage_submission_index_(cache.current_submission_index_),
      last_usage_time_(cache.current_submission_time_),
      tracked_(tracked) {
  if (!tracked_) return;
  used_previous_ = cache_.texture_used_last_;
  if (used_previous_) {
    used_previous_->used_next_ = this;
  } else {
    cache_.texture_used_first_ = this;
  }
  cache_.texture_used_last_ = this;
}

TextureCache::Texture::~Texture() {
  if (tracked_) {
    (used_previous_ ? used_previous_->used_next_ : cache_.texture_used_first_) = used_next_;
    (used_next_ ? used_next_->used_previous_ : cache_.texture_used_last_) = used_previous_;
  }
  cache_.textures_total_host_memory_usage_ -= host_memory_usage_;
}

void TextureCache::Texture::SetHostMemoryUsage(uint64_t new_usage) {
  cache_.textures_total_host_memory_usage_ = cache_.textures_total_host_memory_usage_ - host_memory_usage_ + new_usage;
  host_memory_usage_ = new_usage;
}

void TextureCache::Texture::MarkAsUsed() {
  if (!tracked_ || last_usage_submission_index_ >= cache_.current_submission_index_) return;
  last_usage_submission_index_ = cache_.current_submission_index_;
  last_usage_time_ = cache_.current_submission_time_;
  if (!used_next_) return;  // already the most recent
  (used_previous_ ? used_previous_->used_next_ : cache_.texture_used_first_) = used_next_;
  used_next_->used_previous_ = used_previous_;
  used_previous_ = cache_.texture_used_last_;
  used_next_ = nullptr;
  cache_.texture_used_last_->used_next_ = this;
  cache_.texture_used_last_ = this;
}

TextureCache::TextureCache(SharedMemory& shared_memory, uint32_t draw_resolution_scale_x,
                           uint32_t draw_resolution_scale_y)
    : shared_memory_(shared_memory),
      draw_resolution_scale_x_(std::clamp<uint32_t>(draw_resolution_scale_x, 1, 7)),
      draw_resolution_scale_y_(std::clamp<uint32_t>(draw_resolution_scale_y, 1, 7)) {
  textures_.max_load_factor(1.0f);
  textures_.rehash(8);
  if (IsDrawResolutionScaled()) {
    scaled_resolve_marks_ = std::make_unique<ScaledResolveMarks>();
    scaled_resolve_global_watch_ =
        shared_memory_.RegisterGlobalWatch(ScaledResolveGlobalWatchCallbackThunk, this);
  }
}

TextureCache::~TextureCache() {
  ResetTextureBindings(false);
  DestroyAllTextures();
  if (scaled_resolve_global_watch_) shared_memory_.UnregisterGlobalWatch(scaled_resolve_global_watch_);
}

void TextureCache::MarkRangeAsResolved(uint32_t start, uint32_t length) {
  if (!length) return;
  start &= ScaledResolveMarks::kGuestSize - 1;
  length = std::min(length, ScaledResolveMarks::kGuestSize - start);
  if (scaled_resolve_marks_) {
    std::lock_guard lock(thread::global_critical_region::mutex());
    scaled_resolve_marks_->Mark(start, length);
  }
  shared_memory_.RangeWrittenByGpu(start, length);
}

bool TextureCache::IsRangeScaledResolved(uint32_t start, uint32_t length) const {
  if (!scaled_resolve_marks_) return false;
  start = std::min(start, ScaledResolveMarks::kGuestSize);
  length = std::min(length, ScaledResolveMarks::kGuestSize - start);
  if (!length) return false;
  std::lock_guard lock(thread::global_critical_region::mutex());
  return scaled_resolve_marks_->IsAnyMarked(start, length);
}

void TextureCache::ScaledResolveGlobalWatchCallbackThunk(SharedMemory::GlobalLock&, void* context,
                                                         uint32_t address_first, uint32_t address_last,
                                                         bool invalidated_by_gpu) {
  // Resolves and memory export keep their marks; only CPU writes make the pages unscaled again.
  if (invalidated_by_gpu) return;
  auto* cache = static_cast<TextureCache*>(context);
  cache->scaled_resolve_marks_->Unmark(address_first, address_last, FLAGS_pre_mask_resolve_l2_block);
}

TextureCache::Texture* TextureCache::AddTexture(std::unique_ptr<Texture> texture) {
  Texture* raw = texture.get();
  textures_[raw->key()] = std::move(texture);
  return raw;
}

TextureCache::Texture* TextureCache::FindTexture(const TextureKey& key) const {
  auto it = textures_.find(key);
  return it != textures_.end() ? it->second.get() : nullptr;
}

uint32_t TextureCache::ResetTextureBindings(bool notify) {
  uint32_t reset_mask = 0;
  for (uint32_t i = 0; i < kBindingCount; ++i) {
    if (texture_bindings_[i].key.is_valid()) reset_mask |= uint32_t(1) << i;
    texture_bindings_[i].Reset();
  }
  texture_bindings_in_sync_ &= ~reset_mask;
  if (notify && reset_mask) OnBindingsReset(reset_mask);
  return reset_mask;
}

void TextureCache::DestroyAllTextures() { textures_.clear(); }

void TextureCache::ClearCache() {
  ResetTextureBindings(true);
  DestroyAllTextures();
}

void TextureCache::BeginSubmission(uint64_t new_submission_index) {
  BeginSubmissionAt(new_submission_index, chrono::Clock::QueryHostNanoseconds() / 1000000);
}

void TextureCache::BeginSubmissionAt(uint64_t new_submission_index, uint64_t now_ms) {
  current_submission_index_ = new_submission_index;
  current_submission_time_ = now_ms;
}

void TextureCache::BeginFrame() { ResetTextureBindings(true); }

void TextureCache::OnSubmissionCompleted(uint64_t completed_submission_index) {
  EvictTextures(completed_submission_index, chrono::Clock::QueryHostNanoseconds() / 1000000);
}

void TextureCache::EvictTextures(uint64_t completed_submission_index, uint64_t now_ms) {
  uint64_t extra = uint64_t(std::max(FLAGS_texture_cache_memory_limit_render_to_texture, 0)) *
                   (uint64_t(draw_resolution_scale_x_) * draw_resolution_scale_y_ - 1);
  uint64_t soft = uint64_t(std::max(FLAGS_texture_cache_memory_limit_soft, 0)) + extra;
  uint64_t hard = uint64_t(std::max(FLAGS_texture_cache_memory_limit_hard, 0)) + extra;
  uint64_t lifetime_ms = uint64_t(std::max(FLAGS_texture_cache_memory_limit_soft_lifetime, 0)) * 1000;
  bool bindings_reset = false;
  while (texture_used_first_) {
    Texture* head = texture_used_first_;
    uint64_t used_mb = (textures_total_host_memory_usage_ + ((1 << 20) - 1)) >> 20;
    if (used_mb <= soft && used_mb <= hard) break;
    if (head->last_usage_submission_index_ > completed_submission_index) break;
    if (used_mb <= hard && now_ms < head->last_usage_time_ + lifetime_ms) break;
    if (!bindings_reset) {
      ResetTextureBindings(true);
      bindings_reset = true;
    }
    auto it = textures_.find(head->key());
    if (it == textures_.end() || it->second.get() != head) {
      // Tracked but not in the table: can only be unlinked, not destroyed, by the cache.
      break;
    }
    textures_.erase(it);
  }
}

}  // namespace ziv::graphics
