/*
 * Keeps three holders of the graphics requests in step: the shared options model, the named
 * settings and a preferences file on disk. InitializeGraphicsSettings must succeed first: it
 * layers the setting values, the optional TOML file, the preferences file and explicitly set
 * settings into one set of requests. SynchronizeGraphicsSettings then moves later changes between
 * settings and model, and saves the result. Both hold the mutex of one PreferencesState, whose
 * baseline detects changed settings and whose last_saved decides which rows a save rewrites. The
 * parsing and merging functions touch no shared state and work on text and request arrays alone.
 */
#include "graphics/graphics_preferences.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <wctype.h>
#include <fstream>
#include <locale.h>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <toml++/toml.h>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "filesystem/atomic_file.h"
#include "filesystem/filesystem.h"
#include "filesystem/regular_file.h"

ZIV_DEFINE_FLAG_BOOL(kx_rt_shadows, false, "Aerolith", "Request RT shadows; unavailable backends remain Off");
ZIV_DEFINE_FLAG_INT32(kx_shadow_softness, 1, "Aerolith", "RT shadow softness preference: 1 Low, 2 High")
    .range(1, 2);
ZIV_DEFINE_FLAG_BOOL(kx_character_shadows, false, "Aerolith", "Request character participation as RT caster");
ZIV_DEFINE_FLAG_BOOL(kx_rt_reflections, false, "Aerolith", "Request RT reflections; unavailable backends remain Off");
// Every text in kDlssTexts has to be allowed here, because ApplyRequestsToSettings writes those
// texts into this setting.
ZIV_DEFINE_FLAG_STRING(kx_dlss, "off", "Aerolith", "DLSS Super Resolution preference")
    .allowed({"off", "quality", "balanced", "performance", "dlaa"});

