/*
 * Identifies decoded textures by a hash of their contents and swaps their pixels for a tag, a PNG
 * from the replacement folder or the result of a recipe, in that order. TextureMods scans its
 * folder once, in the constructor; Apply then runs per texture, computes the key, informs the
 * observer, dumps the original if asked, and tries the three sources. Loaded files and finished
 * replacements are cached under one mutex, failures included, so disk work is not repeated.
 * ApplyTextureMods is the entry point: it asks the store of the selected custom costume first and
 * the global store, built from the flags on first use, after it.
 */
#include "graphics/texture_mods/texture_mods_runtime.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/logging.h"
#include "graphics/texture_mods/costume_skins.h"
#include "graphics/texture_mods/costume_slots.h"

ZIV_DEFINE_FLAG_STRING(kx_texture_dump_dir, "", "Aerolith",
                       "Write each distinct texture once as <key>.png plus index.csv into this folder");
ZIV_DEFINE_FLAG_STRING(kx_texture_replace_dir, "textures", "Aerolith",
                       "Folder of replacement textures named <key>.png (relative to the executable)");
ZIV_DEFINE_FLAG_STRING(kx_texture_tag, "", "Aerolith",
                       "Paint textures with a solid color and their key written on them, to find which texture is "
                       "which: all, or comma-separated key prefixes (empty = off)");
// When off, the replacement folder, the costume skin and the custom costume stores are all passed
// over; dumping and tagging still work.
ZIV_DEFINE_FLAG_BOOL(kx_texture_replace, true, "Aerolith", "Use replacement textures and costume skins");
ZIV_DEFINE_FLAG_STRING(kx_costume, "default", "Aerolith",
                       "Costume to wear: default (the game's choice), 0 Aerolith, 1 Pod Suit, 2 Golden Age Skyguard; "
                       "no unlock is saved");

namespace aerolith::texture_mods {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kAltBodyKey = 0xE4620603169D8112ull;

// Plain running counts that publish no other data, hence the relaxed order in every access. They
// move only when GlobalTextureMods installed its counting observer, that is for costume 1 or 2.
std::atomic<int> g_body_decodes{0};
std::atomic<int> g_alt_body_decodes{0};

std::string Upper(std::string text) {
  // The cast to uint8_t matters: the ctype functions are undefined for negative values, which a
  // plain char from a non-ASCII name can have.
  for (char& c : text) c = char(std::toupper(uint8_t(c)));
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && EqualsIgnoreCase(text.substr(text.size() - ending.size()), ending);
}

// Takes exactly 16 hex digits in either case, the shape KeyText writes. On false, key may hold a
// partial value and must not be used.
bool ParseHexKey(std::string_view text, uint64_t& key) {
  if (text.size() != 16) return false;
  key = 0;
  for (char c : text) {
    if (!std::isxdigit(uint8_t(c))) return false;
    key = key << 4 | uint64_t(std::isdigit(uint8_t(c)) ? c - '0' : std::tolower(uint8_t(c)) - 'a' + 10);
  }
  return true;
}

// True as soon as one pixel is not fully opaque, so partial alpha counts as well.
bool IsTransparent(const Image& image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return true;
  }
  return false;
}

// The test for a level also lets the rest of Apply read levels[0] unchecked.
bool IsPlainTwoDimensional(const DecodedTexture& texture) {
  return texture.dimension == 1 && texture.depth == 1 && !texture.levels.empty();
}

// The 3x5 font of the tags: rows top to bottom, bit 2 the left cell. Digits 0-9, A-F, then the line marker.
constexpr uint8_t kFont[17][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {7, 5, 7, 5, 5}, {6, 5, 6, 5, 6},
    {7, 4, 4, 4, 7}, {6, 5, 5, 5, 6}, {7, 4, 7, 4, 7}, {7, 4, 7, 4, 4}, {4, 6, 7, 6, 4},
};
// Follows the sixteen hex digits in kFont, so a digit's value is its own glyph index.
constexpr int kMarkerGlyph = 16;

