/*
 * Decodes guest texture fetch constants into keys, keeps one host texture per key loaded as guest
 * memory changes, and evicts the least recently used ones when host memory exceeds its limits.
 * RequestTextures drives the main path: find or create the texture, request its guest ranges, load
 * the outdated parts, then watch them. A watch that fires flags the texture, and the next
 * RequestTextures resets the bindings so that they are looked up again. Bindings hold raw
 * pointers, so clearing and eviction reset them before destroying textures. State shared with the
 * watch callbacks is guarded by the global critical region.
 */
#include "graphics/pipeline/texture/cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>

#include "base/clock.h"
#include "base/threading.h"
#include "cvar/cvar.h"
#include "graphics/flags.h"
#include "graphics/format_info.h"
#include "graphics/gpu_log.h"

// EvictTextures adds this amount to both limits once for each extra multiple of the unscaled area,
// so it has no effect at 1x1.
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_render_to_texture, 24, "GPU",
                      "Texture cache memory limit for render-to-texture (MB)")
    .range(1, 256)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(texture_cache_memory_limit_soft, 384, "GPU", "Soft texture cache memory limit (MB)")
    .range(64, 4096)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// May be set below the soft limit; eviction then starts at this limit and ignores the texture
// lifetime.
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
// The range accepts 8, but GetConfigResolutionScale lowers it to 7 and reports that by returning
// false.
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
// Affects just the number of page words visited in ScaledResolveMarks::Unmark; the resulting marks
// are the same either way.
ZIV_DEFINE_FLAG_BOOL(pre_mask_resolve_l2_block, true, "GPU",
                     "Pre-mask scaled resolve L2 blocks to the write range before iterating");

namespace ziv::graphics {

namespace {

// The pages of word w that lie in [first_page, last_page].
uint32_t PageMask(uint32_t w, uint32_t first_page, uint32_t last_page) {
  // With pages 35 to 40, word 1 loses bits 0-2 at the low end and bits 9-31 at the high end,
  // leaving 0x1F8. A word strictly between the two ends keeps all 32 bits.
  uint32_t mask = ~uint32_t(0);
  if (w == first_page >> 5) mask &= ~uint32_t(0) << (first_page & 31);
  // Subtracting from 31 keeps the shift within 0-31; a shift by 32 would be undefined.
  if (w == last_page >> 5) mask &= ~uint32_t(0) >> (31 - (last_page & 31));
  return mask;
}

// The page words of second-level word v that lie in [first_word, last_word].
uint64_t BlockMask(uint32_t v, uint32_t first_word, uint32_t last_word) {
  // Same trimming one level up: a second-level word covers 64 page words, which is 2048 pages or 8
  // MB.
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

// Length 0 breaks the precondition, because the last page is taken from start + length - 1 and
// would wrap at start 0. Partly covered pages are marked whole: start 0x1F000 with length 0x2000
// touches pages 31 and 32, so bit 31 of word 0 and bit 0 of word 1 are set.
void ScaledResolveMarks::Mark(uint32_t start, uint32_t length) {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  for (uint32_t w = first_page >> 5; w <= last_page >> 5; ++w) {
    pages_[w] |= PageMask(w, first_page, last_page);
    // Keeps the invariant that a second-level bit is set exactly when its page word is not zero;
    // both scans rely on it to skip words.
    blocks_[w >> 6] |= uint64_t(1) << (w & 63);
  }
}

bool ScaledResolveMarks::IsAnyMarked(uint32_t start, uint32_t length) const {
  uint32_t first_page = start >> 12, last_page = (start + length - 1) >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    // Starts from the non-zero page words of the range, so unmarked 128 KB blocks cost nothing.
    uint64_t bits = blocks_[v] & BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      // A non-zero word at either end of the range may be marked just for pages outside it, so the
      // page mask has to be applied before answering.
      if (pages_[w] & PageMask(w, first_page, last_page)) return true;
    }
  }
  return false;
}

void ScaledResolveMarks::Unmark(uint32_t address_first, uint32_t address_last, bool pre_mask) {
  // An inclusive end past the guest space is cut to its last byte, and a range that starts beyond
  // it is then dropped by the next check. Without the cut the word indices could run past the
  // arrays.
  address_last = std::min(address_last, kGuestSize - 1);
  if (address_first > address_last) return;
  uint32_t first_page = address_first >> 12, last_page = address_last >> 12;
  uint32_t first_word = first_page >> 5, last_word = last_page >> 5;
  for (uint32_t v = first_word >> 6; v <= last_word >> 6; ++v) {
    // Iterates over a copy, so clearing bits of blocks_ inside the loop doesn't disturb the scan.
    uint64_t bits = blocks_[v];
    if (pre_mask) bits &= BlockMask(v, first_word, last_word);
    while (bits) {
      uint32_t w = v * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      // Needed when pre_mask is off. PageMask returns all ones for a word that is neither the
      // first nor the last of the range, so a word outside it would lose all its marks.
      if (w < first_word || w > last_word) continue;
      pages_[w] &= ~PageMask(w, first_page, last_page);
      // The second-level bit goes away only once the whole word is empty; pages outside the
      // written range may still be marked.
      if (!pages_[w]) blocks_[v] &= ~(uint64_t(1) << (w & 63));
    }
  }
}

// Hashing raw bytes agrees with operator== because the key has no padding and its unlisted bits
// stay zero.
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

// An axis flag that differs from its default wins over resolution_scale. With resolution_scale 3
// and draw_resolution_scale_x 2 the result is 2 by 3. An axis flag equal to its default counts as
// not set and takes the common value.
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
  // Tests the values before the cut to 7, so a request of 8 gives 7 in the outputs and false here.
  return x <= 7 && y <= 7;
}