namespace aerolith::graphics {
namespace {

// The same bound holds for reading, parsing and the read before a save, so a larger file is
// neither used nor rewritten.
constexpr size_t kMaxPreferencesSize = 1 << 20;
// Tighter than the limit of ReadSmallFile: a TOML file of 20000 bytes is read, then rejected by
// ParseGraphicsToml with a problem text.
constexpr size_t kMaxTomlSize = 16384;

using Row = GraphicsOptionRow;
constexpr size_t I(Row row) { return size_t(row); }

// The setting whose source decides whether the user set a row.
constexpr std::array<std::string_view, kGraphicsOptionRows> kSourceNames = {
    "kx_rt_shadows", "kx_shadow_softness",  "kx_character_shadows", "kx_rt_reflections",
    "kx_dlss",       "kx_native_api",       "window_width",         "kx_native_fps_limit",
    "kx_native_fxaa", "kx_native_msaa_samples", "kx_native_render_scale"};

// The position in each of these tables is the row's request value, so reordering one changes the
// meaning of stored requests. Each table needs one entry more than its row's maximum, for example
// 5 texts for the dlss maximum of 4.
constexpr std::array<std::string_view, 5> kDlssTexts = {"off", "quality", "balanced", "performance", "dlaa"};
constexpr std::array<std::pair<int, int>, 6> kResolutions = {
    {{960, 540}, {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
constexpr std::array<int, 4> kFpsLimits = {0, 30, 60, 120};
constexpr std::array<int, 3> kMsaaSamples = {1, 4, 8};
// Runs parallel to kScalePercents: value 3 is "1.25" in the setting and 125 in the preferences
// file. Both tables must change together.
constexpr std::array<std::string_view, 8> kScaleSettingTexts = {"0.5", "0.75", "1", "1.25", "1.5", "2", "3", "4"};
constexpr std::array<int, 8> kScalePercents = {50, 75, 100, 125, 150, 200, 300, 400};

// The token a row value has in the preferences file.
std::string Token(size_t row, int32_t value) {
  switch (Row(row)) {
    case Row::kGraphicsApi: return value == 1 ? "vulkan" : "d3d12";
    case Row::kResolution:
      return std::to_string(kResolutions[size_t(value)].first) + "x" +
             std::to_string(kResolutions[size_t(value)].second);
    case Row::kFpsLimit: return std::to_string(kFpsLimits[size_t(value)]);
    case Row::kAntialiasing: return value == 1 ? "FXAA" : "Off";
    case Row::kMsaa: return std::to_string(kMsaaSamples[size_t(value)]);
    case Row::kRenderScale: return std::to_string(kScalePercents[size_t(value)]);
    // The remaining rows are written as their plain number, so dlss is stored as "2" and not as
    // "balanced".
    default: return std::to_string(value);
  }
}

bool IsBoolRow(size_t row) {
  return row == I(Row::kRtShadows) || row == I(Row::kCharacterShadows) || row == I(Row::kRtReflections);
}

std::string_view Trim(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  // Without this exit a text made only of characters from the set would go on to substr with npos
  // as its start, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}
// Includes "\r", so files with CRLF line ends parse like those with plain "\n".
constexpr std::string_view kBlank = " \t\r";

// Splits at "\n"; a last line without "\n" counts as a line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The views point into the given text, which must outlive them. Empty lines in the middle are
  // kept, and a final "\n" adds no extra empty line: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The match is exact and case-sensitive; a linear search is enough for a handful of keys.
std::optional<size_t> RowOfKey(std::string_view key) {
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    if (kGraphicsOptionKeys[row] == key) return row;
  }
  return std::nullopt;
}

// Lower case in the invariant sense: each character through the wide-character classification of C.UTF-8 (the
// C library converts to and from UTF-8 under that locale). A text that is no valid UTF-8 gives nothing.
std::string LowerCase(const std::string& utf8) {
  // Created once and kept for the life of the process; a failed creation is remembered too, and
  // every call then returns an empty text.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK | LC_COLLATE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8_locale) return {};
  // uselocale changes the locale of the calling thread only. It has to be restored on the way out,
  // so no return may be added between here and that call.
  const locale_t previous = uselocale(utf8_locale);
  // One wide character per byte is the most UTF-8 can yield, and the extra place holds the
  // terminator.
  std::wstring wide(utf8.size() + 1, L'\0');
  const size_t count = std::mbstowcs(wide.data(), utf8.c_str(), wide.size());
  std::string out;
  if (count != size_t(-1)) {
    wide.resize(count);
    for (wchar_t& c : wide) c = wchar_t(std::towlower(wint_t(c)));
    // MB_CUR_MAX is the longest encoding of a character in the locale now in force, so this is
    // room for the worst case plus the terminator.
    out.resize(count * MB_CUR_MAX + 1);
    const size_t bytes = std::wcstombs(out.data(), wide.c_str(), out.size());
    out.resize(bytes == size_t(-1) ? 0 : bytes);
  }
  uselocale(previous);
  return out;
}

// The unit's state, under the settings mutex.
struct PreferencesState {
  std::mutex mutex;
  bool initialized = false;
  // Decides for the whole run who owns antialiasing, msaa and render_scale: the model when true,
  // the settings when false.
  bool vulkan_at_start = false;
  std::filesystem::path path;
  // The model's requests after the last synchronisation. A setting that differs from it has been
  // changed since then.
  GraphicsRequests baseline{};
  // The requests that count as stored. It moves forward only after a successful save, so a failed
  // save leaves its rows due for the next one.
  GraphicsRequests last_saved{};
  // True when the preferences file lacked a usable value for at least one row, which makes the
  // next synchronisation save even without a change.
  bool rows_missing = false;
};
PreferencesState& State() {
  static PreferencesState state;
  return state;
}

// The strict integer form: an optional "-" and decimal digits only.
bool IsStrictInteger(std::string_view text) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Rejects both an empty text and a lone "-".
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The raw text of a value as it stands in the file, from its source region.
std::string_view RawValueText(const std::vector<std::string_view>& lines, const toml::source_region& region) {
  // The region counts lines and columns from 1. A value spanning several lines gives an empty
  // text, which IsStrictInteger then refuses.
  if (region.begin.line == 0 || region.begin.line > lines.size() || region.end.line != region.begin.line) return {};
  const std::string_view line = lines[region.begin.line - 1];
  const size_t begin = region.begin.column - 1;
  const size_t end = std::min<size_t>(region.end.column - 1, line.size());
  if (begin >= end) return {};
  return Trim(line.substr(begin, end - begin), kBlank);
}

}  // namespace

std::string PreferencesFileName(const std::filesystem::path& program_folder) {
  std::string folder = program_folder.string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += '/';
  // Folders that differ only in letter case share one preferences file. If lowering fails the name
  // is empty, PreferencesPath returns an empty path, and a save ends with kNoPath.
  const std::string lowered = LowerCase(folder);
  if (lowered.empty()) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (int i = 0; i < 6; ++i) {
    // High half of the byte first: 0xAF gives 10 and 15, hence "AF".
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name + ".ini";
}

std::filesystem::path PreferencesPath() {
  // The variable wins outright: neither the user folder nor the program folder is looked up.
  if (const char* explicit_path = std::getenv("KX_LAUNCHER_SETTINGS")) return std::filesystem::u8path(explicit_path);
  const std::filesystem::path user = ziv::filesystem::GetUserFolder();
  const std::filesystem::path program = ziv::filesystem::GetExecutableFolder();
  if (user.empty() || program.empty()) return {};
  const std::string name = PreferencesFileName(program);
  if (name.empty()) return {};
  return user / "Aerolith" / "launcher" / name;
}

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link is seen as a link and refused even when it
  // points to a regular file.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return {};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPreferencesSize) return {};
  std::ifstream stream;
  if (ziv::filesystem::OpenRegularFile(path, stream) != ziv::filesystem::ReadOpenResult::kOpened) return {};
  std::string text(size, '\0');
  stream.read(text.data(), std::streamsize(size));
  // A file that became shorter after its size was taken gives an empty text instead of one padded
  // with zero bytes.
  if (stream.gcount() != std::streamsize(size)) return {};
  return text;
}

void ParsePreferences(std::string_view text, GraphicsRequests& requests, RowsFound& found) {
  // Cleared even when the text is then refused, so the caller never sees flags from an earlier
  // parse. Requests of rows not found keep the value they came in with, which lets callers preload
  // fallbacks.
  found = {};
  if (text.empty() || text.size() > kMaxPreferencesSize) return;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = Trim(raw, kBlank);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::optional<size_t> row = RowOfKey(Trim(line.substr(0, equals), kBlank));
    if (!row) continue;
    const std::string_view value = Trim(line.substr(equals + 1), kBlank);
    std::optional<int32_t> parsed;
    // Reverses Token by trying each value of the row. For "fps_limit=60" the tokens "0" and "30"
    // fail and "60" matches at value 2. Only the exact token counts, so "060" is not accepted.
    for (int32_t v = GraphicsOptionMinValue(uint32_t(*row)); v <= kGraphicsOptionMaxValues[*row] && !parsed; ++v) {
      if (Token(*row, v) == value) parsed = v;
    }
    // The words are accepted for reading only; saving writes these rows as 0 or 1.
    if (!parsed && IsBoolRow(*row)) {
      if (value == "false") parsed = 0;
      if (value == "true") parsed = 1;
    }
    // An unknown value leaves the row as it was. Unless another line of the same key is valid, the
    // row counts as not found.
    if (!parsed) continue;
    // When a key is repeated, the last valid line wins.
    requests[*row] = *parsed;
    found[*row] = true;
  }
}

std::string MergePreferences(std::string_view existing, const GraphicsRequests& last_saved,
                             const GraphicsRequests& out, bool rows_missing) {
  // Only held is needed here; the parsed values are thrown away.
  GraphicsRequests scratch{};
  RowsFound held;
  ParsePreferences(existing, scratch, held);
  std::array<bool, kGraphicsOptionRows> to_write{}, written{};
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    const bool in_range = out[row] >= GraphicsOptionMinValue(uint32_t(row)) && out[row] <= kGraphicsOptionMaxValues[row];
    // An unchanged row is left to the file, so an edit made there by someone else survives. With
    // rows_missing, a row whose line holds an unusable value such as "msaa=5" is not held either
    // and gets rewritten.
    to_write[row] = in_range && (out[row] != last_saved[row] || (rows_missing && !held[row]));
  }
  std::string text;
  for (std::string_view line : Lines(existing)) {
    const std::string_view trimmed = Trim(line, kBlank);
    const size_t equals = trimmed.find('=');
    std::optional<size_t> row;
    // A commented line such as "#msaa=4" yields the key "#msaa", matches no row and is therefore
    // kept.
    if (equals != std::string_view::npos) row = RowOfKey(Trim(trimmed.substr(0, equals), kBlank));
    if (row && to_write[*row]) {
      if (!written[*row]) {
        // With fps_limit at 0 in last_saved and 2 in out, the line "fps_limit = 30" becomes
        // "fps_limit=60" in the same place.
        text += std::string(kGraphicsOptionKeys[*row]) + "=" + Token(*row, out[*row]) + "\n";
        written[*row] = true;
      }
      continue;  // a repeated key of a written row is dropped
    }
    text += line;
    text += '\n';
  }
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    if (to_write[row] && !written[row]) text += std::string(kGraphicsOptionKeys[row]) + "=" + Token(row, out[row]) + "\n";
  }
  return text;
}

bool ParseGraphicsToml(std::string_view text, std::string_view source_name, GraphicsRequests& requests,
                       TomlProblem& problem) {
  problem = {};
  if (text.empty() || text.size() > kMaxTomlSize) {
    problem.what = "the file is empty or larger than 16384 bytes";
    return false;
  }
  toml::table parsed;
  try {
    parsed = toml::parse(text, source_name);
  } catch (const toml::parse_error& error) {
    problem = {uint32_t(error.source().begin.line), uint32_t(error.source().begin.column),
               std::string(error.description())};
    return false;
  }
  const std::vector<std::string_view> lines = Lines(text);
  // Always returns false, so a check can record its position and leave in one statement. The
  // caller's requests are untouched on every such path.
  auto fail = [&](const toml::source_region& at, std::string what) {
    problem = {uint32_t(at.begin.line), uint32_t(at.begin.column), std::move(what)};
    return false;
  };
  std::optional<int64_t> version;
  std::array<std::optional<int32_t>, kGraphicsOptionRows> rows;
  for (auto&& [key, node] : parsed) {
    const toml::source_region& at = node.source();
    // Only plain decimal integers: no tables, strings, signs other than "-", bases or digit separators.
    if (!node.is_integer() || !IsStrictInteger(RawValueText(lines, at))) {
      return fail(at, "\"" + std::string(key.str()) + "\" is not a decimal integer");
    }
    const int64_t value = node.as_integer()->get();
    if (value < INT32_MIN || value > INT32_MAX) return fail(at, "the value is outside the 32-bit range");
    if (key.str() == "version") {
      if (value != 1 && value != 2) return fail(at, "version must be 1 or 2");
      version = value;
      continue;
    }
    const std::optional<size_t> row = RowOfKey(key.str());
    if (!row) continue;  // other keys are ignored
    if (value < GraphicsOptionMinValue(uint32_t(*row)) || value > kGraphicsOptionMaxValues[*row]) {
      return fail(at, "\"" + std::string(key.str()) + "\" is out of range");
    }
    rows[*row] = int32_t(value);
  }
  if (!version) {
    problem.what = "no version";
    return false;
  }
  // Decided after the loop, because the version key may come after the rows in the table. Version
  // 1 lists the five rows up to dlss, version 2 all of them.
  const size_t listed = *version == 1 ? 5 : kGraphicsOptionRows;
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    // Fails both ways: version 1 with "graphics_api" has a row too many, version 2 without "msaa"
    // has one too few.
    if (rows[row].has_value() != (row < listed)) {
      problem.what = "version " + std::to_string(*version) + " must list exactly its rows (\"" +
                     std::string(kGraphicsOptionKeys[row]) + "\")";
      return false;
    }
  }
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    requests[row] = row < listed ? *rows[row] : kDefaultGraphicsRequests[row];
  }
  return true;
}

