// The texture cache of the emulation path, its host-independent part: the 16-byte keys that name one host
// representation of a guest texture, the texture records in least-recently-used order with their host memory
// accounting and eviction, the bindings of the fetch constants, and the marks of guest pages last written by
// resolution-scaled resolves.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/format_info.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "graphics/texture_util.h"

ZIV_DECLARE_FLAG_INT32(texture_cache_memory_limit_render_to_texture);
ZIV_DECLARE_FLAG_INT32(texture_cache_memory_limit_soft);
ZIV_DECLARE_FLAG_INT32(texture_cache_memory_limit_hard);
ZIV_DECLARE_FLAG_INT32(texture_cache_memory_limit_soft_lifetime);
ZIV_DECLARE_FLAG_BOOL(gpu_3d_to_2d_texture);
ZIV_DECLARE_FLAG_INT32(anisotropic_override);
ZIV_DECLARE_FLAG_INT32(draw_resolution_scale_x);
ZIV_DECLARE_FLAG_INT32(draw_resolution_scale_y);
ZIV_DECLARE_FLAG_INT32(resolution_scale);
ZIV_DECLARE_FLAG_BOOL(pre_mask_resolve_l2_block);

namespace ziv::graphics {

// Pages of the guest physical space last written by a resolution-scaled resolve: one bit per 4 KB page in 4096
// words, and one bit per non-zero page word in 64 second-level words so that scans skip unmarked 128 KB blocks.
// Not locked itself: its users hold the global critical region.
class ScaledResolveMarks {
 public:
  static constexpr uint32_t kGuestSize = 0x20000000;
  static constexpr uint32_t kPageWordCount = 4096;
  static constexpr uint32_t kBlockWordCount = 64;

  void Clear();
  // start and length already clamped to the guest space; length not 0.
  void Mark(uint32_t start, uint32_t length);
  bool IsAnyMarked(uint32_t start, uint32_t length) const;
  // A CPU write to [first, last]: unmarks its pages and keeps the rest. With pre_mask, only the blocks of the
  // range are visited; otherwise every marked block of the touched second-level words is, unchanged outside.
  void Unmark(uint32_t address_first, uint32_t address_last, bool pre_mask);

  const std::array<uint32_t, kPageWordCount>& pages() const { return pages_; }
  const std::array<uint64_t, kBlockWordCount>& blocks() const { return blocks_; }

 private:
  std::array<uint32_t, kPageWordCount> pages_{};
  std::array<uint64_t, kBlockWordCount> blocks_{};
};

class TextureCache {
 public:
  // Four little-endian words, compared and hashed as 16 raw bytes; every unlisted bit is zero. The zero key is
  // the empty key.
  struct TextureKey {
    uint32_t words[4] = {};

    uint32_t base_page() const { return Get(0, 0, 17); }
    uint32_t dimension() const { return Get(0, 17, 2); }
    uint32_t width_minus_1() const { return Get(0, 19, 13); }
    uint32_t height_minus_1() const { return Get(1, 0, 13); }
    bool tiled() const { return Get(1, 13, 1); }
    bool packed_mips() const { return Get(1, 14, 1); }
    uint32_t mip_page() const { return Get(1, 15, 17); }
    uint32_t depth_or_array_size_minus_1() const { return Get(2, 0, 10); }
    uint32_t pitch() const { return Get(2, 10, 9); }
    uint32_t mip_max_level() const { return Get(2, 19, 4); }
    uint32_t format() const { return Get(2, 23, 6); }
    uint32_t endianness() const { return Get(2, 29, 2); }
    bool signed_separate() const { return Get(2, 31, 1); }
    bool scaled_resolve() const { return Get(3, 0, 1); }
    bool is_valid() const { return Get(3, 1, 1); }