namespace {

texture_util::TextureGuestLayout LayoutOfKey(const TextureCache::TextureKey& key) {
  // Depends on the key alone, so FindOrCreateTexture can get the sizes before a texture exists.
  // The scaled resolve bit isn't passed, so the sizes are those of the guest data even for a
  // scaled texture.
  return texture_util::GetGuestTextureLayout(texture_util::DataDimension(key.dimension()), key.pitch(), key.GetWidth(),
                                             key.GetHeight(), key.GetDepthOrArraySize(), key.tiled(),
                                             TextureFormat(key.format()), key.packed_mips(), key.base_page() != 0,
                                             key.mip_max_level());
}

}  // namespace

// A part with a non-zero guest size starts outdated, which makes the first load fetch it; a part
// of size 0 is neither loaded nor watched. The flags read guest_layout_, so that member has to
// stay declared before them.
TextureCache::Texture::Texture(TextureCache& cache, const TextureKey& key, bool tracked)
    : cache_(cache),
      key_(key),
      guest_layout_(LayoutOfKey(key)),
      base_outdated_(guest_layout_.base_size != 0),
      mips_outdated_(guest_layout_.mips_size != 0),
      outdated_bits_(uint32_t(base_outdated_) | (uint32_t(mips_outdated_) << 1)),
      last_usage_submission_index_(cache.current_submission_index_),
      last_usage_time_(cache.current_submission_time_),
      tracked_(tracked) {
  // An untracked texture stays out of the usage list, so eviction doesn't reach it, though its
  // host memory still counts in the cache's total.
  if (!tracked_) return;
  used_previous_ = cache_.texture_used_last_;
  if (used_previous_) {
    used_previous_->used_next_ = this;
  } else {
    cache_.texture_used_first_ = this;
  }
  // New textures join at the most recent end with the current submission's stamps, which keeps the
  // list ordered from oldest to newest use.
  cache_.texture_used_last_ = this;
}

TextureCache::Texture::~Texture() {
  if (base_watch_ || mips_watch_) {
    std::lock_guard lock(thread::global_critical_region::mutex());
    // WatchCallback clears a handle when its watch fires, so just the watches still pending are
    // released.
    if (mips_watch_) cache_.shared_memory_.UnwatchMemoryRange(mips_watch_);
    if (base_watch_) cache_.shared_memory_.UnwatchMemoryRange(base_watch_);
  }
  if (tracked_) {
    (used_previous_ ? used_previous_->used_next_ : cache_.texture_used_first_) = used_next_;
    (used_next_ ? used_next_->used_previous_ : cache_.texture_used_last_) = used_previous_;
  }
  // Gives back this texture's share of the total; the eviction loop depends on this to see its
  // progress.
  cache_.textures_total_host_memory_usage_ -= host_memory_usage_;
}

// Replaces the texture's old share rather than adding to it: a total of 100 with an old usage of
// 30 and a new one of 50 becomes 120.
void TextureCache::Texture::SetHostMemoryUsage(uint64_t new_usage) {
  cache_.textures_total_host_memory_usage_ = cache_.textures_total_host_memory_usage_ - host_memory_usage_ + new_usage;
  host_memory_usage_ = new_usage;
}

