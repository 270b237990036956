// The environment as a settings source: ZIV_<NAME> for each registered setting.
#include <cstdlib>

#include "cvar/registry_internal.h"

namespace ziv::cvar {

std::string EnvironmentVariableName(std::string_view name) {
  std::string variable = "ZIV_";
  for (char c : name) variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return variable;
}

bool ApplyEnvironment(std::string& error) {
  error.clear();
  std::lock_guard lock(detail::RegistryMutex());
  std::vector<detail::PendingValue> values;
  for (FlagEntry& entry : GetRegistry()) {
    const std::string variable = EnvironmentVariableName(entry.name);
    const char* text = std::getenv(variable.c_str());
    if (!text) continue;
    if (std::string reason = detail::CheckText(entry, text); !reason.empty()) {
      error = "invalid value \"" + std::string(text) + "\" in environment variable " + variable + " for " +
              entry.name + ": " + reason;
      return false;
    }
    values.push_back({&entry, text});
  }
  detail::ApplyChecked(values, Source::kEnvironment);
  return true;
}

void ApplyEnvironment() {
  std::string error;
  if (!ApplyEnvironment(error)) detail::FailStartup(error);
}

}  // namespace ziv::cvar