    void set_base_page(uint32_t v) { Set(0, 0, 17, v); }
    void set_dimension(uint32_t v) { Set(0, 17, 2, v); }
    void set_width_minus_1(uint32_t v) { Set(0, 19, 13, v); }
    void set_height_minus_1(uint32_t v) { Set(1, 0, 13, v); }
    void set_tiled(bool v) { Set(1, 13, 1, v); }
    void set_packed_mips(bool v) { Set(1, 14, 1, v); }
    void set_mip_page(uint32_t v) { Set(1, 15, 17, v); }
    void set_depth_or_array_size_minus_1(uint32_t v) { Set(2, 0, 10, v); }
    void set_pitch(uint32_t v) { Set(2, 10, 9, v); }
    void set_mip_max_level(uint32_t v) { Set(2, 19, 4, v); }
    void set_format(uint32_t v) { Set(2, 23, 6, v); }
    void set_endianness(uint32_t v) { Set(2, 29, 2, v); }
    void set_signed_separate(bool v) { Set(2, 31, 1, v); }
    void set_scaled_resolve(bool v) { Set(3, 0, 1, v); }
    void set_is_valid(bool v) { Set(3, 1, 1, v); }

    // Guest physical addresses are masked to 29 bits and kept as 4 KB pages.
    void set_base_address(uint32_t address) { set_base_page((address & 0x1FFFFFFF) >> 12); }
    void set_mip_address(uint32_t address) { set_mip_page((address & 0x1FFFFFFF) >> 12); }
    uint32_t GetBaseAddress() const { return base_page() << 12; }
    uint32_t GetMipAddress() const { return mip_page() << 12; }
    uint32_t GetWidth() const { return width_minus_1() + 1; }
    uint32_t GetHeight() const { return height_minus_1() + 1; }
    uint32_t GetDepthOrArraySize() const { return depth_or_array_size_minus_1() + 1; }
    uint32_t GetPitchTexels() const { return pitch() * 32; }
    uint32_t GetMipCount() const { return mip_max_level() + 1; }

    void MakeEmpty() { *this = TextureKey(); }
    bool IsEmpty() const { return !(words[0] | words[1] | words[2] | words[3]); }
    bool operator==(const TextureKey& other) const {
      return words[0] == other.words[0] && words[1] == other.words[1] && words[2] == other.words[2] &&
             words[3] == other.words[3];
    }
    bool operator!=(const TextureKey& other) const { return !(*this == other); }

    // Trace line of the "gpu" category naming the texture this key describes.
    void LogAction(std::string_view action) const;

   private:
    uint32_t Get(int word, int shift, int bits) const { return (words[word] >> shift) & ((1ull << bits) - 1); }
    void Set(int word, int shift, int bits, uint32_t value) {
      uint32_t mask = uint32_t(((1ull << bits) - 1) << shift);
      words[word] = (words[word] & ~mask) | ((value << shift) & mask);
    }
  };
  struct TextureKeyHasher {
    size_t operator()(const TextureKey& key) const;
  };

  // Reduced to 1-7 each; false when a requested value was above 7.
  static bool GetConfigResolutionScale(uint32_t& x_out, uint32_t& y_out);

  // One host texture per key, kept in least-recently-used order while tracked.
  class Texture {
   public:
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    virtual ~Texture();

    TextureCache& texture_cache() const { return cache_; }
    const TextureKey& key() const { return key_; }
    const texture_util::TextureGuestLayout& guest_layout() const { return guest_layout_; }
    uint32_t GetGuestBaseSize() const { return guest_layout_.base_size; }
    uint32_t GetGuestMipsSize() const { return guest_layout_.mips_size; }
    // Bit 0 base, bit 1 mips: guest data changed since the last load. Readable without the global lock.
    uint32_t GetOutdatedBits() const { return outdated_bits_.load(std::memory_order_acquire); }
    // Under the global critical region.
    bool base_outdated() const { return base_outdated_; }
    bool mips_outdated() const { return mips_outdated_; }
    bool IsBaseWatched() const { return base_watch_ != nullptr; }
    bool IsMipsWatched() const { return mips_watch_ != nullptr; }
    // Trace line of the "gpu" category with the guest sizes.
    void LogAction(std::string_view action) const;
    uint64_t GetHostMemoryUsage() const { return host_memory_usage_; }
    uint64_t GetLastUsageSubmissionIndex() const { return last_usage_submission_index_; }
    uint64_t GetLastUsageTime() const { return last_usage_time_; }
    // Only once per submission: stamps the current one and moves the texture to the most recent end.
    void MarkAsUsed();

