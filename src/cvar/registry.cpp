#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <type_traits>

#include "base/logging.h"
#include "cvar/flag_definition.h"
#include "cvar/flag_text.h"
#include "cvar/registry_internal.h"

namespace ziv::cvar {
namespace {

using ChangeCallback = std::function<void(std::string_view, std::string_view)>;

struct Registry {
  std::recursive_mutex mutex;
  std::list<FlagEntry> entries;  // a list, so that records keep their address while others come and go
  std::map<std::string, std::list<FlagEntry>::iterator, std::less<>> by_name;
  std::map<std::string, std::vector<ChangeCallback>, std::less<>> callbacks;
  uint64_t next_id = 1;
  std::string program = "ziv";
};

Registry& State() {
  // Never destroyed: registrars unregister from it while static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool KnownType(int32_t type) {
  return type == kTypeBool || type == kTypeInt32 || type == kTypeDouble || type == kTypeString;
}

// Strength of a source when several set the same setting; code (SetFlagByName) counts like the default.
int Rank(uint32_t source) {
  switch (static_cast<Source>(source)) {
    case Source::kCommandLine:
      return 3;
    case Source::kEnvironment:
      return 2;
    case Source::kConfigFile:
      return 1;
    default:
      return 0;
  }
}

// Sets through the parse callable and tells the change callables. Call with the mutex held.
bool SetValue(FlagEntry& entry, std::string_view text, Source source) {
  if (!entry.parse(text)) return false;
  entry.source = static_cast<uint32_t>(source);
  if (source != Source::kCode) entry.user_set = true;
  const std::string value = entry.print();
  if (entry.change) entry.change(value);
  auto it = State().callbacks.find(entry.name);
  if (it != State().callbacks.end()) {
    for (auto& callback : it->second) callback(entry.name, value);
  }
  return true;
}

// The standard print callable: bound to the storage and the default value, so that reads by name can take the
// stored value itself rather than its text (whose six decimals lose small doubles).
template <typename T>
struct StoragePrint {
  T& (*storage)();
  T default_value;
  std::string operator()() const {
    if constexpr (std::is_same_v<T, bool>) {
      return PrintBool(storage());
    } else if constexpr (std::is_same_v<T, int32_t>) {
      return PrintInt32(storage());
    } else if constexpr (std::is_same_v<T, double>) {
      return PrintDouble(storage());
    } else {
      return storage();
    }
  }
};

template <typename T>
const StoragePrint<T>* Typed(const FlagEntry& entry) {
  return entry.print.target<StoragePrint<T>>();
}

// Records with other print callables (made by hand rather than by the Make*Flag helpers) are read through
// their text.
template <typename T>
T QueryAs(std::string_view name, T (*convert)(const std::string&)) {
  std::lock_guard lock(State().mutex);
  FlagEntry* entry = detail::FindFlag(name);
  if (!entry) return T{};
  if constexpr (std::is_same_v<T, int>) {
    if (auto* typed = Typed<int32_t>(*entry)) return typed->storage();
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto* typed = Typed<double>(*entry)) return typed->storage();
    if (auto* typed = Typed<int32_t>(*entry)) return typed->storage();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* typed = Typed<bool>(*entry)) return typed->storage();
  }
  return convert(entry->print());
}

bool SameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace

namespace detail {

std::recursive_mutex& RegistryMutex() { return State().mutex; }

FlagEntry* FindFlag(std::string_view name) {
  auto& s = State();
  auto it = s.by_name.find(name);
  return it == s.by_name.end() ? nullptr : &*it->second;
}

const char* TypeName(int32_t type) {
  switch (type) {
    case kTypeBool:
      return "bool";
    case kTypeInt32:
      return "int32";
    case kTypeDouble:
      return "double";
    case kTypeString:
      return "string";
    default:
      return "unknown";
  }
}

std::string CheckText(const FlagEntry& entry, std::string_view text) {
  if (entry.validate) return entry.validate(text) ? std::string() : std::string("is refused");
  switch (entry.type) {
    case kTypeInt32: {
      int32_t value = 0;
      if (ParseInt32Text(text, value)) return {};
      const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
      const bool has_digit = first < text.size() && text[first] >= '0' && text[first] <= '9';
      return has_digit ? "is out of the int32 range" : "is not an int32 (decimal digits, optional leading -)";
    }
    case kTypeDouble: {
      double value = 0;
      return ParseDouble(text, value) ? std::string() : std::string("is not a number");
    }
    default:
      return {};  // bool and string take every text
  }
}

void ApplyChecked(const std::vector<PendingValue>& values, Source source) {
  for (const auto& value : values) {
    if (Rank(value.entry->source) > Rank(static_cast<uint32_t>(source))) continue;
    SetValue(*value.entry, value.text, source);
  }
}

void SetProgramName(std::string_view path) {
  std::lock_guard lock(State().mutex);
  const size_t slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!name.empty()) State().program = std::move(name);
}

const std::string& ProgramName() { return State().program; }

void FailStartup(const std::string& message) {
  FlushLogging();
  std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace detail

std::optional<uint64_t> RegisterFlag(FlagEntry entry) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const char* reason = nullptr;
  if (!ValidName(entry.name)) {
    reason = "the name must be letters, digits and _";
  } else if (s.by_name.count(entry.name)) {
    reason = "a setting of this name is already registered";
  } else if (!KnownType(entry.type)) {
    reason = "unknown type code";
  } else if (!entry.parse || !entry.print) {
    reason = "parse and print callables are required";
  }
  if (reason) {
    // Registration runs before logging is set up, so this goes straight to the error stream.
    std::fprintf(stderr, "settings: refused registration of \"%s\": %s\n", entry.name.c_str(), reason);
    return std::nullopt;
  }
  std::string name = entry.name;
  s.entries.push_back(std::move(entry));
  s.by_name.emplace(std::move(name), std::prev(s.entries.end()));
  return s.next_id++;
}