void TextureCache::Texture::LogAction(std::string_view action) const {
  static const char* const kDimensionNames[] = {"1D", "2D", "3D", "cube"};
  const FormatInfo* format_info = FormatInfo::Get(key_.format());
  ZIV_TRACE(GpuLog(),
            "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} (pitch {}, size 0x{:08X}), "
            "mips at 0x{:08X} (size 0x{:08X})",
            action, key_.tiled() ? "tiled" : "linear", key_.scaled_resolve() ? "scaled " : "", key_.GetWidth(),
            key_.GetHeight(), key_.GetDepthOrArraySize(),
            key_.dimension() <= 3 ? kDimensionNames[key_.dimension()] : "unknown", format_info->name,
            key_.GetMipCount(), key_.packed_mips() ? "" : "un", key_.mip_max_level() ? "s" : "", key_.GetBaseAddress(),
            key_.GetPitchTexels(), guest_layout_.base_size, key_.GetMipAddress(), guest_layout_.mips_size);
}

// The argument tells the parts apart: 0 for the base, 1 for the mips, as passed in
// MakeUpToDateAndWatch. The handle is dropped because a fired watch is spent; the part is watched
// again after its next load.
void TextureCache::Texture::WatchCallback(SharedMemory::GlobalLock&, void* context, void*, uint64_t argument, bool) {
  auto* texture = static_cast<Texture*>(context);
  if (argument) {
    texture->mips_watch_ = nullptr;
    texture->mips_outdated_ = true;
    texture->outdated_bits_.fetch_or(2, std::memory_order_acq_rel);
  } else {
    texture->base_watch_ = nullptr;
    texture->base_outdated_ = true;
    texture->outdated_bits_.fetch_or(1, std::memory_order_acq_rel);
  }
  // Stored after the texture's own flags, with release order, so that the exchange in
  // RequestTextures that sees it also sees them.
  texture->cache_.texture_outdated_.store(1, std::memory_order_release);
}

// Touches only parts that are both loaded and outdated. A part that is up to date still has its
// watch, and watching it again would overwrite the handle and lose the old one.
void TextureCache::Texture::MakeUpToDateAndWatch(bool base, bool mips) {
  SharedMemory& shared_memory = cache_.shared_memory_;
  if (base && base_outdated_) {
    base_outdated_ = false;
    base_watch_ =
        shared_memory.WatchMemoryRange(key_.GetBaseAddress(), guest_layout_.base_size, WatchCallback, this, nullptr, 0);
    outdated_bits_.fetch_and(~1u, std::memory_order_acq_rel);
  }
  if (mips && mips_outdated_) {
    mips_outdated_ = false;
    mips_watch_ =
        shared_memory.WatchMemoryRange(key_.GetMipAddress(), guest_layout_.mips_size, WatchCallback, this, nullptr, 1);
    outdated_bits_.fetch_and(~2u, std::memory_order_acq_rel);
  }
}

// Requires a newer submission than the last stamp, so repeated use within one submission costs a
// single comparison.
void TextureCache::Texture::MarkAsUsed() {
  if (!tracked_ || last_usage_submission_index_ >= cache_.current_submission_index_) return;
  // Stamps come before the position check so that a texture already at the recent end is refreshed
  // too; EvictTextures reads both stamps.
  last_usage_submission_index_ = cache_.current_submission_index_;
  last_usage_time_ = cache_.current_submission_time_;
  if (!used_next_) return;  // already the most recent
  (used_previous_ ? used_previous_->used_next_ : cache_.texture_used_first_) = used_next_;
  // The early return above guarantees a next texture, so this pointer isn't null, and the list's
  // last texture is another one than this.
  used_next_->used_previous_ = used_previous_;
  used_previous_ = cache_.texture_used_last_;
  used_next_ = nullptr;
  cache_.texture_used_last_->used_next_ = this;
  cache_.texture_used_last_ = this;
}

TextureCache::TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                           uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : register_file_(register_file),
      shared_memory_(shared_memory),
      draw_resolution_scale_x_(std::clamp<uint32_t>(draw_resolution_scale_x, 1, 7)),
      draw_resolution_scale_y_(std::clamp<uint32_t>(draw_resolution_scale_y, 1, 7)) {
  textures_.max_load_factor(1.0f);
  textures_.rehash(8);
  if (IsDrawResolutionScaled()) {
    // Created before the global watch is registered, because the callback dereferences the marks
    // without a null check.
    scaled_resolve_marks_ = std::make_unique<ScaledResolveMarks>();
    scaled_resolve_global_watch_ =
        shared_memory_.RegisterGlobalWatch(ScaledResolveGlobalWatchCallbackThunk, this);
  }
}

