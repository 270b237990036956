// The final logging set-up of a run: a log file, the global level and per-category levels.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ziv {

struct LogConfig {
  std::optional<std::string> file;  // null: the default file in log_folder, named after app_name
  std::string level = "info";
  std::map<std::string, std::string> category_levels;
  std::string app_name;
  std::string log_folder;

  // The file logging writes to.
  std::filesystem::path ResolvedFile() const;
};

LogConfig BuildLogConfig(const char* file, const std::string& level, std::map<std::string, std::string> categories);
// Replaces the early set-up: the error stream and the log file, at the configured levels. False (with the error
// stream kept) when the file cannot be opened.
bool InitLogging(const LogConfig& config);
// Later changes of log_level and log_verbose set the global level again.
void RegisterLogLevelCallback();
// The [log_levels] table of a TOML configuration file: category name -> level text; empty when there is none.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& path);

}  // namespace ziv