// Draws one glyph with cells of t by t pixels and leaves alpha alone. Right and bottom are clipped
// pixel by pixel; on the left a whole cell is dropped, which loses nothing because DrawTag starts
// at multiples of t and no cell straddles that edge.
void DrawGlyph(Image& image, int glyph, int64_t left, int64_t top, int64_t t, uint8_t text) {
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 3; ++column) {
      if (!((kFont[glyph][row] >> (2 - column)) & 1)) continue;
      const int64_t x0 = left + column * t, y0 = top + row * t;
      if (x0 < 0) continue;  // a cell left of the image is not drawn
      for (int64_t y = y0; y < y0 + t && y < int64_t(image.height); ++y) {
        for (int64_t x = x0; x < x0 + t && x < int64_t(image.width); ++x) {
          uint8_t* p = &image.pixels[(size_t(y) * image.width + size_t(x)) * 4];
          p[0] = p[1] = p[2] = text;
        }
      }
    }
  }
}

}  // namespace

// The six fields go in as little-endian bytes, so the key does not depend on the host, and their
// hash seeds the hash of the data: equal bytes with another size or format get another key. The
// data of all levels counts. File names and the key constants rest on this exact order, so
// changing it would orphan them. Take the key before the texture is modified.
uint64_t TextureModsKey(const DecodedTexture& texture) {
  uint8_t header[24];
  const uint32_t fields[6] = {texture.width,      texture.height,    texture.depth,
                              texture.mip_levels, texture.dimension, texture.format};
  for (int i = 0; i < 6; ++i) {
    for (int b = 0; b < 4; ++b) header[i * 4 + b] = uint8_t(fields[i] >> (8 * b));
  }
  const XXH64_hash_t seed = XXH3_64bits(header, sizeof(header));
  return XXH3_64bits_withSeed(texture.data.data(), texture.data.size(), seed);
}

// Padded with zeros to 16 upper-case digits: 255 gives 00000000000000FF. Prefix matching, dump
// names and the two tag lines all rely on that fixed length.
std::string KeyText(uint64_t key) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(key));
  return text;
}

// Both steps read config_, and what they complain about is held back, since no sink can be set
// yet.
TextureMods::TextureMods(TextureModsConfig config) : config_(std::move(config)) {
  ParseTagFilter();
  ScanReplacements();
}

// Only for messages from construction; SetWarningSink delivers them.
void TextureMods::Report(std::string message) { pending_messages_.push_back(std::move(message)); }

// Splits at commas, semicolons and white space, so "e462, 1f" gives the prefixes E462 and 1F. The
// words are tested before the hex digits: a lone 1 means all and a lone 0 means none, not keys
// that begin with that digit.
void TextureMods::ParseTagFilter() {
  const std::string& filter = config_.tag_filter;
  size_t at = 0;
  while (at < filter.size()) {
    auto separator = [](char c) { return c == ',' || c == ';' || std::isspace(uint8_t(c)); };
    while (at < filter.size() && separator(filter[at])) ++at;
    size_t end = at;
    while (end < filter.size() && !separator(filter[end])) ++end;
    if (end == at) break;
    const std::string token = filter.substr(at, end - at);
    at = end;
    const std::string upper = Upper(token);
    if (upper == "1" || upper == "ALL" || upper == "TRUE") {
      tag_all_ = true;
    } else if (upper == "NONE" || upper == "FALSE" || upper == "OFF" || upper == "0") {
    } else if (upper.size() <= 16 &&
               std::all_of(upper.begin(), upper.end(), [](char c) { return std::isxdigit(uint8_t(c)); })) {
      // Stored in upper case because IsTagged compares it with KeyText. Longer than 16 digits
      // could never match and is reported instead.
      tag_prefixes_.push_back(upper);
    } else {
      Report("ignoring tag filter '" + token + "' (expected all or hex key prefixes)");
    }
  }
}