// Textures are destroyed here in the body, while the usage list, the memory total and the other
// members their destructors touch still exist. The host isn't notified of the reset, since the
// derived part of the object is already gone and the virtual call wouldn't reach it.
TextureCache::~TextureCache() {
  ResetTextureBindings(false);
  DestroyAllTextures();
  if (scaled_resolve_global_watch_) shared_memory_.UnregisterGlobalWatch(scaled_resolve_global_watch_);
}

void TextureCache::MarkRangeAsResolved(uint32_t start, uint32_t length) {
  if (!length) return;
  // Wraps the address into the 512 MB guest space, then cuts the length at its end instead of
  // wrapping it. Start 0x1FFFF000 with length 0x3000 marks 0x1000 bytes. The masked start leaves
  // at least one byte, so Mark's rule of a non-zero length holds.
  start &= ScaledResolveMarks::kGuestSize - 1;
  length = std::min(length, ScaledResolveMarks::kGuestSize - start);
  if (scaled_resolve_marks_) {
    // The lock covers just the marking and is released before the shared memory is told of the
    // write.
    std::lock_guard lock(thread::global_critical_region::mutex());
    scaled_resolve_marks_->Mark(start, length);
  }
  shared_memory_.RangeWrittenByGpu(start, length);
}

bool TextureCache::IsRangeScaledResolved(uint32_t start, uint32_t length) const {
  if (!scaled_resolve_marks_) return false;
  // Unlike in MarkRangeAsResolved, the start is clamped, not wrapped: a range beyond the guest
  // space ends up with length 0 and counts as unmarked.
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
  // The global lock arrives as the first parameter, so it isn't taken again here.
  cache->scaled_resolve_marks_->Unmark(address_first, address_last, FLAGS_pre_mask_resolve_l2_block);
}

TextureCache::Texture* TextureCache::AddTexture(std::unique_ptr<Texture> texture) {
  Texture* raw = texture.get();
  // Replacing an entry destroys the former texture, whose destructor unlinks it from the usage
  // list and subtracts its memory.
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
    // Only bindings with a valid key lose their in-sync bit. An empty one would decode to empty
    // again until its fetch constant is written, so it can stay in sync.
    if (texture_bindings_[i].key.is_valid()) reset_mask |= uint32_t(1) << i;
    texture_bindings_[i].Reset();
  }
  texture_bindings_in_sync_ &= ~reset_mask;
  if (notify && reset_mask) OnBindingsReset(reset_mask);
  return reset_mask;
}

void TextureCache::DestroyAllTextures() { textures_.clear(); }

void TextureCache::ClearCache() {
  // Has to come first, since the bindings point at the textures about to be destroyed.
  ResetTextureBindings(true);
  DestroyAllTextures();
}

void TextureCache::BeginSubmission(uint64_t new_submission_index) {
  // Nanoseconds become milliseconds, the unit and clock that OnSubmissionCompleted also uses, so
  // texture ages can be compared.
  BeginSubmissionAt(new_submission_index, chrono::Clock::QueryHostNanoseconds() / 1000000);
}

void TextureCache::BeginSubmissionAt(uint64_t new_submission_index, uint64_t now_ms) {
  current_submission_index_ = new_submission_index;
  current_submission_time_ = now_ms;
}

// Makes each used binding look its texture up again in the new frame, which also repeats the
// choice between scaled and unscaled data.
void TextureCache::BeginFrame() { ResetTextureBindings(true); }

void TextureCache::OnSubmissionCompleted(uint64_t completed_submission_index) {
  EvictTextures(completed_submission_index, chrono::Clock::QueryHostNanoseconds() / 1000000);
}