GraphicsRequests RequestsFromSettings(bool vulkan_at_start, const GraphicsRequests& model_requests) {
  using ziv::cvar::Query;
  GraphicsRequests r{};
  // The fallbacks for a window size or scale that matches no table entry: 1280x720 and 100
  // percent. The other rows fall back to 0.
  r[I(Row::kResolution)] = 1;
  r[I(Row::kRenderScale)] = 2;
  r[I(Row::kRtShadows)] = Query<bool>("kx_rt_shadows") ? 1 : 0;
  r[I(Row::kShadowSoftness)] = Query<int>("kx_shadow_softness");
  r[I(Row::kCharacterShadows)] = Query<bool>("kx_character_shadows") ? 1 : 0;
  r[I(Row::kRtReflections)] = Query<bool>("kx_rt_reflections") ? 1 : 0;
  const std::string dlss = Query<std::string>("kx_dlss");
  for (size_t i = 0; i < kDlssTexts.size(); ++i) {
    if (dlss == kDlssTexts[i]) r[I(Row::kDlss)] = int32_t(i);
  }
  r[I(Row::kGraphicsApi)] = Query<std::string>("kx_native_api") == "vulkan" ? 1 : 0;
  const int width = Query<int>("window_width"), height = Query<int>("window_height");
  for (size_t i = 0; i < kResolutions.size(); ++i) {
    // Both sides must match: a window of 1920x1000 matches no entry and reads as value 1.
    if (kResolutions[i].first == width && kResolutions[i].second == height) r[I(Row::kResolution)] = int32_t(i);
  }
  const int fps = Query<int>("kx_native_fps_limit");
  r[I(Row::kFpsLimit)] = fps == 30 ? 1 : fps == 60 ? 2 : fps == 120 ? 3 : 0;
  if (vulkan_at_start) {
    // These rows come back as the caller passed them in, so a comparison with the model shows no
    // difference caused by their settings.
    for (Row row : {Row::kAntialiasing, Row::kMsaa, Row::kRenderScale}) r[I(row)] = model_requests[I(row)];
    return r;
  }
  r[I(Row::kAntialiasing)] = Query<bool>("kx_native_fxaa") ? 1 : 0;
  const int samples = Query<int>("kx_native_msaa_samples");
  r[I(Row::kMsaa)] = samples == 8 ? 2 : samples == 4 ? 1 : 0;
  // Adding 0.5 before the cut rounds to the nearest percent: 0.75 becomes 75.5 and then 75. A
  // scale of 1.1 gives 110, matches nothing and stays at value 2.
  const int percent = int(Query<double>("kx_native_render_scale") * 100.0 + 0.5);
  for (size_t i = 0; i < kScalePercents.size(); ++i) {
    if (kScalePercents[i] == percent && i != 2) r[I(Row::kRenderScale)] = int32_t(i);
  }
  return r;
}

