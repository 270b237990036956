// What the sources (command line, environment, configuration file) share with the registry.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cvar/cvar.h"

namespace ziv::cvar::detail {

// Held while a source is checked and applied, so that no registration or set comes between the two.
std::recursive_mutex& RegistryMutex();
// The record of a name, or null. Call with the mutex held.
FlagEntry* FindFlag(std::string_view name);

const char* TypeName(int32_t type);
// Why a text would be refused by the setting (empty: it would be taken), without storing anything.
std::string CheckText(const FlagEntry& entry, std::string_view text);

struct PendingValue {
  FlagEntry* entry;
  std::string text;
};
// Applies checked values in order. A value does not replace one from a stronger source (command line, then
// environment, then configuration file). Call with the mutex held.
void ApplyChecked(const std::vector<PendingValue>& values, Source source);

// The program name for messages: the last part of argv[0] once Init has run.
void SetProgramName(std::string_view path);
const std::string& ProgramName();
// Writes "<program>: <message>" to the error stream and ends the program with code 1.
[[noreturn]] void FailStartup(const std::string& message);

}  // namespace ziv::cvar::detail