void TextureCache::EvictTextures(uint64_t completed_submission_index, uint64_t now_ms) {
  // The scaled area minus one sets the extra budget. At 2x2 with the default flags it is 24 * 3 =
  // 72 MB, giving a soft limit of 456 MB and a hard one of 840 MB. Negative flag values are raised
  // to 0 before the unsigned conversion.
  uint64_t extra = uint64_t(std::max(FLAGS_texture_cache_memory_limit_render_to_texture, 0)) *
                   (uint64_t(draw_resolution_scale_x_) * draw_resolution_scale_y_ - 1);
  uint64_t soft = uint64_t(std::max(FLAGS_texture_cache_memory_limit_soft, 0)) + extra;
  uint64_t hard = uint64_t(std::max(FLAGS_texture_cache_memory_limit_hard, 0)) + extra;
  uint64_t lifetime_ms = uint64_t(std::max(FLAGS_texture_cache_memory_limit_soft_lifetime, 0)) * 1000;
  bool bindings_reset = false;
  while (texture_used_first_) {
    Texture* head = texture_used_first_;
    // Rounds up to whole megabytes, so one byte above a limit already counts as over it.
    uint64_t used_mb = (textures_total_host_memory_usage_ + ((1 << 20) - 1)) >> 20;
    if (used_mb <= soft && used_mb <= hard) break;
    // The submission that last used the oldest texture hasn't completed, so the host may still
    // read it. Later list entries were used no earlier, so the loop ends instead of searching on.
    if (head->last_usage_submission_index_ > completed_submission_index) break;
    // Between the limits a texture goes only after its lifetime, 30000 ms by default; above the
    // hard limit age doesn't matter.
    if (used_mb <= hard && now_ms < head->last_usage_time_ + lifetime_ms) break;
    // Done once, just before the first removal, so a call that evicts nothing leaves the bindings
    // alone.
    if (!bindings_reset) {
      ResetTextureBindings(true);
      bindings_reset = true;
    }
    auto it = textures_.find(head->key());
    if (it == textures_.end() || it->second.get() != head) {
      // Tracked but not in the table: can only be unlinked, not destroyed, by the cache.
      break;
    }
    // The destructor advances texture_used_first_ and lowers the total, so the next pass tests the
    // new oldest texture against the new usage.
    textures_.erase(it);
  }
}

uint32_t TextureCache::GetMaxHostExtentXY(uint32_t dimension) const {
  // Indexed by dimension in the order 1D, 2D, 3D, cube. An unknown dimension gives 0, which no
  // texture fits.
  static constexpr uint32_t kExtents[] = {16384, 16384, 2048, 16384};
  return dimension < 4 ? kExtents[dimension] : 0;
}

uint32_t TextureCache::GetMaxHostExtentZ(uint32_t dimension) const {
  static constexpr uint32_t kExtents[] = {2048, 2048, 2048, 2046};
  return dimension < 4 ? kExtents[dimension] : 0;
}

void TextureCache::BindingInfoFromFetchConstant(const uint32_t fetch[6], TextureKey& key_out,
                                                uint8_t* swizzled_signs_out) {
  // Starting from the empty key means that each early return reports an unusable constant with no
  // signs.
  key_out.MakeEmpty();
  if (swizzled_signs_out) *swizzled_signs_out = 0;
  switch (fetch[0] & 3) {
    case 2:
      break;
    case 0:
      if (FLAGS_gpu_allow_invalid_fetch_constants) break;
      ZIV_WARN(GpuLog(),
               "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) has \"invalid\" type! This is "
               "incorrect behavior, but you can try bypassing this by launching with "
               "--gpu_allow_invalid_fetch_constants=true.",
               fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5]);
      return;
    default:
      ZIV_WARN(GpuLog(), "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) is completely invalid!",
               fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5]);
      return;
  }
  uint32_t width_minus_1, height_minus_1, depth_minus_1, base_page, mip_page, mip_max_level;
  texture_util::GetSubresourcesFromFetchConstant(fetch, &width_minus_1, &height_minus_1, &depth_minus_1, &base_page,
                                                 &mip_page, nullptr, &mip_max_level);
  if (!base_page && !mip_page) return;
  uint32_t dimension = (fetch[5] >> 9) & 3;
  bool tiled = fetch[0] >> 31, packed_mips = (fetch[5] >> 11) & 1;
  if (dimension == 0) {
    // Width and tiling problems are collected so that both get logged before the texture is
    // refused.
    bool refused = false;
    if (width_minus_1 >= 8192) {
      ZIV_ERROR(GpuLog(), "1D texture is too wide ({}) - ignoring! Report the game to the developers!",
                width_minus_1 + 1);
      refused = true;
    }
    if (tiled) {
      ZIV_ERROR(GpuLog(),
                "1D texture has tiling enabled in the fetch constant, but this appears to be completely wrong - "
                "ignoring! Report the game to the developers!");
      refused = true;
    }
    if (packed_mips) {
      ZIV_ERROR(GpuLog(),
                "1D texture has packed mips enabled in the fetch constant, but this appears to be completely wrong - "
                "ignoring! Report the game to the developers!");
      return;
    }
    if (refused) return;
  }
  uint32_t format = fetch[1] & 63;
  // Folds some format numbers into another, so fetch constants that differ just in this way share
  // one key and one host texture: 50 and 62 both become 6. Numbers not listed are kept.
  switch (format) {
    case 27:
      format = 30;
      break;
    case 28:
      format = 31;
      break;
    case 29:
      format = 32;
      break;
    case 50:
      format = 6;
      break;
    case 51:
      format = 18;
      break;
    case 52:
      format = 19;
      break;
    case 53:
      format = 20;
      break;
    case 54:
      format = 7;
      break;
    case 55:
      format = 16;
      break;
    case 56:
      format = 17;
      break;
    case 62:
      format = 6;
      break;
    default:
      break;
  }
  key_out.set_base_page(base_page);
  key_out.set_mip_page(mip_page);
  key_out.set_dimension(dimension);
  key_out.set_width_minus_1(width_minus_1);
  key_out.set_height_minus_1(height_minus_1);
  key_out.set_depth_or_array_size_minus_1(depth_minus_1);
  // Nine bits in units of 32 texels, so a stored value of 40 means a pitch of 1280 texels.
  key_out.set_pitch((fetch[0] >> 22) & 0x1FF);
  key_out.set_mip_max_level(mip_max_level);
  key_out.set_tiled(tiled);
  key_out.set_packed_mips(packed_mips);
  key_out.set_format(format);
  key_out.set_endianness((fetch[1] >> 6) & 3);
  // Keeps a usable key distinct from the all-zero empty key. The signed and scaled bits stay clear
  // here; RequestTextures and FindOrCreateTexture set them on their own copies.
  key_out.set_is_valid(true);
  if (swizzled_signs_out) *swizzled_signs_out = texture_util::SwizzleSigns(fetch);
}