void ApplyRequestsToSettings(const GraphicsRequests& requests, bool vulkan_at_start,
                             const GraphicsRequests& model_requests) {
  // Comparing as requests, not as raw settings, protects values the rows cannot express: a
  // 1000x700 window reads as resolution 1 and is left alone while the request is 1.
  const GraphicsRequests current = RequestsFromSettings(vulkan_at_start, model_requests);
  auto set = [](std::string_view name, std::string_view text) { ziv::cvar::SetFlagByName(name, text); };
  auto in_range = [&](size_t row) {
    // The unsigned comparison also refuses negative values, since -1 turns into 4294967295. It
    // keeps the table lookups below within bounds.
    return uint32_t(requests[row]) <= uint32_t(kGraphicsOptionMaxValues[row]);
  };
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    if (requests[row] == current[row] || !in_range(row)) continue;
    const int32_t v = requests[row];
    switch (Row(row)) {
      case Row::kRtShadows: set("kx_rt_shadows", v ? "true" : "false"); break;
      case Row::kShadowSoftness: set("kx_shadow_softness", std::to_string(v)); break;
      case Row::kCharacterShadows: set("kx_character_shadows", v ? "true" : "false"); break;
      case Row::kRtReflections: set("kx_rt_reflections", v ? "true" : "false"); break;
      case Row::kDlss: set("kx_dlss", kDlssTexts[size_t(v)]); break;
      case Row::kGraphicsApi: set("kx_native_api", v ? "vulkan" : "d3d12"); break;
      case Row::kResolution:
        set("window_width", std::to_string(kResolutions[size_t(v)].first));
        set("window_height", std::to_string(kResolutions[size_t(v)].second));
        break;
      case Row::kFpsLimit: set("kx_native_fps_limit", std::to_string(kFpsLimits[size_t(v)])); break;
      case Row::kAntialiasing:
        if (!vulkan_at_start) set("kx_native_fxaa", v ? "true" : "false");
        break;
      case Row::kMsaa:
        if (!vulkan_at_start) set("kx_native_msaa_samples", std::to_string(kMsaaSamples[size_t(v)]));
        break;
      case Row::kRenderScale:
        if (!vulkan_at_start) set("kx_native_render_scale", kScaleSettingTexts[size_t(v)]);
        break;
    }
  }
}