   protected:
    Texture(TextureCache& cache, const TextureKey& key, bool tracked = true);
    // Adds the difference to the cache's total.
    void SetHostMemoryUsage(uint64_t new_usage);

   private:
    friend class TextureCache;
    static void WatchCallback(SharedMemory::GlobalLock& global_lock, void* context, void* data, uint64_t argument,
                              bool invalidated_by_gpu);
    // Under the global critical region: the loaded parts become up to date and watched again.
    void MakeUpToDateAndWatch(bool base, bool mips);

    TextureCache& cache_;
    TextureKey key_;
    texture_util::TextureGuestLayout guest_layout_;
    bool base_outdated_;
    bool mips_outdated_;
    std::atomic<uint32_t> outdated_bits_;
    SharedMemory::WatchHandle base_watch_ = nullptr;
    SharedMemory::WatchHandle mips_watch_ = nullptr;
    uint64_t host_memory_usage_ = 0;
    uint64_t last_usage_submission_index_;
    uint64_t last_usage_time_;
    Texture* used_previous_ = nullptr;
    Texture* used_next_ = nullptr;
    bool tracked_;
  };

  static constexpr uint32_t kBindingCount = 32;
  static constexpr uint32_t kEmptyHostSwizzle = 0x924;  // all four components constant 0

  struct TextureBinding {
    TextureKey key;
    uint32_t host_swizzle = kEmptyHostSwizzle;
    uint8_t swizzled_signs = 0;
    Texture* texture = nullptr;
    Texture* texture_signed = nullptr;
    void Reset() { *this = TextureBinding(); }
  };

  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;
  virtual ~TextureCache();

  virtual void ClearCache();
  // Evicts at the host's current time.
  virtual void OnSubmissionCompleted(uint64_t completed_submission_index);
  virtual void BeginSubmission(uint64_t new_submission_index);
  virtual void BeginFrame();

  // The two above with the time given (milliseconds of the host's monotonic clock).
  void EvictTextures(uint64_t completed_submission_index, uint64_t now_ms);
  void BeginSubmissionAt(uint64_t new_submission_index, uint64_t now_ms);

  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  bool IsDrawResolutionScaled() const { return draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1; }

  // After a resolve wrote guest memory: marks its pages when scaled, then lets the shared memory invalidate what
  // reads the range.
  void MarkRangeAsResolved(uint32_t start, uint32_t length);
  bool IsRangeScaledResolved(uint32_t start, uint32_t length) const;

  uint64_t GetTotalHostMemoryUsage() const { return textures_total_host_memory_usage_; }
  size_t GetTextureCount() const { return textures_.size(); }
  Texture* FindTexture(const TextureKey& key) const;
  // Least recent first.
  Texture* GetLeastRecentlyUsedTexture() const { return texture_used_first_; }
  static Texture* GetNextMoreRecentlyUsed(const Texture& texture) { return texture.used_next_; }
  const TextureBinding& GetBinding(uint32_t index) const { return texture_bindings_[index]; }
  uint32_t texture_bindings_in_sync() const { return texture_bindings_in_sync_; }
  // The command processor clears bit i when fetch constant i is written.
  void InvalidateBindingsInSync(uint32_t mask) { texture_bindings_in_sync_ &= ~mask; }

  // The key of a fetch constant (six words), empty when it holds no usable texture, and its swizzled signs.
  static void BindingInfoFromFetchConstant(const uint32_t fetch[6], TextureKey& key_out, uint8_t* swizzled_signs_out);
  // Refreshes the bindings of the used fetch constants that are out of sync and loads what they need.
  virtual void RequestTextures(uint32_t used_texture_mask);

