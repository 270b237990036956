/*
 * Turns a LogConfig into spdlog sinks and levels, and keeps the global level in step with the
 * settings afterwards. InitLogging opens the file once and sets the levels; the callbacks from
 * RegisterLogLevelCallback later work out the global level again from both flags. Level texts go
 * through ParseLevel, which separates unknown text from a real "off".
 */
#include "runtime/log_config.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <toml++/toml.h>

#include <mutex>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "runtime/runtime_settings.h"

namespace ziv {
namespace {

std::optional<spdlog::level::level_enum> ParseLevel(const std::string& text) {
  if (text == "warning") return spdlog::level::warn;
  auto level = spdlog::level::from_str(text);
  // from_str answers "off" for any text it does not know.
  if (level == spdlog::level::off && text != "off") return std::nullopt;
  return level;
}

struct FinalSinks {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> file;
};

FinalSinks& Sinks() {
  static FinalSinks* sinks = new FinalSinks();
  return *sinks;
}

// Unknown text leaves the current level as it is.
void ApplyGlobalLevel(const std::string& text) {
  if (auto level = ParseLevel(text)) SetLogLevel(*level);
}

std::string EffectiveLevelText() {
  std::string level = FLAGS_log_level_storage_();
  // The verbose flag only lifts "info" to "trace"; any other level, such as "error", wins over it.
  if (FLAGS_log_verbose && level == "info") level = "trace";
  return level;
}

}  // namespace

// An explicit file ignores the folder and the name. Otherwise folder "logs" and name "game" give
// logs/game.log.
std::filesystem::path LogConfig::ResolvedFile() const {
  if (file) return std::filesystem::path(*file);
  return std::filesystem::path(log_folder) / (app_name.empty() ? std::string("ziv.log") : app_name + ".log");
}

LogConfig BuildLogConfig(const char* file, const std::string& level, std::map<std::string, std::string> categories) {
  LogConfig config;
  if (file) config.file = std::string(file);
  config.level = level;
  config.category_levels = std::move(categories);
  return config;
}

bool InitLogging(const LogConfig& config) {
  InitLoggingEarly();
  auto& sinks = Sinks();
  std::lock_guard lock(sinks.mutex);
  bool ok = true;
  // Once a file sink exists, a later call changes levels only and ignores its file. After a failed
  // open the pointer stays null, so the next call tries again.
  if (!sinks.file) {
    std::filesystem::path path = config.ResolvedFile();
    std::error_code ec;
    // The error code is not examined: if the folder is missing, opening the file fails below and
    // is reported there.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    try {
      auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/true);
      file_sink->set_pattern(kLogPattern);
      sinks.file = file_sink;
      AddSink(file_sink);
    } catch (const spdlog::spdlog_ex& e) {
      ok = false;
      ZIV_ERROR(log::core(), "log file {} cannot be opened: {}", path.string(), e.what());
    }
  }
  if (auto level = ParseLevel(config.level)) {
    SetLogLevel(*level);
  } else {
    ZIV_WARN(log::core(), "unknown log level '{}'; keeping info", config.level);
  }
  for (const auto& [category, text] : config.category_levels) {
    // A category with an unknown level text is skipped without a message and is not registered
    // here.
    if (auto level = ParseLevel(text)) SetLogLevel(RegisterLogCategory(category), *level);
  }
  return ok;
}

void RegisterLogLevelCallback() {
  // The callback arguments are ignored because the level depends on both flags, whichever of them
  // changed.
  auto apply = [](std::string_view, std::string_view) { ApplyGlobalLevel(EffectiveLevelText()); };
  cvar::RegisterChangeCallback("log_level", apply);
  cvar::RegisterChangeCallback("log_verbose", apply);
}

std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& path) {
  std::map<std::string, std::string> levels;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return levels;
  toml::table table;
  try {
    table = toml::parse_file(path.string());
  } catch (const toml::parse_error&) {
    return levels;  // the settings reader has reported the file already
  }
  if (const toml::table* categories = table["log_levels"].as_table()) {
    for (const auto& [key, value] : *categories) {
      // Values that are not strings are left out; the other entries of the table are still read.
      if (auto text = value.value<std::string>()) levels[std::string(key.str())] = *text;
    }
  }
  return levels;
}

}  // namespace ziv
