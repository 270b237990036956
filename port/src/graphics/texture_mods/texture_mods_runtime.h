// Replacement textures, texture dumps, tag mode and procedural edits of the textures the native renderer decodes.
// A texture is named by its content key; a store knows the files of a replacement folder and applies them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/texture_mods/texture_mod_image.h"

ZIV_DECLARE_FLAG_STRING(kx_texture_dump_dir);
ZIV_DECLARE_FLAG_STRING(kx_texture_replace_dir);
ZIV_DECLARE_FLAG_STRING(kx_texture_tag);
ZIV_DECLARE_FLAG_BOOL(kx_texture_replace);
ZIV_DECLARE_FLAG_STRING(kx_costume);

namespace aerolith::texture_mods {

// The film suit's textures, which the fixed costume file names, the skin and the forced costume name.
inline constexpr uint64_t kSuitBodyKey = 0xD25F525A7A0BBE06ull;
inline constexpr uint64_t kSuitBriefsBootsKey = 0x7D58BD0FC5DA272Eull;

// XXH3-64 of all data bytes, seeded with XXH3-64 of the first six header fields as 24 little-endian bytes.
uint64_t TextureModsKey(const DecodedTexture& texture);
// 16 upper-case hexadecimal digits.
std::string KeyText(uint64_t key);

struct TextureModsConfig {
  std::filesystem::path dump_dir;     // empty: no dumps
  std::filesystem::path replace_dir;  // empty: no replacements
  bool replace_enabled = false;
  std::string tag_filter;
  bool fixed_costume_names = false;       // body.png and friends stand for the suit's keys
  bool skip_custom_slot_folders = false;  // Suits/Slot4..6 belong to the costume slot stores
};

struct ReplacementFiles {
  std::filesystem::path plain, color, alpha;
};

// A key the caller has already computed for this texture.
struct KeyHint {
  uint64_t key = 0;
  bool known = false;
};

class TextureMods {
 public:
  using Sink = std::function<void(const std::string&)>;

  explicit TextureMods(TextureModsConfig config);
  TextureMods(const TextureMods&) = delete;
  TextureMods& operator=(const TextureMods&) = delete;

  // Messages of the construction are held until the warning sink is set, then delivered in order.
  void SetWarningSink(Sink sink);
  void SetInfoSink(Sink sink);
  void SetObserver(std::function<void(uint64_t)> observer);
  void SetRecipe(std::function<bool(uint64_t, Image&)> recipe, std::function<bool(uint64_t)> filter);

  bool HasReplacement(uint64_t key) const { return replacements_.count(key) != 0; }
  bool HasReplacements() const { return !replacements_.empty(); }
  bool IsTagged(uint64_t key) const;
  const std::map<uint64_t, ReplacementFiles>& replacements() const { return replacements_; }
  const std::vector<std::string>& tag_prefixes() const { return tag_prefixes_; }
  bool tag_all() const { return tag_all_; }
  uint64_t apply_count() const { return apply_count_.load(std::memory_order_relaxed); }

  // Dumps, tags, replaces or edits the texture; true when its content was replaced (it is then R8G8B8A8 with a
  // regenerated level chain).
  bool Apply(DecodedTexture& texture, KeyHint hint);

 private:
  struct CachedImage {
    std::shared_ptr<const Image> image;
    bool has_alpha = true;
  };
  struct Resolved {
    std::shared_ptr<const Image> image;
    std::string source;
  };

  void ParseTagFilter();
  void ScanReplacements();
  void Report(std::string message);
  void Dump(uint64_t key, const DecodedTexture& texture);
  Resolved ResolveReplacement(uint64_t key, const ReplacementFiles& files, const DecodedTexture& texture);
  CachedImage LoadImageCached(const std::filesystem::path& path, uint32_t width, uint32_t height);
  void NoteReplaced(uint64_t key, const std::string& source);
  void ReportOnce(const std::string& identity, const std::string& message);

  const TextureModsConfig config_;
  std::map<uint64_t, ReplacementFiles> replacements_;
  std::vector<std::string> tag_prefixes_;
  bool tag_all_ = false;
  std::vector<std::string> pending_messages_;
  std::function<bool(uint64_t, Image&)> recipe_;
  std::function<bool(uint64_t)> recipe_filter_;
  Sink warning_sink_, info_sink_;
  std::function<void(uint64_t)> observer_;

  std::mutex mutex_;  // guards everything below but the count
  std::set<uint64_t> dumped_keys_;
  std::set<uint64_t> reported_keys_;
  std::set<std::string> reported_messages_;
  std::map<std::filesystem::path, CachedImage> image_cache_;
  std::map<uint64_t, Resolved> resolved_;
  bool index_opened_ = false;
  std::atomic<uint64_t> apply_count_{0};
};

// The texture's colour for tag mode and the tag itself: the colour over every pixel and the key written on it.
std::array<uint8_t, 3> TagColor(uint64_t key);
void DrawTag(uint64_t key, Image& image);

// The store built from the settings on first use.
TextureMods& GlobalTextureMods();
// Decodes of the film suit's body texture and of the alternate suit's, counted while a costume is forced.
int BodyTextureDecodes();
int AltBodyTextureDecodes();

// What every decoded texture passes through before upload: the selected custom costume slot's file, else the
// global store. True when the content was replaced. `hint`: the texture's key when the caller has worked it out.
bool ApplyTextureMods(DecodedTexture& texture, KeyHint hint = {});

}  // namespace aerolith::texture_mods