void UnregisterFlag(std::string_view name) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.by_name.find(name);
  if (it == s.by_name.end()) return;
  s.entries.erase(it->second);
  s.by_name.erase(it);
  auto callbacks = s.callbacks.find(name);
  if (callbacks != s.callbacks.end()) s.callbacks.erase(callbacks);
}

std::list<FlagEntry>& GetRegistry() { return State().entries; }

void FlagRegistrar::apply_(std::function<void(FlagEntry&)> change) {
  if (name_.empty() || !change) return;
  std::lock_guard lock(State().mutex);
  if (FlagEntry* entry = detail::FindFlag(name_)) change(*entry);
}

template <>
bool Query<bool>(std::string_view name) {
  return QueryAs<bool>(name, [](const std::string& text) { return ParseBoolText(text); });
}

template <>
int Query<int>(std::string_view name) {
  return QueryAs<int>(name, [](const std::string& text) {
    int32_t value = 0;
    ParseInt32Text(text, value);
    return static_cast<int>(value);
  });
}

template <>
double Query<double>(std::string_view name) {
  return QueryAs<double>(name, [](const std::string& text) {
    double value = 0;
    return ParseDouble(text, value) ? value : 0.0;
  });
}

template <>
std::string Query<std::string>(std::string_view name) {
  return QueryAs<std::string>(name, [](const std::string& text) { return text; });
}

std::string GetFlagByName(std::string_view name) { return Query<std::string>(name); }

bool HasNonDefaultValue(std::string_view name) {
  std::lock_guard lock(State().mutex);
  FlagEntry* entry = detail::FindFlag(name);
  if (!entry) return false;
  if (auto* typed = Typed<double>(*entry)) return !SameDouble(typed->storage(), typed->default_value);
  if (auto* typed = Typed<int32_t>(*entry)) return typed->storage() != typed->default_value;
  if (auto* typed = Typed<bool>(*entry)) return typed->storage() != typed->default_value;
  if (auto* typed = Typed<std::string>(*entry)) return typed->storage() != typed->default_value;
  return entry->print() != entry->default_text;
}

bool SetFlagByName(std::string_view name, std::string_view text) {
  std::lock_guard lock(State().mutex);
  FlagEntry* entry = detail::FindFlag(name);
  return entry && SetValue(*entry, text, Source::kCode);
}

Source GetFlagSource(std::string_view name) {
  std::lock_guard lock(State().mutex);
  FlagEntry* entry = detail::FindFlag(name);
  return entry ? static_cast<Source>(entry->source) : Source::kDefault;
}

bool RegisterChangeCallback(std::string_view name,
                            std::function<void(std::string_view name, std::string_view value)> callback) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (!detail::FindFlag(name) || !callback) return false;
  s.callbacks[std::string(name)].push_back(std::move(callback));
  return true;
}

FlagEntry MakeBoolFlag(std::string_view name, std::string_view category, std::string_view description,
                       bool& (*storage)(), bool default_value) {
  FlagEntry entry;
  entry.name = name;
  entry.type = kTypeBool;
  entry.category = category;
  entry.description = description;
  entry.parse = [storage](std::string_view text) {
    storage() = ParseBoolText(text);
    return true;
  };
  entry.print = StoragePrint<bool>{storage, default_value};
  entry.change = [](std::string_view) {};
  entry.default_text = PrintBool(default_value);
  return entry;
}

FlagEntry MakeInt32Flag(std::string_view name, std::string_view category, std::string_view description,
                        int32_t& (*storage)(), int32_t default_value) {
  FlagEntry entry;
  entry.name = name;
  entry.type = kTypeInt32;
  entry.category = category;
  entry.description = description;
  entry.parse = [storage](std::string_view text) {
    int32_t value = 0;
    if (!ParseInt32Text(text, value)) return false;
    storage() = value;
    return true;
  };
  entry.print = StoragePrint<int32_t>{storage, default_value};
  entry.change = [](std::string_view) {};
  entry.default_text = PrintInt32(default_value);
  return entry;
}

FlagEntry MakeDoubleFlag(std::string_view name, std::string_view category, std::string_view description,
                         double& (*storage)(), double default_value) {
  FlagEntry entry;
  entry.name = name;
  entry.type = kTypeDouble;
  entry.category = category;
  entry.description = description;
  entry.parse = [storage](std::string_view text) {
    double value = 0;  // ParseDouble writes even when it refuses; the storage only takes accepted values
    if (!ParseDouble(text, value)) return false;
    storage() = value;
    return true;
  };
  entry.print = StoragePrint<double>{storage, default_value};
  entry.change = [](std::string_view) {};
  entry.default_text = PrintDouble(default_value);
  return entry;
}

FlagEntry MakeStringFlag(std::string_view name, std::string_view category, std::string_view description,
                         std::string& (*storage)(), std::string_view default_text) {
  FlagEntry entry;
  entry.name = name;
  entry.type = kTypeString;
  entry.category = category;
  entry.description = description;
  entry.parse = [storage](std::string_view text) {
    std::string value(text);
    storage() = std::move(value);
    return true;
  };
  entry.print = StoragePrint<std::string>{storage, std::string(default_text)};
  entry.change = [](std::string_view) {};
  entry.default_text = default_text;
  return entry;
}

}  // namespace ziv::cvar