bool TextureCache::PrepareLoad(Texture& texture, LoadRequest& request, SharedMemory::Range ranges[2],
                               uint32_t& range_count) {
  std::lock_guard lock(thread::global_critical_region::mutex());
  // Takes a snapshot under the lock, because a watch callback can change the flags. LoadTexture
  // later works from the request, so the parts loaded match the ranges requested.
  request = {&texture, texture.base_outdated_, texture.mips_outdated_};
  range_count = 0;
  if (!request.load_base && !request.load_mips) return false;
  if (request.load_base) {
    // The size is rounded up to 16 bytes: 0x1234 becomes 0x1240.
    ranges[range_count++] = {texture.key().GetBaseAddress(), (texture.guest_layout_.base_size + 15) & ~15u};
  }
  if (request.load_mips) {
    ranges[range_count++] = {texture.key().GetMipAddress(), (texture.guest_layout_.mips_size + 15) & ~15u};
  }
  return true;
}

bool TextureCache::LoadTexture(const LoadRequest& request) {
  Texture& texture = *request.texture;
  const TextureKey& key = texture.key();
  if (key.scaled_resolve()) {
    // Scaled memory must be committed before the data is loaded. On a failure here or in the load
    // itself, the part stays outdated and a later request can try again.
    if (request.load_base && !EnsureScaledResolveMemoryCommitted(key.GetBaseAddress(), texture.GetGuestBaseSize(), 4)) {
      return false;
    }
    if (request.load_mips && !EnsureScaledResolveMemoryCommitted(key.GetMipAddress(), texture.GetGuestMipsSize(), 4)) {
      return false;
    }
  }
  if (!LoadTextureData(texture, request.load_base, request.load_mips)) return false;
  {
    // Taken after the host load, so the global lock isn't held while data is being loaded.
    std::lock_guard lock(thread::global_critical_region::mutex());
    texture.MakeUpToDateAndWatch(request.load_base, request.load_mips);
  }
  texture.LogAction("Loaded");
  return true;
}

bool TextureCache::LoadSingleTexture(Texture& texture) {
  LoadRequest request;
  SharedMemory::Range ranges[2];
  uint32_t range_count;
  if (!PrepareLoad(texture, request, ranges, range_count)) return true;
  // Runs with the lock already released by PrepareLoad. A failure leaves the texture outdated.
  if (!shared_memory_.RequestRanges(ranges, range_count)) return false;
  return LoadTexture(request);
}