// Collects all matching files first, then sorts and assigns them, so the outcome does not hang on
// the order in which the file system lists them. Files are only named here; ResolveReplacement
// reads them when their texture first turns up.
void TextureMods::ScanReplacements() {
  std::error_code ec;
  if (!config_.replace_enabled || config_.replace_dir.empty() || !fs::is_directory(config_.replace_dir, ec)) {
    return;
  }
  struct Item {
    int kind;  // 0 plain, 1 color, 2 alpha
    uint64_t key;
    fs::path path;
  };
  static constexpr struct {
    const char* name;
    uint64_t key;
  } kFixedNames[] = {
      {"body.png", kSuitBodyKey},
      {"briefs_boots.png", kSuitBriefsBootsKey},
      {"body_normal.png", 0xF85175BDDD7D50AAull},
      {"briefs_boots_normal.png", 0xAB2A145BE8A0C636ull},
  };
  std::vector<Item> items;
  fs::recursive_directory_iterator it(
      config_.replace_dir, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied,
      ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;  // keeps what was found so far
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    std::error_code entry_ec;
    // Only <replace_dir>/suits/slot4 to slot6, at exactly that depth, are left out. The same
    // folder names elsewhere are scanned as usual.
    if (config_.skip_custom_slot_folders && entry.is_directory(entry_ec)) {
      const fs::path parent = path.parent_path();
      const std::string name = path.filename().string();
      if (parent.parent_path() == config_.replace_dir && EqualsIgnoreCase(parent.filename().string(), "suits") &&
          (EqualsIgnoreCase(name, "slot4") || EqualsIgnoreCase(name, "slot5") || EqualsIgnoreCase(name, "slot6"))) {
        // Without this the iterator would still descend into the folder after the continue.
        it.disable_recursion_pending();
        continue;
      }
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    const std::string name = path.filename().string();
    static constexpr struct {
      const char* ending;
      // The order matters: "<key>.color.png" ends in ".png" too, so the longer endings have to be
      // tried first.
      int kind;
    } kEndings[] = {{".color.png", 1}, {".rgb.png", 1}, {".alpha.png", 2}, {".png", 0}};
    bool matched = false;
    for (const auto& ending : kEndings) {
      if (!EndsWithIgnoreCase(name, ending.ending)) continue;
      uint64_t key = 0;
      // What precedes the ending must be the whole key. A name such as "<key>_old.png" therefore
      // matches nothing.
      if (ParseHexKey(std::string_view(name).substr(0, name.size() - std::strlen(ending.ending)), key)) {
        items.push_back({ending.kind, key, path});
        matched = true;
      }
      break;  // the first matching ending decides the kind
    }
    // A file named by key has been taken already; the fixed names are a second way in, and only
    // where the configuration allows them.
    if (matched || !config_.fixed_costume_names) continue;
    for (const auto& fixed : kFixedNames) {
      if (EqualsIgnoreCase(name, fixed.name)) {
        items.push_back({0, fixed.key, path});
        break;
      }
    }
  }
  // With duplicates the first path in this order wins, the same one on each start.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path.native() < b.path.native(); });
  for (Item& item : items) {
    ReplacementFiles& files = replacements_[item.key];
    // One key may have a plain, a color and an alpha file side by side; only two of the same kind
    // collide.
    fs::path& place = item.kind == 0 ? files.plain : item.kind == 1 ? files.color : files.alpha;
    if (!place.empty()) {
      Report("two files for the same texture: using " + place.string() + ", ignoring " + item.path.string());
      continue;
    }
    place = std::move(item.path);
  }
}

// Hands over what the constructor had to say; with an empty sink those messages are dropped. None
// of the setters takes the mutex, so they belong before the first Apply from another thread.
void TextureMods::SetWarningSink(Sink sink) {
  warning_sink_ = std::move(sink);
  std::vector<std::string> pending;
  // Swapped out first, so a sink that leads to another Report does not disturb the loop.
  pending.swap(pending_messages_);
  for (const std::string& message : pending) {
    if (warning_sink_) warning_sink_(message);
  }
}

void TextureMods::SetInfoSink(Sink sink) { info_sink_ = std::move(sink); }
void TextureMods::SetObserver(std::function<void(uint64_t)> observer) { observer_ = std::move(observer); }
// The filter is a cheap test on the key that spares Apply the decoding to RGBA. Without a filter
// the recipe sees all keys that get this far.
void TextureMods::SetRecipe(std::function<bool(uint64_t, Image&)> recipe, std::function<bool(uint64_t)> filter) {
  recipe_ = std::move(recipe);
  recipe_filter_ = std::move(filter);
}

bool TextureMods::IsTagged(uint64_t key) const {
  if (tag_all_) return true;
  if (tag_prefixes_.empty()) return false;
  const std::string text = KeyText(key);
  for (const std::string& prefix : tag_prefixes_) {
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Returns true only when the texture was rewritten, which also turns it into R8G8B8A8. A tag beats
// a file, and a file beats the recipe.
bool TextureMods::Apply(DecodedTexture& texture, KeyHint hint) {
  // A store with nothing configured costs only this test.
  if (config_.dump_dir.empty() && replacements_.empty() && !recipe_ && !observer_ && !tag_all_ &&
      tag_prefixes_.empty()) {
    return false;
  }
  if (!IsPlainTwoDimensional(texture)) return false;
  apply_count_.fetch_add(1, std::memory_order_relaxed);
  // A known hint saves hashing the whole data; it must be the key of this texture in its
  // unmodified state.
  const uint64_t key = hint.known ? hint.key : TextureModsKey(texture);
  // Called for a texture whether or not it ends up replaced.
  if (observer_) observer_(key);
  // Comes before any change, so the dump shows the game's own pixels.
  if (!config_.dump_dir.empty()) Dump(key, texture);
  if (IsTagged(key)) {
    Image image;
    // A format ToImage cannot read still gets its tag, on an opaque canvas of the same size.
    // DrawTag sets colours only, which is why alpha is filled with 255 here.
    if (!ToImage(texture, image)) {
      const native::DecodedLevel& level = texture.levels[0];
      image.width = level.width;
      image.height = level.height;
      image.pixels.assign(size_t(level.width) * level.height * 4, 255);
    }
    DrawTag(key, image);
    FromImage(image, texture);
    NoteReplaced(key, "tag");
    return true;
  }
  if (auto found = replacements_.find(key); found != replacements_.end()) {
    const Resolved result = ResolveReplacement(key, found->second, texture);
    // Without an image, because no file could be read or none had the right size, control goes on
    // to the recipe.
    if (result.image) {
      FromImage(*result.image, texture);
      NoteReplaced(key, result.source);
      return true;
    }
  }
  if (recipe_) {
    if (recipe_filter_ && !recipe_filter_(key)) return false;
    Image image;
    if (ToImage(texture, image) && recipe_(key, image)) {
      FromImage(image, texture);
      NoteReplaced(key, "recipe");
      return true;
    }
  }
  return false;
}

// Logs a key once however often its texture is decoded again. The sink runs with the mutex held,
// so it should be brief.
void TextureMods::NoteReplaced(uint64_t key, const std::string& source) {
  std::lock_guard lock(mutex_);
  if (!reported_keys_.insert(key).second) return;
  if (info_sink_) info_sink_("replaced " + KeyText(key) + " (" + source + ")");
}

// The identity decides what counts as a repeat, not the text: Dump passes the format, so a second
// texture in that format stays silent although its key differs.
void TextureMods::ReportOnce(const std::string& identity, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!reported_messages_.insert(identity).second) return;
  if (warning_sink_) warning_sink_(message);
}

void TextureMods::Dump(uint64_t key, const DecodedTexture& texture) {
  {
    std::lock_guard lock(mutex_);
    // Claimed before it is written, so one thread writes it, and once even when the write fails.
    if (!dumped_keys_.insert(key).second) return;
  }
  Image image;
  if (!ToImage(texture, image)) {
    const std::string format = std::to_string(texture.format);
    ReportOnce("dump format " + format,
               "textures in format " + format + " cannot be dumped (first: " + KeyText(key) + ")");
    return;
  }
  std::error_code ec;
  // The error is not looked at; the test below decides, and it also accepts a folder that was
  // there before.
  fs::create_directories(config_.dump_dir, ec);
  if (!fs::is_directory(config_.dump_dir, ec)) return;
  const std::string name = KeyText(key);
  WritePng(config_.dump_dir / (name + ".png"), image);
  // Besides the full image come an opaque one with the colours, including those under transparent
  // pixels, and a grey one with the alpha. ResolveReplacement accepts files with these same two
  // endings.
  if (IsTransparent(image)) {
    Image color = image, alpha = image;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
      color.pixels[i + 3] = 255;
      alpha.pixels[i] = alpha.pixels[i + 1] = alpha.pixels[i + 2] = image.pixels[i + 3];
      alpha.pixels[i + 3] = 255;
    }
    WritePng(config_.dump_dir / (name + ".color.png"), color);
    WritePng(config_.dump_dir / (name + ".alpha.png"), alpha);
  }
  // Taken again only now, so threads can write their PNGs side by side while lines in the index do
  // not mix.
  std::lock_guard lock(mutex_);
  const fs::path index = config_.dump_dir / "index.csv";
  std::ofstream out(index, std::ios::binary | std::ios::app);
  if (!out) return;
  if (!index_opened_) {
    index_opened_ = true;
    // Append mode has created the file by now, so a new one has size 0 and gets the header; one
    // from an earlier run is continued without a second header.
    if (fs::file_size(index, ec) == 0 && !ec) out << "key,width,height,format\n";
  }
  out << name << ',' << texture.width << ',' << texture.height << ',' << texture.format << '\n';
}

// The same key gives the same colour in all runs. Sixteen bits of the scrambled key choose a hue:
// h = 0 gives s = 0, f = 0 and (255, 64, 64), while h = 32768 gives x = 3 and (64, 255, 255).
// Since h stays below 65536, s is at most 5. No channel falls below a quarter, so no tag is near
// black.
std::array<uint8_t, 3> TagColor(uint64_t key) {
  const uint32_t h = uint32_t(((key * 0x3779B97F4A7C15ull) >> 40) & 0xFFFF);
  const float x = float(h) / 65536.0f * 6.0f;
  const int s = int(x);
  const float f = x - float(s);
  const float up = 0.25f + 0.75f * f, down = 1.0f - 0.75f * f;
  float rgb[3];
  switch (s) {
    case 0: rgb[0] = 1, rgb[1] = up, rgb[2] = 0.25f; break;
    case 1: rgb[0] = down, rgb[1] = 1, rgb[2] = 0.25f; break;
    case 2: rgb[0] = 0.25f, rgb[1] = 1, rgb[2] = up; break;
    case 3: rgb[0] = 0.25f, rgb[1] = down, rgb[2] = 1; break;
    case 4: rgb[0] = up, rgb[1] = 0.25f, rgb[2] = 1; break;
    default: rgb[0] = 1, rgb[1] = 0.25f, rgb[2] = down; break;
  }
  std::array<uint8_t, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = uint8_t(rgb[i] * 255.0f + 0.5f);
  return out;
}

// Fills the image with the key's colour and repeats the key over it in two lines of eight digits,
// each after a marker. Alpha is kept, so transparent parts of the original stay transparent.
void DrawTag(uint64_t key, Image& image) {
  const std::array<uint8_t, 3> color = TagColor(key);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = color[0];
    image.pixels[i + 1] = color[1];
    image.pixels[i + 2] = color[2];
  }
  // White on dark colours and black on bright ones, by a weighted sum in which green counts most:
  // (64, 64, 255) gives 831 and white, (255, 255, 64) gives 2359 and black.
  const uint8_t text = 3 * color[0] + 6 * color[1] + color[2] < 1110 ? 255 : 0;
  // One font cell in pixels, growing with the shorter side: 512x512 gives 6, so a glyph is 18 by
  // 30 pixels. Small textures use 1.
  const int64_t t = std::max<int64_t>(1, std::min(image.width, image.height) / 76);
  if (t >= int64_t(image.height)) return;
  const std::string digits = KeyText(key);
  auto glyph_of = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (int64_t row = 0;; ++row) {
    const int64_t top = t + 13 * t * row;
    if (top >= int64_t(image.height)) break;
    // A tag is 35 cells wide and repeats after 38. Odd rows start 19 cells further left, half a
    // step, so a part of the surface that misses a key in one row is likely to show it in the
    // next.
    for (int64_t left = (row & 1) ? t - 19 * t : t; left < int64_t(image.width); left += 38 * t) {
      for (int line = 0; line < 2; ++line) {
        // Five cells of glyph and one of space; both lines take 11 of the 13 cells between rows.
        const int64_t line_top = top + line * 6 * t;
        DrawGlyph(image, kMarkerGlyph, left, line_top, t, text);
        for (int i = 0; i < 8; ++i) {
          DrawGlyph(image, glyph_of(digits[line * 8 + i]), left + (i + 1) * 4 * t, line_top, t, text);
        }
      }
    }
  }
}