SaveResult SavePreferencesFile(const std::filesystem::path& path, const GraphicsRequests& last_saved,
                               const GraphicsRequests& out, bool rows_missing) {
  if (path.empty()) return SaveResult::kNoPath;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  // The lock file stays on disk; holding it without sharing serialises saves between processes.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return SaveResult::kLocked;
  // LOCK_NB makes a second saver return at once instead of waiting, so a caller holding the
  // settings mutex is not blocked by another process.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return SaveResult::kLocked;
  }
  SaveResult result = SaveResult::kFailed;
  std::string existing;
  // Stays true when there is no file yet; the merge then starts from an empty text.
  bool readable = true;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream stream;
    readable = !ec && size <= kMaxPreferencesSize &&
               ziv::filesystem::OpenRegularFile(path, stream) == ziv::filesystem::ReadOpenResult::kOpened;
    if (readable) {
      existing.resize(size);
      stream.read(existing.data(), std::streamsize(size));
      // A file that exists but cannot be read in full ends the save with kFailed. Going on would
      // replace its other lines with a merge of an incomplete text.
      readable = stream.gcount() == std::streamsize(size);
    }
  }
  if (readable) {
    const std::string text = MergePreferences(existing, last_saved, out, rows_missing);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (ziv::filesystem::WriteFileAtomic(path, bytes, ".tmp") == ziv::filesystem::AtomicWriteResult::kOk) {
      result = SaveResult::kSaved;
    }
  }
  ::close(lock);
  return result;
}