TextureCache::Texture* TextureCache::FindOrCreateTexture(TextureKey key) {
  if (IsDrawResolutionScaled() && key.tiled() && IsScaledResolveSupportedForFormat(key)) {
    texture_util::TextureGuestLayout layout = LayoutOfKey(key);
    // One marked page in either part is enough to choose the scaled version, and a part of size 0
    // is ignored.
    if ((layout.base_size && IsRangeScaledResolved(key.GetBaseAddress(), layout.base_size)) ||
        (layout.mips_size && IsRangeScaledResolved(key.GetMipAddress(), layout.mips_size))) {
      key.set_scaled_resolve(true);
    }
  }
  uint32_t dimension = key.dimension();
  uint32_t max_xy = GetMaxHostExtentXY(dimension), max_z = GetMaxHostExtentZ(dimension);
  // Tries to make the key fit the host in steps: first drop the scaling, then shrink to mip level
  // 1. Level 1 is tried at most once, because the shrunken key has no mips left and a further pass
  // returns null.
  for (;;) {
    uint32_t scale_x = key.scaled_resolve() ? draw_resolution_scale_x_ : 1;
    uint32_t scale_y = key.scaled_resolve() ? draw_resolution_scale_y_ : 1;
    bool xy_too_large = key.GetWidth() * scale_x > max_xy || key.GetHeight() * scale_y > max_xy;
    bool z_too_large = key.GetDepthOrArraySize() > max_z;
    if (!xy_too_large && !z_too_large) break;
    if (key.scaled_resolve()) {
      // A 2D texture 8192 wide at scale 3 would need 24576 texels, above the default limit of
      // 16384, but fits unscaled.
      key.set_scaled_resolve(false);
      continue;
    }
    bool is_3d = dimension == uint32_t(texture_util::DataDimension::k3D);
    // Halving lowers the depth of a 3D texture alone; an array keeps its slices at each level, so
    // too many of them can't be cured.
    if (!xy_too_large && !is_3d) return nullptr;
    if (!key.mip_max_level() || !key.mip_page()) return nullptr;
    uint32_t width = key.GetWidth(), height = key.GetHeight(), depth = key.GetDepthOrArraySize();
    uint32_t new_width = std::max(width >> 1, 1u), new_height = std::max(height >> 1, 1u);
    uint32_t new_depth = is_3d ? std::max(depth >> 1, 1u) : depth;
    if (new_width == width && new_height == height && new_depth == depth) return nullptr;
    // The stored row pitch of mip level 1.
    const FormatInfo* format_info = FormatInfo::Get(key.format());
    // Level 1 is stored with half of the width rounded up to a power of two. A linear texture 50
    // texels wide with 4-byte, one-texel blocks gets 32 texels, or 128 bytes; the row is padded to
    // 256 bytes, so the pitch becomes 64 texels and the key stores 2.
    uint32_t pitch = width > 1 ? std::bit_ceil(width) >> 1 : 1;
    pitch = (pitch + format_info->block_width - 1) / format_info->block_width * format_info->block_width;
    if (!key.tiled()) {
      uint32_t bytes_per_row = pitch / format_info->block_width * format_info->bytes_per_block();
      bytes_per_row = (bytes_per_row + 255) & ~255u;
      pitch = bytes_per_row / format_info->bytes_per_block() * format_info->block_width;
    }
    pitch = (pitch + 31) & ~31u;
    // The largest multiple of 32 that passes is 16352, or 511 units, which just fits the key's
    // nine-bit pitch.
    if (pitch > 16383) return nullptr;
    // Level 1 becomes the new base level, so the mip page has to be copied before it is cleared
    // below.
    key.set_base_page(key.mip_page());
    key.set_width_minus_1(new_width - 1);
    key.set_height_minus_1(new_height - 1);
    key.set_depth_or_array_size_minus_1(new_depth - 1);
    key.set_pitch(std::max(pitch / 32, 1u));
    key.set_mip_max_level(0);
    key.set_mip_page(0);
    key.set_packed_mips(false);
  }
  // Looked up after the adjustments, since the table is keyed by the final key, which may differ
  // from the one in the binding.
  if (Texture* texture = FindTexture(key)) return texture;
  std::unique_ptr<Texture> texture = CreateTexture(key);
  if (!texture) {
    key.LogAction("Failed to create");
    return nullptr;
  }
  Texture* raw = AddTexture(std::move(texture));
  raw->LogAction("Created");
  return raw;
}