// Builds the final image for a key once and caches it, even when it is empty. A plain file comes
// first; color and alpha files are used only if there is none or it failed to load. The mutex is
// not held while files are decoded, so two threads may do the same work.
TextureMods::Resolved TextureMods::ResolveReplacement(uint64_t key, const ReplacementFiles& files,
                                                      const DecodedTexture& texture) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = resolved_.find(key); found != resolved_.end()) return found->second;
  }
  const uint32_t w = texture.levels[0].width, h = texture.levels[0].height;
  Image game;
  const bool converted = ToImage(texture, game);
  const bool transparent = converted && IsTransparent(game);
  Resolved result;
  CachedImage plain;
  if (!files.plain.empty()) plain = LoadImageCached(files.plain, w, h);
  if (plain.image) {
    // A copy, because the cached image is shared and the steps below write to it.
    auto copy = std::make_shared<Image>(*plain.image);
    result.source = "png";
    // A file without an alpha channel was loaded as fully opaque and would turn the transparent
    // parts solid. Indexing game with the copy's offsets works because LoadImageCached accepts
    // only images of the level's size.
    if (transparent && !plain.has_alpha) {
      for (size_t i = 3; i < copy->pixels.size(); i += 4) copy->pixels[i] = game.pixels[i];
      result.source += ", the file has no alpha so the original alpha is kept";
    } else if (transparent) {
      // An editor that saved transparent pixels black: the game's own colours come back there.
      uint64_t restored = 0;
      for (size_t i = 0; i < copy->pixels.size(); i += 4) {
        uint8_t* p = &copy->pixels[i];
        const uint8_t* g = &game.pixels[i];
        // Game (200, 150, 100, 0) and file (0, 0, 0, 0) give (200, 150, 100, 0). The colour
        // matters although it is invisible: FromImage averages it into the smaller levels, where
        // black would darken the edges.
        if (p[3] == 0 && g[3] == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0 && (g[0] | g[1] | g[2]) != 0) {
          p[0] = g[0];
          p[1] = g[1];
          p[2] = g[2];
          ++restored;
        }
      }
      if (restored > 0) {
        result.source += ", restored the original color of " + std::to_string(restored) +
                         " transparent pixels the editor turned black (use " + KeyText(key) +
                         ".color.png to paint them)";
      }
    }
    result.image = std::move(copy);
  } else {
    CachedImage color, alpha;
    if (!files.color.empty()) color = LoadImageCached(files.color, w, h);
    if (!files.alpha.empty()) alpha = LoadImageCached(files.alpha, w, h);
    // One of the two is enough; the other half comes from the game's texture, or is white and
    // opaque if that could not be converted.
    if (color.image || alpha.image) {
      auto base = std::make_shared<Image>();
      if (converted) {
        *base = std::move(game);
      } else {
        base->width = w;
        base->height = h;
        base->pixels.assign(size_t(w) * h * 4, 255);
      }
      for (size_t i = 0; i < base->pixels.size(); i += 4) {
        // Three bytes, so the alpha stays. An alpha file is read through its red channel, as Dump
        // writes alpha as grey.
        if (color.image) std::memcpy(&base->pixels[i], &color.image->pixels[i], 3);
        if (alpha.image) base->pixels[i + 3] = alpha.image->pixels[i];
      }
      result.source = color.image && alpha.image ? "color.png + alpha.png" : color.image ? "color.png" : "alpha.png";
      result.image = std::move(base);
    }
  }
  std::lock_guard lock(mutex_);
  // If another thread was faster, emplace keeps its entry and that one is returned, so all callers
  // share one image.
  return resolved_.emplace(key, std::move(result)).first->second;
}

