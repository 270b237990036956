// The TOML configuration file as a settings source.
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "cvar/registry_internal.h"
#include "filesystem/regular_file.h"

namespace ziv::cvar {
namespace {

std::string Where(std::string_view source_name, const toml::source_region& region) {
  return std::string(source_name) + ":" + std::to_string(region.begin.line) + ":" +
         std::to_string(region.begin.column);
}

std::string FloatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  std::snprintf(text, sizeof(text), "%.17g", value);  // enough digits to give strtod the same double back
  return text;
}

const char* ExpectedValue(int32_t type) {
  switch (type) {
    case kTypeBool:
      return "true, false or a string";
    case kTypeInt32:
      return "an integer or a string";
    case kTypeDouble:
      return "a number or a string";
    default:
      return "a string";
  }
}

// The text that a TOML value stands for, when the value's TOML type suits the setting's type. A string suits
// every setting and goes through its parse like a command-line text.
bool ValueText(const toml::node& node, int32_t type, std::string& text) {
  switch (node.type()) {
    case toml::node_type::string:
      text = node.as_string()->get();
      return true;
    case toml::node_type::boolean:
      if (type != kTypeBool) return false;
      text = node.as_boolean()->get() ? "true" : "false";
      return true;
    case toml::node_type::integer:
      if (type != kTypeInt32 && type != kTypeDouble) return false;
      text = std::to_string(node.as_integer()->get());
      return true;
    case toml::node_type::floating_point:
      if (type != kTypeDouble) return false;
      text = FloatText(node.as_floating_point()->get());
      return true;
    default:
      return false;
  }
}

// Checks the settings of one table (the top level or a category's table) and collects their values.
bool CollectTable(const toml::table& table, bool top_level, const std::set<std::string, std::less<>>& categories,
                  std::string_view source_name, std::vector<detail::PendingValue>& values, std::string& error) {
  for (auto&& [key, node] : table) {
    const std::string_view name = key.str();
    if (top_level && node.is_table()) {
      // A table named after a category holds settings; any other table belongs to another reader.
      if (categories.count(name) &&
          !CollectTable(*node.as_table(), false, categories, source_name, values, error)) {
        return false;
      }
      continue;
    }
    FlagEntry* entry = detail::FindFlag(name);
    if (!entry) {
      error = Where(source_name, key.source()) + ": unknown setting " + std::string(name);
      return false;
    }
    std::string text;
    if (!ValueText(node, entry->type, text)) {
      error = Where(source_name, node.source()) + ": " + entry->name + " is of type " + detail::TypeName(entry->type) +
              ": give " + ExpectedValue(entry->type);
      return false;
    }
    if (std::string reason = detail::CheckText(*entry, text); !reason.empty()) {
      error = Where(source_name, node.source()) + ": invalid value \"" + text + "\" for " + entry->name + ": " +
              reason;
      return false;
    }
    values.push_back({entry, std::move(text)});
  }
  return true;
}

}  // namespace

bool ApplyConfigText(std::string_view text, std::string_view source_name, std::string& error) {
  error.clear();
  toml::table document;
  try {
    document = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    error = Where(source_name, e.source()) + ": syntax error: " + std::string(e.description());
    return false;
  }
  std::lock_guard lock(detail::RegistryMutex());
  std::set<std::string, std::less<>> categories;
  for (const FlagEntry& entry : GetRegistry()) categories.insert(entry.category);
  std::vector<detail::PendingValue> values;
  if (!CollectTable(document, true, categories, source_name, values, error)) return false;
  detail::ApplyChecked(values, Source::kConfigFile);
  return true;
}

bool LoadConfig(const std::filesystem::path& path, std::string& error) {
  std::ifstream file;
  switch (filesystem::OpenRegularFile(path, file)) {
    case filesystem::ReadOpenResult::kOpened: break;
    case filesystem::ReadOpenResult::kNotRegular:
      error = path.string() + ": the configuration file is not a regular file";
      return false;
    case filesystem::ReadOpenResult::kCannotOpen:
      error = path.string() + ": cannot read the configuration file";
      return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return ApplyConfigText(contents.str(), path.string(), error);
}

void LoadConfig(const std::filesystem::path& path) {
  std::string error;
  if (!LoadConfig(path, error)) detail::FailStartup(error);
}

}  // namespace ziv::cvar
