// The settings registry: named, typed values that units declare in a static initialiser (see flag_definition.h),
// set from the command line, the environment, the configuration file and by name, and read through their storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziv::cvar {

// Type codes of a record. The program's own settings use no others.
enum FlagType : int32_t {
  kTypeBool = 0,
  kTypeInt32 = 1,
  kTypeDouble = 5,
  kTypeString = 6,
};

// How a setting may change while the program runs. Only the registry gives the values a meaning; registration
// passes them through unchanged.
enum class Lifecycle : uint32_t {
  kLive = 0,     // takes effect as soon as it is set
  kNormal = 1,   // the record default: readers see it at their next read
  kRestart = 2,  // read once at start-up; a change takes effect at the next start
};

// Where the current value of a setting came from. kDefault means nobody has set it.
enum class Source : uint32_t {
  kDefault = 0,
  kCommandLine = 1,
  kEnvironment = 2,
  kConfigFile = 3,
  kCode = 4,  // SetFlagByName
};

// One setting as registered. Fields in this order; the registering unit fills all but the last two, which the
// registry keeps for itself.
struct FlagEntry {
  std::string name;
  int32_t type = kTypeBool;
  std::string category;
  std::string description;
  std::function<bool(std::string_view text)> parse;  // text -> storage; false: refused, storage unchanged
  std::function<std::string()> print;                // storage -> text
  std::function<void(std::string_view text)> change; // called with the new text after every accepted set
  Lifecycle lifecycle = Lifecycle::kNormal;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::vector<std::string> allowed;
  // Checks a text without storing it, so that a whole source can be checked before any of it is applied. Empty:
  // the registry checks with the standard parse of the type code.
  std::function<bool(std::string_view text)> validate;
  std::string default_text;
  bool user_set = false;  // a command line, environment or configuration value has been applied
  uint32_t source = 0;    // a Source
};

// Keeps a copy of the record. Refused (empty result) when the name is empty or not made of letters, digits and
// '_', when a setting of that name exists, when the type code is unknown or a callable is missing.
std::optional<uint64_t> RegisterFlag(FlagEntry entry);
void UnregisterFlag(std::string_view name);

// The records in registration order. The list is the registry's own: callers may change a record's lifecycle
// at start-up, on the thread that applies the sources.
std::list<FlagEntry>& GetRegistry();

// Reading by name, for code that does not link the storage: the stored value itself (an int32 setting also
// reads as a double). An unknown name gives the type's zero.
template <typename T>
T Query(std::string_view name);
template <> bool Query<bool>(std::string_view name);
template <> int Query<int>(std::string_view name);
template <> double Query<double>(std::string_view name);
template <> std::string Query<std::string>(std::string_view name);

// The current value as its print callable gives it; empty for an unknown name.
std::string GetFlagByName(std::string_view name);
// True when the stored value differs from the default value.
bool HasNonDefaultValue(std::string_view name);
// Sets a value from text through the setting's parse callable. False: unknown name or refused text, unchanged.
bool SetFlagByName(std::string_view name, std::string_view text);
// kDefault for a setting nobody has set and for an unknown name.
Source GetFlagSource(std::string_view name);
// callback(name, new text) after every accepted set of that setting. False when no such setting exists.
bool RegisterChangeCallback(std::string_view name,
                            std::function<void(std::string_view name, std::string_view value)> callback);

// Sources. A setting keeps the value of the strongest source that set it: command line, then environment, then
// configuration file; SetFlagByName always sets. Each source is checked as a whole first: a source with an error
// applies nothing.

// The command line: argv[0] is the program path, "--name=value" sets a setting, "--name" alone sets a bool
// setting to true, "--" ends the settings, "--help" lists the settings. Writes the first error to the error
// stream and exits with code 1; after --help exits with code 0. Returns the other arguments, in order.
std::vector<std::string> Init(int argc, char** argv);
// The environment: ZIV_<NAME> (the setting's name in upper case) for every registered setting. Fatal on error
// like Init.
void ApplyEnvironment();
// A TOML file: a setting is a top-level key, or a key of a table named after the setting's category; tables of
// other names belong to other readers. Fatal on error like Init.
void LoadConfig(const std::filesystem::path& path);

// The same sources, reporting the first error instead of ending the program.
struct CommandLine {
  std::vector<std::string> positional;
  bool help = false;  // --help was given; nothing was applied
};
bool ApplyCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error);
bool ApplyEnvironment(std::string& error);
bool LoadConfig(const std::filesystem::path& path, std::string& error);
// A TOML document; source_name stands for the file in messages.
bool ApplyConfigText(std::string_view text, std::string_view source_name, std::string& error);

// The variable ApplyEnvironment reads for a setting.
std::string EnvironmentVariableName(std::string_view name);
// What --help prints: every setting, grouped by category, with its type, default text and description.
std::string HelpText(std::string_view program);

}  // namespace ziv::cvar