// Checks the size in the header before decoding, then caches the outcome under the path, failure
// included: a file corrected while the program runs is not read again. The path alone suffices
// because a file belongs to one key, and the texture's size is part of that key.
TextureMods::CachedImage TextureMods::LoadImageCached(const fs::path& path, uint32_t w, uint32_t h) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = image_cache_.find(path); found != image_cache_.end()) return found->second;
  }
  const std::string name = path.filename().string();
  const std::string unreadable = "texture " + name + " could not be read; using the original";
  CachedImage entry;
  std::string message;
  uint32_t file_w = 0, file_h = 0;
  if (!ReadPngSize(path, file_w, file_h)) {
    message = unreadable;
  } else if (file_w != w || file_h != h) {
    message = "texture " + name + " is " + std::to_string(file_w) + "x" + std::to_string(file_h) +
              ", the original is " + std::to_string(w) + "x" + std::to_string(h) + "; using the original";
  } else {
    auto image = std::make_shared<Image>();
    // The size is checked again because this reads the file a second time.
    if (LoadPng(path, *image, &entry.has_alpha) && image->width == w && image->height == h) {
      entry.image = std::move(image);
    } else {
      message = unreadable;
    }
  }
  // Has to come before the lock below, since ReportOnce takes the same mutex.
  if (!message.empty()) ReportOnce(path.string(), message);
  std::lock_guard lock(mutex_);
  return image_cache_.emplace(path, std::move(entry)).first->second;
}

