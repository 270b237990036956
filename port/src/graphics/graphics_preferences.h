// The graphics preferences: the options model's requests, the settings the renderers read and a preferences file
// that survives restarts, kept in step. The preferences file is an INI-style "key=token" file under the user's
// data folder (named by a digest of the program's folder, or KX_LAUNCHER_SETTINGS); a second, read-only file in a
// strict TOML form (the configuration file's path with ".graphics.toml" appended) fills the first five rows when
// the preferences file lacks them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cvar/flag_definition.h"
#include "graphics/graphics_options.h"

ZIV_DECLARE_FLAG_BOOL(kx_rt_shadows);
ZIV_DECLARE_FLAG_INT32(kx_shadow_softness);
ZIV_DECLARE_FLAG_BOOL(kx_character_shadows);
ZIV_DECLARE_FLAG_BOOL(kx_rt_reflections);
ZIV_DECLARE_FLAG_STRING(kx_dlss);

namespace aerolith::graphics {

using RowsFound = std::array<bool, kGraphicsOptionRows>;

// Start-up: preferences, then the user's explicit settings over them, into the model and the settings.
void InitializeGraphicsSettings(const std::filesystem::path& toml_path);
// After a change and at shutdown: settings into the model, the model back into the settings, and the preferences
// file rewritten when something changed (always with force).
void SynchronizeGraphicsSettings(bool force);

// The preferences file's name in the user's data folder for a program folder: the first 6 bytes of the SHA-256 of
// the lower-cased folder followed by one separator, as 12 upper-case hexadecimal digits, then ".ini".
std::string PreferencesFileName(const std::filesystem::path& program_folder);
// KX_LAUNCHER_SETTINGS, or <user data folder>/Aerolith/launcher/<PreferencesFileName of the program's folder>.
std::filesystem::path PreferencesPath();

// The text of a regular file of 1 MiB at most (no folder, link or special file); empty otherwise.
std::string ReadSmallFile(const std::filesystem::path& path);
// Reads the rows a preferences text holds into requests; found says which rows it held.
void ParsePreferences(std::string_view text, GraphicsRequests& requests, RowsFound& found);
// The text to save: the existing text with the rows to be written replaced in place (repeats dropped) and the
// others appended; every other line kept byte for byte, each ending in "\n".
std::string MergePreferences(std::string_view existing, const GraphicsRequests& last_saved,
                             const GraphicsRequests& out, bool rows_missing);

// Where a graphics TOML file was found damaged: 1-based line and column (0 when it concerns the whole file).
struct TomlProblem {
  uint32_t line = 0;
  uint32_t column = 0;
  std::string what;
};
// Accepts or rejects the whole file. On acceptance fills requests (version 1: the rows from graphics_api on take
// the model's defaults); on rejection fills problem.
bool ParseGraphicsToml(std::string_view text, std::string_view source_name, GraphicsRequests& requests,
                       TomlProblem& problem);

enum class SaveResult { kSaved, kNoPath, kLocked, kFailed };
// One save of the preferences file under its ".lock" file: the existing text merged with the requests to save,
// written atomically. Another holder of the lock makes it fail at once.
SaveResult SavePreferencesFile(const std::filesystem::path& path, const GraphicsRequests& last_saved,
                               const GraphicsRequests& out, bool rows_missing);

// The settings as requests, and requests written into the settings (only rows whose settings differ). With the
// Vulkan API at start, antialiasing, msaa and render_scale are the model's, neither read nor written.
GraphicsRequests RequestsFromSettings(bool vulkan_at_start, const GraphicsRequests& model_requests);
void ApplyRequestsToSettings(const GraphicsRequests& requests, bool vulkan_at_start,
                             const GraphicsRequests& model_requests);

}  // namespace aerolith::graphics