void TextureCache::RequestTextures(uint32_t used_texture_mask) {
  // Clears the flag before any work, so a write reported from now on is handled by the next call.
  // The flag doesn't name a texture, so all valid bindings are reset; their keys then compare as
  // changed below, which schedules the outdated textures again.
  if (texture_outdated_.exchange(0, std::memory_order_acq_rel)) {
    uint32_t reset_mask = 0;
    for (uint32_t i = 0; i < kBindingCount; ++i) {
      if (!texture_bindings_[i].key.is_valid()) continue;
      texture_bindings_[i].Reset();
      reset_mask |= uint32_t(1) << i;
    }
    texture_bindings_in_sync_ &= ~reset_mask;
    if (reset_mask) OnBindingsReset(reset_mask);
  }

  load_requests_.clear();
  load_ranges_.clear();
  auto schedule = [&](Texture* texture) {
    if (!texture) return;
    // Two fetch constants can name the same texture; it's loaded once.
    for (const LoadRequest& request : load_requests_) {
      if (request.texture == texture) return;
    }
    LoadRequest request;
    SharedMemory::Range ranges[2];
    uint32_t range_count;
    if (!PrepareLoad(*texture, request, ranges, range_count)) return;
    load_requests_.push_back(request);
    load_ranges_.insert(load_ranges_.end(), ranges, ranges + range_count);
  };

  uint32_t changed_mask = 0;
  uint32_t to_update = used_texture_mask & ~texture_bindings_in_sync_;
  while (to_update) {
    uint32_t i = uint32_t(std::countr_zero(to_update));
    to_update &= to_update - 1;
    TextureBinding& binding = texture_bindings_[i];
    // Six registers per constant, so constant 3 starts at 0x4812.
    const uint32_t* fetch = &register_file_.values[0x4800 + 6 * i];
    TextureKey old_key = binding.key;
    uint8_t old_signs = binding.swizzled_signs;
    BindingInfoFromFetchConstant(fetch, binding.key, &binding.swizzled_signs);
    // Set even if the constant proves unusable, so that it isn't decoded and logged again until
    // it's invalidated.
    texture_bindings_in_sync_ |= uint32_t(1) << i;
    if (!binding.key.is_valid()) {
      if (old_key.is_valid()) changed_mask |= uint32_t(1) << i;
      binding.Reset();
      continue;
    }
    uint32_t fetch_swizzle = (fetch[3] >> 1) & 0xFFF;
    uint32_t host_format_swizzle = GetHostFormatSwizzle(binding.key);
    uint32_t host_swizzle = 0;
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t selector = (fetch_swizzle >> (3 * c)) & 7;
      // Selectors 0-3 go through the host format's swizzle. The others are reduced to the two
      // constants: 4 and 6 give 4 (zero), 5 and 7 give 5 (one).
      uint32_t host = selector >= 4 ? (selector & 5) : (host_format_swizzle >> (3 * selector)) & 7;
      host_swizzle |= host << (3 * c);
    }
    uint32_t old_host_swizzle = binding.host_swizzle;
    binding.host_swizzle = host_swizzle;
    uint8_t signs = binding.swizzled_signs;
    bool key_changed = binding.key != old_key;
    // Signs matter here only by which kinds occur: going from one mix of signed and unsigned
    // components to another isn't reported as a change.
    if (key_changed || host_swizzle != old_host_swizzle || AnySigned(signs) != AnySigned(old_signs) ||
        AnyUnsigned(signs) != AnyUnsigned(old_signs)) {
      changed_mask |= uint32_t(1) << i;
    }
    if (!IsSignedVersionSeparate(TextureFormat(binding.key.format()))) {
      if (key_changed) {
        binding.texture = FindOrCreateTexture(binding.key);
        schedule(binding.texture);
      }
      binding.texture_signed = nullptr;
    } else {
      if (AnyUnsigned(signs)) {
        // With an unchanged key the present pointer is kept, and a lookup is needed only if this
        // kind wasn't in use before.
        if (key_changed || !AnyUnsigned(old_signs)) {
          binding.texture = FindOrCreateTexture(binding.key);
          schedule(binding.texture);
        }
      } else {
        binding.texture = nullptr;
      }
      if (AnySigned(signs)) {
        if (key_changed || !AnySigned(old_signs)) {
          TextureKey signed_key = binding.key;
          // The extra bit gives the signed version its own key, and so its own texture, load and
          // memory share.
          signed_key.set_signed_separate(true);
          binding.texture_signed = FindOrCreateTexture(signed_key);
          schedule(binding.texture_signed);
        }
      } else {
        binding.texture_signed = nullptr;
      }
    }
  }

  if (!load_ranges_.empty()) {
    if (shared_memory_.RequestRanges(load_ranges_.data(), uint32_t(load_ranges_.size()))) {
      for (const LoadRequest& request : load_requests_) LoadTexture(request);
    } else {
      // The joint request failed, so each texture is tried alone and one bad range doesn't hold
      // back the rest. PrepareLoad runs again because the outdated parts may have changed since.
      for (const LoadRequest& request : load_requests_) {
        LoadRequest again;
        SharedMemory::Range ranges[2];
        uint32_t range_count;
        if (!PrepareLoad(*request.texture, again, ranges, range_count)) continue;
        if (shared_memory_.RequestRanges(ranges, range_count)) LoadTexture(again);
      }
    }
  } else {
    for (const LoadRequest& request : load_requests_) LoadTexture(request);
  }
  // Sent after the loads, and also for bindings that got a new texture, swizzle or signedness, so
  // that the host can drop its views of them.
  if (changed_mask) OnBindingsReset(changed_mask);
}

}  // namespace ziv::graphics