// Built on the first call, once even if several threads arrive together. The flags are read only
// then; later changes to them have no effect on this store.
TextureMods& GlobalTextureMods() {
  static TextureMods* const store = [] {
    auto resolve = [](const std::string& text) { return ResolveModsFolder(text); };
    TextureModsConfig config;
    config.dump_dir = resolve(FLAGS_kx_texture_dump_dir_storage_());
    config.replace_enabled = FLAGS_kx_texture_replace;
    if (FLAGS_kx_texture_replace) config.replace_dir = resolve(FLAGS_kx_texture_replace_dir_storage_());
    const std::string tag = FLAGS_kx_texture_tag_storage_();
    config.tag_filter = tag;
    config.skip_custom_slot_folders = CustomCostumesEnabled();
    auto* mods = new TextureMods(std::move(config));
    // Set right after construction, so that what the scan and the tag filter reported reaches the
    // log.
    mods->SetWarningSink([](const std::string& message) { ZIV_WARN(ziv::log::core(), "texture mods: {}", message); });
    if (!tag.empty()) ZIV_INFO(ziv::log::core(), "texture mods: tag mode on ({}): textures show their key", tag);
    mods->SetInfoSink([](const std::string& message) { ZIV_INFO(ziv::log::core(), "texture mods: {}", message); });
    if (FLAGS_kx_texture_replace) InstallCostumeSkin(*mods);
    const std::string& costume = FLAGS_kx_costume_storage_();
    // An observer keeps Apply from leaving early, so all eligible textures are hashed even with
    // nothing to replace. That cost is paid only when a costume is to be forced.
    if (costume == "1" || costume == "2") {
      mods->SetObserver([](uint64_t key) {
        if (key == kSuitBodyKey) g_body_decodes.fetch_add(1, std::memory_order_relaxed);
        if (key == kAltBodyKey) g_alt_body_decodes.fetch_add(1, std::memory_order_relaxed);
      });
    }
    return mods;  // kept until the process ends
  }();
  return *store;
}