  // Whether any component is signed, and whether any is not, in swizzled signs.
  static bool AnySigned(uint8_t signs) { return (signs & ~(signs >> 1) & 0x55) != 0; }
  static bool AnyUnsigned(uint8_t signs) { return signs != 0x55; }

 protected:
  TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory, uint32_t draw_resolution_scale_x,
               uint32_t draw_resolution_scale_y);

  const RegisterFile& register_file() const { return register_file_; }

  // Host answers to the format questions; the defaults describe a host that has nothing special.
  virtual bool IsSignedVersionSeparate(TextureFormat format) const { return false; }
  virtual bool IsScaledResolveSupportedForFormat(const TextureKey& key) const { return false; }
  // Four 3-bit selectors (red lowest): 0-3 host components, 4 constant 0, 5 constant 1.
  virtual uint32_t GetHostFormatSwizzle(const TextureKey& key) const { return 0x688; }
  virtual uint32_t GetMaxHostExtentXY(uint32_t dimension) const;
  virtual uint32_t GetMaxHostExtentZ(uint32_t dimension) const;
  virtual std::unique_ptr<Texture> CreateTexture(const TextureKey& key) { return nullptr; }
  virtual bool LoadTextureData(Texture& texture, bool load_base, bool load_mips) { return false; }
  virtual bool EnsureScaledResolveMemoryCommitted(uint32_t start, uint32_t length, uint32_t alignment_log2) {
    return false;
  }

  // The texture of a key, created when missing; the key may become resolution-scaled or shrink to mip level 1
  // first. Null when it cannot exist on the host.
  Texture* FindOrCreateTexture(TextureKey key);
  // Requests the guest ranges of the texture's outdated parts and loads them; true when nothing was outdated.
  bool LoadSingleTexture(Texture& texture);

  SharedMemory& shared_memory() const { return shared_memory_; }

  // Takes ownership; a texture of the same key is replaced.
  Texture* AddTexture(std::unique_ptr<Texture> texture);
  TextureBinding& binding(uint32_t index) { return texture_bindings_[index]; }
  void set_texture_bindings_in_sync(uint32_t mask) { texture_bindings_in_sync_ = mask; }
  // Called with the mask of the bindings just reset, so that host views of them can be dropped.
  virtual void OnBindingsReset(uint32_t reset_mask) {}
  // Resets every valid binding; its mask, and OnBindingsReset with it when not 0 and notify is set.
  uint32_t ResetTextureBindings(bool notify);
  void DestroyAllTextures();

 private:
  static void ScaledResolveGlobalWatchCallbackThunk(SharedMemory::GlobalLock& global_lock, void* context,
                                                    uint32_t address_first, uint32_t address_last,
                                                    bool invalidated_by_gpu);

  struct LoadRequest {
    Texture* texture;
    bool load_base;
    bool load_mips;
  };
  // Under the global critical region: false when nothing is outdated; else the request and its 1 or 2 ranges.
  bool PrepareLoad(Texture& texture, LoadRequest& request, SharedMemory::Range ranges[2], uint32_t& range_count);
  bool LoadTexture(const LoadRequest& request);

  const RegisterFile& register_file_;
  SharedMemory& shared_memory_;
  std::atomic<uint8_t> texture_outdated_{0};
  std::vector<LoadRequest> load_requests_;
  std::vector<SharedMemory::Range> load_ranges_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  std::unordered_map<TextureKey, std::unique_ptr<Texture>, TextureKeyHasher> textures_;
  uint64_t textures_total_host_memory_usage_ = 0;
  Texture* texture_used_first_ = nullptr;
  Texture* texture_used_last_ = nullptr;
  uint64_t current_submission_index_ = 0;
  uint64_t current_submission_time_ = 0;
  std::array<TextureBinding, kBindingCount> texture_bindings_{};
  uint32_t texture_bindings_in_sync_ = 0;
  // Only when scaled; guarded by the global critical region.
  std::unique_ptr<ScaledResolveMarks> scaled_resolve_marks_;
  SharedMemory::GlobalWatchHandle scaled_resolve_global_watch_ = nullptr;
};

}  // namespace ziv::graphics