void InitializeGraphicsSettings(const std::filesystem::path& toml_path) {
  PreferencesState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.initialized) return;
  s.path = PreferencesPath();
  // Taken before any request is applied, because ApplyRequestsToSettings can itself change
  // kx_native_api.
  s.vulkan_at_start = ziv::cvar::Query<std::string>("kx_native_api") == "vulkan";
  const GraphicsRequests model = SharedGraphicsOptions()->Snapshot().requested;
  const GraphicsRequests from_settings = RequestsFromSettings(s.vulkan_at_start, model);
  // Starts from the settings, so a row that neither file holds keeps its present setting value.
  GraphicsRequests merged = from_settings;
  RowsFound found{};
  ParsePreferences(ReadSmallFile(s.path), merged, found);

  if (!toml_path.empty()) {
    const std::string toml_text = ReadSmallFile(toml_path);
    GraphicsRequests toml_rows{};
    TomlProblem problem;
    if (ParseGraphicsToml(toml_text, toml_path.string(), toml_rows, problem)) {
      // Only the rows up to dlss are taken, even from a version 2 file, and a row found in the
      // preferences file has precedence.
      for (size_t row = 0; row <= I(Row::kDlss); ++row) {
        if (!found[row]) merged[row] = toml_rows[row];
      }
    } else if (!toml_text.empty()) {
      // A missing, unreadable or empty file gives an empty text and passes without this warning.
      ZIV_WARN(ziv::log::core(), "{}:{}:{}: graphics settings file not used ({}); defaults apply",
               toml_path.string(), problem.line, problem.column, problem.what);
    }
  }

  GraphicsRequests final_requests = from_settings;
  s.rows_missing = false;
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    const bool vulkan_row = row == I(Row::kAntialiasing) || row == I(Row::kMsaa) || row == I(Row::kRenderScale);
    // A setting with any source other than the default beats both files: kx_rt_shadows set
    // explicitly to true stays on although the file says 0. The rows the model owns under Vulkan
    // skip this test, as their settings are not read.
    if (ziv::cvar::GetFlagSource(kSourceNames[row]) == ziv::cvar::Source::kDefault || (vulkan_row && s.vulkan_at_start)) {
      final_requests[row] = merged[row];
    }
    if (!found[row]) s.rows_missing = true;
  }
  if (SharedGraphicsOptions()->SetRequests(final_requests)) {
    s.baseline = final_requests;
    // Set only when the model took the requests; until then SynchronizeGraphicsSettings returns
    // without doing anything.
    s.initialized = true;
  }
  ApplyRequestsToSettings(final_requests, s.vulkan_at_start, SharedGraphicsOptions()->Snapshot().requested);
  // Explicit settings count as already saved, so an override for one run does not replace a value
  // the file holds unless the row changes later.
  s.last_saved = final_requests;
  ZIV_INFO(ziv::log::core(),
           "native graphics preferences restored: RT={} softness={} character={} reflections={} DLSS={} "
           "(requests only; applied Off until backend execution)",
           final_requests[0], final_requests[1], final_requests[2], final_requests[3], final_requests[4]);
}