// A total that is never reset; a caller notices new decodes by comparing with the value it saw
// before.
int BodyTextureDecodes() { return g_body_decodes.load(std::memory_order_relaxed); }
int AltBodyTextureDecodes() { return g_alt_body_decodes.load(std::memory_order_relaxed); }

// The hint is a copy, so a key computed here serves the costume store and the global one without a
// second hash.
bool ApplyTextureMods(DecodedTexture& texture, KeyHint hint) {
  if (CustomCostumesEnabled() && FLAGS_kx_texture_replace && IsPlainTwoDimensional(texture)) {
    // Looks at all three slots, not just the selected one: the mark says that the pixels depend on
    // which costume is chosen, even if the present choice changes nothing.
    for (int slot = 1; slot <= 3; ++slot) {
      TextureMods& mods = CostumeMods(slot);
      if (!mods.HasReplacements()) continue;
      if (!hint.known) hint = {TextureModsKey(texture), true};
      if (mods.HasReplacement(hint.key)) {
        texture.costume_dependent = true;
        break;
      }
    }
    // 0 means that no custom costume is selected. If the selected one replaces the texture, the
    // global store is not asked; otherwise its tags, files and recipe still get their turn.
    const uint32_t selected = uint32_t(CurrentCustomCostume());
    if (selected != 0 && texture.costume_dependent && CostumeMods(int(selected)).HasReplacement(hint.key) &&
        CostumeMods(int(selected)).Apply(texture, hint)) {
      return true;
    }
  }
  return GlobalTextureMods().Apply(texture, hint);
}

}  // namespace aerolith::texture_mods