void SynchronizeGraphicsSettings(bool force) {
  PreferencesState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.initialized) return;
  const std::shared_ptr<GraphicsOptions> options = SharedGraphicsOptions();
  const GraphicsRequests current = RequestsFromSettings(s.vulkan_at_start, options->Snapshot().requested);
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    // Only rows whose setting moved are sent to the model. If the menu raised fps_limit from 0 to
    // 2 while the setting still reads 0, the setting equals the baseline and the menu's value
    // stands.
    if (current[row] != s.baseline[row]) options->Request(GraphicsOptionRow(row), current[row]);
  }
  // Read back from the model because Request may refuse a value. The next call then writes the
  // model's value over the refused setting.
  s.baseline = options->Snapshot().requested;
  const GraphicsRequests out = s.baseline;
  // Passing the same requests as the model's makes the rows owned by the model under Vulkan
  // compare equal, so they cause no write.
  ApplyRequestsToSettings(out, s.vulkan_at_start, out);
  if (!force && out == s.last_saved && !s.rows_missing) return;
  // On any other result last_saved and rows_missing stay as they are, and the next call tries the
  // same rows again.
  if (SavePreferencesFile(s.path, s.last_saved, out, s.rows_missing) == SaveResult::kSaved) {
    s.last_saved = out;
    s.rows_missing = false;
    return;
  }
  // An unforced save fails silently because a later call repeats it; a forced one reports the
  // failure.
  if (force) {
    ZIV_WARN(ziv::log::core(), "native graphics preferences could not be saved: {}", s.path.string());
  }
}

}  // namespace aerolith::graphics
